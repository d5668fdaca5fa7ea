// The application's main executor on the toolkit's event loop: posted work, timers and descriptor
// watches run on the thread of the Qt application, between the toolkit's own events.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include "runtime/event_loop.h"
#include "runtime/executor.h"

namespace trelk::ui {

// Make it on the toolkit's main thread after the application object; posts from any thread reach it.
// Timers count on the continuous clock (CLOCK_BOOTTIME), as the plain event loop's do, so a delay
// keeps counting while the machine sleeps.
class QtExecutor final : public runtime::Executor {
 public:
  QtExecutor();
  ~QtExecutor() override;

  void post(runtime::Work work) override;
  runtime::Timer postAfter(runtime::Duration delay, runtime::Work work) override;
  runtime::TimePoint now() const override { return runtime::ContinuousClock::now(); }
  runtime::FdWatch watch(int fd, runtime::FdEvent event, std::function<void()> ready) override;

  // Destroys every task still living on it and drops what is posted from then on. The owner of what
  // the tasks reach calls it before that goes, as a task may hold the last reference to a service
  // whose destructor reaches it; the destructor does it otherwise.
  void shutdown();

 private:
  // Runs what is due, at most a batch at a time so that the toolkit's events are not starved, then
  // sets the timer descriptor to the next deadline.
  void runDue();

  runtime::detail::RunQueue queue_;
  runtime::detail::LoopDescriptors descriptors_;
  QSocketNotifier* wakeNotifier_ = nullptr;
  QSocketNotifier* timerNotifier_ = nullptr;
  QObject context_;
};

}  // namespace trelk::ui
