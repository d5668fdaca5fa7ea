#include "ui/qt_executor.h"

#include <memory>

#include <QPointer>

namespace trelk::ui {

namespace {

// Work items run per turn before the toolkit gets its events again.
constexpr int kBatch = 64;

}  // namespace

QtExecutor::QtExecutor() {
  wakeNotifier_ = new QSocketNotifier(descriptors_.wakeFd(), QSocketNotifier::Read, &context_);
  timerNotifier_ = new QSocketNotifier(descriptors_.timerFd(), QSocketNotifier::Read, &context_);
  for (QSocketNotifier* notifier : {wakeNotifier_, timerNotifier_}) {
    QObject::connect(notifier, &QSocketNotifier::activated, &context_, [this] {
      descriptors_.drain();
      runDue();
    });
  }
}

QtExecutor::~QtExecutor() {
  shutdown();
  delete wakeNotifier_;
  delete timerNotifier_;
}

void QtExecutor::shutdown() {
  destroyTasks();
  queue_.close();
}

void QtExecutor::post(runtime::Work work) {
  if (queue_.post(std::move(work))) descriptors_.wake();
}

runtime::Timer QtExecutor::postAfter(runtime::Duration delay, runtime::Work work) {
  runtime::Timer timer = queue_.schedule(now() + delay, std::move(work));
  descriptors_.wake();  // the timer descriptor is set again for a deadline that may be earlier
  return timer;
}

void QtExecutor::runDue() {
  for (int i = 0; i < kBatch; ++i) {
    auto work = queue_.pop(now());
    if (!work) break;
    (*work)();
    if (i == kBatch - 1) descriptors_.wake();  // more may be due: the next turn goes on
  }
  descriptors_.setDeadline(queue_.nextDeadline());
}

runtime::FdWatch QtExecutor::watch(int fd, runtime::FdEvent event, std::function<void()> ready) {
  // The notifier goes with the watch; while its callback runs it is only disabled and deleted later,
  // so a callback may end its own watch.
  auto* notifier = new QSocketNotifier(
      fd, event == runtime::FdEvent::readable ? QSocketNotifier::Read : QSocketNotifier::Write, &context_);
  auto active = std::make_shared<bool>(true);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [active, ready = std::move(ready)] {
    if (*active) ready();
  });
  QPointer<QSocketNotifier> guarded(notifier);
  return runtime::FdWatch([guarded, active] {
    *active = false;
    if (guarded) {
      guarded->setEnabled(false);
      guarded->deleteLater();
    }
  });
}

}  // namespace trelk::ui
