// The plain event loop that serves as the application's main thread until a toolkit loop takes
// its place behind the same Executor interface.
#ifndef TRELK_RUNTIME_EVENT_LOOP_H
#define TRELK_RUNTIME_EVENT_LOOP_H

#include <atomic>

#include "runtime/executor.h"

namespace trelk::runtime {

// Runs work on the thread that calls run(), and watches descriptors with poll(2) while it has
// nothing to run. Timers use a CLOCK_BOOTTIME timer descriptor, so they
// keep counting while the machine sleeps.
class EventLoopExecutor final : public Executor {
 public:
  EventLoopExecutor();
  ~EventLoopExecutor() override;

  void post(Work work) override;
  Timer postAfter(Duration delay, Work work) override;
  TimePoint now() const override { return ContinuousClock::now(); }
  FdWatch watch(int fd, FdEvent event, std::function<void()> ready) override;

  // Runs work as it comes until stop() is called; the calling thread becomes the executor's thread.
  void run();
  // Any thread. run() returns after the work in progress.
  void stop();

 private:
  void wake();
  void waitForWork();

  detail::RunQueue queue_;
  detail::WatchSet watches_;
  std::atomic<bool> stopped_{false};
  int wakeFd_ = -1;
  int timerFd_ = -1;
};

}  // namespace trelk::runtime

#endif
