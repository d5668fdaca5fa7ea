#include "runtime/executor.h"

#include "runtime/task.h"

namespace trelk::runtime {

Timer::Timer(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}

void Timer::cancel() {
  if (!entry_) return;
  Work released;
  {
    std::lock_guard lock(entry_->mutex);
    entry_->cancelled = true;
    released = std::move(entry_->work);
  }
  entry_.reset();
}

Executor::~Executor() = default;

void Executor::destroyTasks() {
  // A task's destruction may end others (a frame that owned an object with tasks of its own).
  while (!tasks_.empty()) {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    tasks.clear();
  }
}

namespace detail {

void TimerEntry::fire() {
  Work work;
  {
    std::lock_guard lock(mutex);
    if (cancelled) return;
    cancelled = true;
    work = std::move(this->work);
  }
  if (work) work();
}

bool RunQueue::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      ready_.push_back(std::move(work));
      return true;
    }
  }
  return false;  // `work` is released here, outside the lock
}

Timer RunQueue::schedule(TimePoint deadline, Work work) {
  auto entry = std::make_shared<TimerEntry>();
  entry->work = std::move(work);
  std::lock_guard lock(mutex_);
  if (closed_) {
    entry->cancelled = true;
    return Timer();
  }
  timers_.push(Scheduled{deadline, nextOrder_++, entry});
  return Timer(std::move(entry));
}

std::optional<Work> RunQueue::pop(TimePoint now) {
  std::lock_guard lock(mutex_);
  dropCancelledLocked();
  while (!timers_.empty() && timers_.top().deadline <= now) {
    ready_.push_back([entry = timers_.top().entry] { entry->fire(); });
    timers_.pop();
    dropCancelledLocked();
  }
  if (ready_.empty()) return std::nullopt;
  Work work = std::move(ready_.front());
  ready_.pop_front();
  return work;
}

std::optional<TimePoint> RunQueue::nextDeadline() {
  std::lock_guard lock(mutex_);
  dropCancelledLocked();
  if (timers_.empty()) return std::nullopt;
  return timers_.top().deadline;
}

void RunQueue::close() {
  std::deque<Work> ready;
  decltype(timers_) timers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready.swap(ready_);
    timers.swap(timers_);
  }
}

void RunQueue::dropCancelledLocked() {
  while (!timers_.empty()) {
    auto& entry = *timers_.top().entry;
    std::lock_guard lock(entry.mutex);
    if (!entry.cancelled) return;
    timers_.pop();
  }
}

}  // namespace detail

}  // namespace trelk::runtime
