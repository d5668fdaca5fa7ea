/*
 * Gives the stack's error numbers their texts and their portable meaning. A std::error_code made
 * from an Errc refers to the single category object here, and its message() and its comparisons
 * with std::errc values go through that object's virtual methods.
 */
#include "netstack/stack/error.h"

#include <string>

namespace netstack {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "netstack"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kTimeout:
        return "i/o timeout";
      case Errc::kClosed:
        return "endpoint is closed";
      case Errc::kConnectionReset:
        return "connection reset by peer";
      case Errc::kConnectionAborted:
        return "connection aborted";
      case Errc::kConnectionTimedOut:
        return "connection timed out";
      case Errc::kInvalidArgument:
        return "invalid argument";
      case Errc::kNotSupported:
        return "operation not supported";
      case Errc::kDuplicateNic:
        return "duplicate NIC ID";
      case Errc::kUnknownNic:
        return "unknown NIC";
      case Errc::kNoRoute:
        return "no route to host";
      case Errc::kMessageTooLong:
        return "message too long";
      case Errc::kQueueFull:
        return "link queue is full";
      case Errc::kWriteShutdown:
        return "write side is shut down";
      case Errc::kStackClosed:
        return "stack is closed";
    }
    // Reached for a number outside Errc, such as 0, since an error_code can carry any int.
    return "unknown error";
  }

  // The standard conditions that code written against system errors tests for.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<Errc>(value)) {
      case Errc::kTimeout:
      // Both time-outs match std::errc::timed_out; compare with the Errc value to tell a passed
      // deadline from a dead connection.
      case Errc::kConnectionTimedOut:
        return std::errc::timed_out;
      case Errc::kConnectionReset:
        return std::errc::connection_reset;
      case Errc::kConnectionAborted:
        return std::errc::connection_aborted;
      case Errc::kInvalidArgument:
        return std::errc::invalid_argument;
      case Errc::kNotSupported:
        return std::errc::not_supported;
      case Errc::kNoRoute:
        return std::errc::network_unreachable;
      case Errc::kMessageTooLong:
        return std::errc::message_size;
      case Errc::kQueueFull:
        return std::errc::no_buffer_space;
      case Errc::kWriteShutdown:
        return std::errc::broken_pipe;
      // The rest, such as kClosed, keep their number and this category, so they equal no std::errc
      // value.
      default:
        return {value, *this};
    }
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  // Categories compare by address, so there must be one object; a local static is built once, on
  // first use, even when threads race.
  static const Category category;
  return category;
}

}  // namespace netstack
