// An executor for tests: virtual time that moves only when the test says so.
#ifndef TRELK_RUNTIME_MANUAL_EXECUTOR_H
#define TRELK_RUNTIME_MANUAL_EXECUTOR_H

#include <atomic>
#include <chrono>
#include <functional>

#include "runtime/executor.h"

namespace trelk::runtime {

// Runs work only inside runUntilIdle, advanceBy and runUntil, on the calling thread. Its continuous
// clock and its wall clock start at their epochs and move together in advanceBy; the wall clock can
// also be set on its own. post and postAfter may be called from any thread. Watched descriptors are
// real ones: they are looked at without waiting whenever the executor runs out of work.
class ManualExecutor final : public Executor {
 public:
  ManualExecutor();
  ~ManualExecutor() override;

  void post(Work work) override;
  Timer postAfter(Duration delay, Work work) override;
  TimePoint now() const override { return now_.load(); }
  FdWatch watch(int fd, FdEvent event, std::function<void()> ready) override;

  // Runs posted work, due timers and ready descriptors, including work they post, until nothing is
  // left at this time.
  void runUntilIdle();
  // The hand-off with a peer on another thread or process: runs as runUntilIdle and, while
  // `condition` does not hold, waits in real time for a watched descriptor or for work posted from
  // another thread. Virtual time stands still. False when `bound` (a safety net against a hang,
  // never a measure) passed first.
  bool runUntil(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Moves time forward by `by`, stopping at every timer deadline on the way to run what falls due.
  void advanceBy(Duration by);

  ManualClock& clock() { return clock_; }

 private:
  void moveTo(TimePoint time);

  // Runs what is ready, waiting at most `timeoutMs` for a descriptor or a post; whether anything ran.
  bool runReady(int timeoutMs);

  detail::RunQueue queue_;
  detail::WatchSet watches_;
  int wakeFd_ = -1;
  std::atomic<TimePoint> now_{TimePoint{}};
  ManualClock clock_;
};

}  // namespace trelk::runtime

#endif
