/*
 * Runs queued work on one thread and sleeps in poll when none is due. Posting, timers and stop()
 * change shared state first and then write to the wake descriptor, which ends the sleep. Each wait
 * arms the timer descriptor for the earliest deadline.
 */
#include "runtime/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace trelk::runtime {

namespace detail {

namespace {

int checked(int result, const char* what) {
  if (result < 0) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

void drainFd(int fd) {
  std::uint64_t count = 0;
  // Ends when the non-blocking descriptor has nothing left to read; a blocking one would hang
  // here.
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

LoopDescriptors::LoopDescriptors()
    : wakeFd_(checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      timerFd_(checked(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create")) {}

LoopDescriptors::~LoopDescriptors() {
  ::close(timerFd_);
  ::close(wakeFd_);
}

void LoopDescriptors::wake() {
  const std::uint64_t one = 1;
  // The write may fail when the counter is full, but the descriptor is then readable already.
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void LoopDescriptors::drain() {
  drainFd(wakeFd_);
  drainFd(timerFd_);
}

void LoopDescriptors::setDeadline(std::optional<TimePoint> deadline) {
  itimerspec spec{};
  if (deadline) {
    const auto since = deadline->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    spec.it_value.tv_sec = seconds.count();
    spec.it_value.tv_nsec = (since - seconds).count();
    // An all-zero time would disarm the timer, so a deadline at the clock's zero becomes one
    // nanosecond, which is long past and fires at once.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace detail

EventLoopExecutor::EventLoopExecutor() = default;

EventLoopExecutor::~EventLoopExecutor() {
  // Tasks go first, while the queue still accepts what their destruction may post.
  destroyTasks();
  queue_.close();
}

void EventLoopExecutor::post(Work work) {
  if (queue_.post(std::move(work))) descriptors_.wake();
}

Timer EventLoopExecutor::postAfter(Duration delay, Work work) {
  Timer timer = queue_.schedule(now() + delay, std::move(work));
  descriptors_.wake();  // the loop re-arms its timer descriptor for a deadline that may be earlier
  return timer;
}

FdWatch EventLoopExecutor::watch(int fd, FdEvent event, std::function<void()> ready) {
  return watches_.add(fd, event, std::move(ready));
}

void EventLoopExecutor::run() {
  stopped_.store(false);
  while (!stopped_.load()) {
    if (auto work = queue_.pop(now())) {
      (*work)();
      // Checks for a stop after every item, and polls only once nothing is due.
      continue;
    }
    waitForWork();
  }
}

void EventLoopExecutor::stop() {
  stopped_.store(true);
  descriptors_.wake();
}

void EventLoopExecutor::waitForWork() {
  descriptors_.setDeadline(queue_.nextDeadline());
  std::vector<pollfd> fds = {{descriptors_.wakeFd(), POLLIN, 0}, {descriptors_.timerFd(), POLLIN, 0}};
  if (watches_.poll(fds, -1, queue_) < 0) return;  // interrupted: look at the queue again
  // Drained before the queue is looked at again: work is queued before its wake is written, so a
  // wake consumed here has its work already visible, and a later one ends the next poll.
  descriptors_.drain();
}

}  // namespace trelk::runtime
