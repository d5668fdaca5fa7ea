// An executor for tests: virtual time that moves only when the test says so.
#ifndef TRELK_RUNTIME_MANUAL_EXECUTOR_H
#define TRELK_RUNTIME_MANUAL_EXECUTOR_H

#include <atomic>

#include "runtime/executor.h"

namespace trelk::runtime {

// Runs work only inside runUntilIdle and advanceBy, on the calling thread. Its continuous clock
// and its wall clock start at their epochs and move together in advanceBy; the wall clock can also
// be set on its own. post and postAfter may be called from any thread.
class ManualExecutor final : public Executor {
 public:
  ManualExecutor() = default;
  ~ManualExecutor() override;

  void post(Work work) override;
  Timer postAfter(Duration delay, Work work) override;
  TimePoint now() const override { return now_.load(); }

  // Runs posted work and due timers, including work they post, until nothing is left at this time.
  void runUntilIdle();
  // Moves time forward by `by`, stopping at every timer deadline on the way to run what falls due.
  void advanceBy(Duration by);

  ManualClock& clock() { return clock_; }

 private:
  void moveTo(TimePoint time);

  detail::RunQueue queue_;
  std::atomic<TimePoint> now_{TimePoint{}};
  ManualClock clock_;
};

}  // namespace trelk::runtime

#endif
