/*
 * Drives a run queue by hand: time stands still while work runs, then jumps from one timer
 * deadline to the next.
 */
#include "runtime/manual_executor.h"

namespace trelk::runtime {

ManualExecutor::~ManualExecutor() {
  destroyTasks();
  queue_.close();
}

void ManualExecutor::post(Work work) { queue_.post(std::move(work)); }

Timer ManualExecutor::postAfter(Duration delay, Work work) {
  return queue_.schedule(now() + delay, std::move(work));
}

void ManualExecutor::runUntilIdle() {
  while (auto work = queue_.pop(now())) (*work)();
}

void ManualExecutor::advanceBy(Duration by) {
  const TimePoint target = now() + by;
  runUntilIdle();
  // The deadline is read anew each round, so a timer set by work that just ran still fires when
  // due by target.
  while (auto deadline = queue_.nextDeadline()) {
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
