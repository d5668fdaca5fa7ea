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
    return "unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

}  // namespace netstack
