/*
 * Builds errors and searches their chains of causes. Each Error points to an immutable node, so
 * copying or wrapping one shares the nodes beneath it, and Is and Has walk from the outermost
 * error inwards. Codes are normalised on construction, which lets Has compare them with std::errc
 * later.
 */
#include "flow/error.h"

#include <asio/error.hpp>

namespace trelk::flow {
namespace {

// Asio reports errno values in a category of its own, which std::errc conditions do not match;
// the standard system category holds the same values and does.
std::error_code Standard(std::error_code code) {
  if (code.category() == asio::system_category()) return {code.value(), std::system_category()};
  return code;
}

// Expects a code that has been through Standard, or Asio's own timed_out would not match. End of
// stream is not an errno value, so it is compared with Asio's code directly.
ErrorKind KindOf(std::error_code code) {
  if (code == asio::error::eof) return ErrorKind::kEndOfStream;
  if (code == std::errc::timed_out) return ErrorKind::kTimeout;
  return ErrorKind::kNone;
}

}  // namespace

Error::Error(ErrorKind kind, std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), kind, {}, nullptr})) {}

Error::Error(std::error_code code)
    : node_(std::make_shared<const Node>(
          Node{code.message(), KindOf(Standard(code)), Standard(code), nullptr})) {}

Error Error::Wrap(std::string message, const Error* cause) {
  // The new node has no kind or code of its own; a null cause ends the chain here.
  return Error(std::make_shared<const Node>(Node{
      std::move(message), ErrorKind::kNone, {}, cause ? std::make_shared<const Error>(*cause) : nullptr}));
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

bool Error::Has(std::errc condition) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Errors made without a code are skipped by the first test.
    if (e->Code() && e->Code() == condition) return true;
  }
  return false;
}

Error TimeoutError() { return Error(ErrorKind::kTimeout, "i/o timeout"); }
Error CancelledError() { return Error(ErrorKind::kCancelled, "context cancelled"); }
Error DeadlineExceededError() { return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded"); }
Error ClosedError() { return Error(ErrorKind::kClosed, "use of closed connection"); }
Error EndOfStreamError() { return Error(ErrorKind::kEndOfStream, "end of stream"); }

bool IsTimeout(const Error& error) {
  return error.Is(ErrorKind::kTimeout) || error.Is(ErrorKind::kDeadlineExceeded);
}
bool IsClosed(const Error& error) { return error.Is(ErrorKind::kClosed); }
bool RefusedUDP(const Error& error) { return error.Is(ErrorKind::kRefusedUDP); }
bool TooLarge(const Error& error) { return error.Is(ErrorKind::kTooLarge); }

}  // namespace trelk::flow
