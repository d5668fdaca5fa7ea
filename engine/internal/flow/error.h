// The engine's one error type. An Error carries its message, the cause it wraps (the argument of
// a format's %w) and a kind; callers test kinds through the whole chain of causes, so a layer may
// wrap freely ("socks5: %w") without hiding a time-out or a UDP refusal.
//
// Results: Result<T> (std::expected<T, Error>) and Status (std::expected<void, Error>).
#ifndef TRELK_FLOW_ERROR_H
#define TRELK_FLOW_ERROR_H

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "log/format.h"

namespace trelk::flow {

enum class ErrorKind {
  kNone,              // no kind of its own; the causes may have one
  kTimeout,           // a network time-out: an I/O deadline passed
  kDeadlineExceeded,  // a context's deadline passed (also a time-out)
  kCancelled,         // a context was cancelled
  kClosed,            // the connection or session was closed by our side
  kEndOfStream,       // the peer ended its stream cleanly
  kRefusedUDP,        // the proxy refused UDP
  kTooLarge,          // a datagram is too large
};

class Error {
 public:
  // An error of no kind with the given message.
  explicit Error(std::string message) : Error(ErrorKind::kNone, std::move(message)) {}
  Error(ErrorKind kind, std::string message);
  // An error from a system or Asio error code; its kind follows the code (time-outs, end of file).
  explicit Error(std::error_code code);

  const std::string& Message() const { return node_->message; }
  // The text form for %s, %v and %w.
  const std::string& String() const { return node_->message; }
  ErrorKind Kind() const { return node_->kind; }
  // The error code this error was made from (errno values in the standard system category), or
  // an empty code.
  std::error_code Code() const { return node_->code; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // Whether this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // Whether this error or any error it wraps was made from a code matching the condition.
  bool Has(std::errc condition) const;

 private:
  template <class... A>
  friend Error Errorf(std::string_view format, const A&... args);

  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::kNone;
    std::error_code code;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error Wrap(std::string message, const Error* cause);

  std::shared_ptr<const Node> node_;  // shared: errors are copied often and never change
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

namespace detail {
template <class T>
const Error* AsError(const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    return &value;
  } else {
    (void)value;
    return nullptr;
  }
}
}  // namespace detail

// Formats the message printf-style (log/format.h); the Error given for %w becomes the cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string message;
  static constexpr int kNone = 0;
  const log::Arg list[] = {log::Arg(args)..., log::Arg(kNone)};
  const int wrapped = log::Format(message, format, std::span<const log::Arg>(list, sizeof...(A)));
  const Error* causes[] = {detail::AsError(args)..., nullptr};
  return Error::Wrap(std::move(message), wrapped >= 0 ? causes[wrapped] : nullptr);
}

// The standard errors of each kind.
Error TimeoutError();           // "i/o timeout"
Error CancelledError();         // "context cancelled"
Error DeadlineExceededError();  // "context deadline exceeded"
Error ClosedError();            // "use of closed connection"
Error EndOfStreamError();       // "end of stream"

// True when the error, or any error it wraps, reports a time-out (an I/O deadline, a context
// deadline or a system time-out).
bool IsTimeout(const Error& error);
bool IsClosed(const Error& error);
bool RefusedUDP(const Error& error);
bool TooLarge(const Error& error);

}  // namespace trelk::flow

#endif
