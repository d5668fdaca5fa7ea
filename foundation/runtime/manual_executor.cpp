/*
 * Runs an executor by hand. A pass of runReady drains the queue at the current virtual time, then
 * polls the watched descriptors together with an eventfd that post writes to. runUntilIdle repeats
 * passes until one runs nothing; runUntil adds real waiting to that, and advanceBy adds steps of
 * virtual time.
 */
#include "runtime/manual_executor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace trelk::runtime {

ManualExecutor::ManualExecutor() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ManualExecutor::~ManualExecutor() {
  // Task frames go first, while the queue and watches that their destructors may use still exist.
  destroyTasks();
  queue_.close();
  ::close(wakeFd_);
}

void ManualExecutor::post(Work work) {
  if (!queue_.post(std::move(work))) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

Timer ManualExecutor::postAfter(Duration delay, Work work) {
  return queue_.schedule(now() + delay, std::move(work));
}

FdWatch ManualExecutor::watch(int fd, FdEvent event, std::function<void()> ready) {
  return watches_.add(fd, event, std::move(ready));
}

bool ManualExecutor::runReady(int timeoutMs) {
  bool ran = false;
  while (auto work = queue_.pop(now())) {
    (*work)();
    ran = true;
  }
  // The work just run may have met runUntil's condition, so the poll must not wait now.
  if (ran) timeoutMs = 0;
  std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}};
  if (watches_.poll(fds, timeoutMs, queue_) > 0) {
    std::uint64_t count = 0;
    // Reading resets the counter; left set, it would make each later poll report work and
    // runUntilIdle would not end.
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    ran = true;
  }
  return ran;
}

void ManualExecutor::runUntilIdle() {
  while (runReady(0)) {
  }
}

bool ManualExecutor::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  runUntilIdle();
  while (!condition()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    // The cast rounds down, so 2.7 ms left gives 2, and adding 1 keeps the wait from ending early.
    runReady(static_cast<int>(left.count()) + 1);
    runUntilIdle();
  }
  return true;
}

void ManualExecutor::advanceBy(Duration by) {
  const TimePoint target = now() + by;
  runUntilIdle();
  while (auto deadline = queue_.nextDeadline()) {
    // From 10 s, advancing 1 h with a timer at 30 s stops at 30 s first, then goes on.
    if (*deadline > target) break;
    moveTo(*deadline);
    runUntilIdle();
  }
  moveTo(target);
  runUntilIdle();
}

void ManualExecutor::moveTo(TimePoint time) {
  if (time <= now()) return;
  clock_.advance(time - now());
  now_.store(time);
}

}  // namespace trelk::runtime
