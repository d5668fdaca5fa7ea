// Errors the stack reports, as std::error_code values of a category of their own, so that
// callers can test them (a time-out, a closed endpoint) and print them.
#pragma once

#include <system_error>

namespace netstack {

enum class Errc {
  kTimeout = 1,         // a deadline passed
  kClosed,              // the endpoint was closed on this side
  kConnectionReset,     // the peer reset the connection
  kConnectionAborted,   // this side reset it
  kConnectionTimedOut,  // retransmissions or keepalive probes went unanswered
  kInvalidArgument,
  kNotSupported,
  kDuplicateNic,
  kUnknownNic,
  kNoRoute,
  kMessageTooLong,
  kQueueFull,
  kWriteShutdown,  // write after the write side was shut down
  kStackClosed,
};

const std::error_category& ErrorCategory();

inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

}  // namespace netstack

template <>
struct std::is_error_code_enum<netstack::Errc> : std::true_type {};
