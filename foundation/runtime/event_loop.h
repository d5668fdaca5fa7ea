// The plain event loop that serves as the application's main thread until a toolkit loop takes
// its place behind the same Executor interface.
#ifndef TRELK_RUNTIME_EVENT_LOOP_H
#define TRELK_RUNTIME_EVENT_LOOP_H

#include <atomic>
#include <optional>

#include "runtime/executor.h"

namespace trelk::runtime {

namespace detail {

// What a loop sleeps on besides the descriptors it watches: a descriptor that `wake` makes
// readable, and a CLOCK_BOOTTIME timer descriptor that becomes readable at the deadline it was
// set to, so that timers keep counting while the machine sleeps.
class LoopDescriptors {
 public:
  LoopDescriptors();
  ~LoopDescriptors();
  LoopDescriptors(const LoopDescriptors&) = delete;
  LoopDescriptors& operator=(const LoopDescriptors&) = delete;

  int wakeFd() const { return wakeFd_; }
  int timerFd() const { return timerFd_; }
  // Any thread.
  void wake();
  // Reads both empty again.
  void drain();
  // The timer's deadline on the continuous clock; none disarms it.
  void setDeadline(std::optional<TimePoint> deadline);

 private:
  int wakeFd_ = -1;
  int timerFd_ = -1;
};

}  // namespace detail

// Runs work on the thread that calls run(), and watches descriptors with poll(2) while it has
// nothing to run.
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
  void waitForWork();

  detail::RunQueue queue_;
  detail::WatchSet watches_;
  std::atomic<bool> stopped_{false};
  detail::LoopDescriptors descriptors_;
};

}  // namespace trelk::runtime

#endif
