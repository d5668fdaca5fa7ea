// The time that contexts and I/O deadlines go by, and the timer that waits for an instant of it.
// It is the steady clock, except while a test holds a VirtualTime: then it stands still and moves
// only when the test moves it, so a test of budgets and time-outs decides itself which one ends
// first, however the machine schedules its threads.
#ifndef TRELK_FLOW_CLOCK_H
#define TRELK_FLOW_CLOCK_H

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace trelk::flow {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

namespace detail {
class VirtualClock;
// The virtual clock in use, if any.
std::shared_ptr<VirtualClock> CurrentVirtualClock();
}  // namespace detail

TimePoint Now();

// A one-shot wait for an instant, on an executor. The function runs there, never inside Wait, once
// the instant has come (soon, when it has come already); a later Wait, Cancel or the timer's end
// drops it, except that a function already due may still run (as with an Asio timer). A wait
// started while a VirtualTime is held goes by the virtual time.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(const asio::any_io_executor& executor) : timer_(executor) {}
  ~DeadlineTimer() { Cancel(); }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  template <class Fn>
  void Wait(TimePoint at, Fn fn) {
    DropVirtual();
    if (std::shared_ptr<detail::VirtualClock> clock = detail::CurrentVirtualClock()) {
      timer_.cancel();
      WaitVirtual(std::move(clock), at, std::function<void()>(std::move(fn)));
      return;
    }
    timer_.expires_at(at);  // which cancels an earlier wait
    timer_.async_wait([fn = std::move(fn)](std::error_code ec) mutable {
      if (!ec) fn();
    });
  }
  void Cancel();

 private:
  void WaitVirtual(std::shared_ptr<detail::VirtualClock> clock, TimePoint at, std::function<void()> fn);
  void DropVirtual();

  asio::steady_timer timer_;
  std::weak_ptr<detail::VirtualClock> virtual_;  // the clock of a virtual wait, and its place there
  TimePoint virtualAt_;
  std::uint64_t virtualId_ = 0;
};

// Virtual time for the whole process while it exists (one at a time; for tests). It starts at the
// steady clock's present instant. Waits started before it keep the steady clock; those still
// waiting when it ends never fire.
class VirtualTime {
 public:
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  // Moves the time on, from any thread; each wait that comes due is handed to its executor,
  // earliest first.
  void Advance(Duration by);

 private:
  std::shared_ptr<detail::VirtualClock> clock_;
};

}  // namespace trelk::flow

#endif
