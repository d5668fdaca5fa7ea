/*
 * Reads the boot-time clock and the wall clock, and offers a wall clock set by hand whose state is
 * guarded by one mutex.
 */
#include "runtime/clock.h"

#include <time.h>

namespace trelk::runtime {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

ManualClock::ManualClock(WallTime start) : now_(start) {}

WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(WallTime time) {
  std::lock_guard lock(mutex_);
  now_ = time;
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  // Converts to the wall clock's own tick, dropping any fraction finer than that tick.
  now_ += std::chrono::duration_cast<WallTime::duration>(by);
}

}  // namespace trelk::runtime
