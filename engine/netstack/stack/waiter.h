// One task's wait for a change, with an optional deadline: a timer that never fires on its own
// stands in for a condition variable, and Wake cancels it.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <optional>

namespace netstack {

using Clock = std::chrono::steady_clock;

class Waiter {
 public:
  explicit Waiter(asio::any_io_executor executor) : timer_(executor) {}

  // Waits for Wake, the deadline or cancellation of the awaiting task. Returns false when the
  // task was cancelled; the caller re-checks its condition and the deadline otherwise.
  asio::awaitable<bool> Wait(std::optional<Clock::time_point> deadline) {
    timer_.expires_at(deadline.value_or(Clock::time_point::max()));
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  void Wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// A deadline as the adapters keep it: unset, or an instant; Passed says whether it is over.
struct Deadline {
  std::optional<Clock::time_point> at;
  bool Passed() const { return at && Clock::now() >= *at; }
};

}  // namespace netstack
