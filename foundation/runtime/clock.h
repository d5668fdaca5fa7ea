// Time sources of the application: a continuous clock for timers and a wall clock for timestamps.
#ifndef TRELK_RUNTIME_CLOCK_H
#define TRELK_RUNTIME_CLOCK_H

#include <chrono>
#include <mutex>

namespace trelk::runtime {

// Monotonic time that keeps counting while the machine sleeps (CLOCK_BOOTTIME), so a watchdog armed
// before a suspend fires on time after it.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Duration = ContinuousClock::duration;
using TimePoint = ContinuousClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The wall clock, behind an interface so that tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override;
};

// A wall clock that moves only when told to. Safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{});
  WallTime now() const override;
  void set(WallTime time);
  void advance(Duration by);

 private:
  mutable std::mutex mutex_;
  WallTime now_;
};

}  // namespace trelk::runtime

#endif
