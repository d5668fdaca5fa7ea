/*
 * Holds the queue, timers and descriptor watches that an executor is built from. Due timers and
 * ready descriptors are not run on the spot but join the posted work, so a cancel can still reach
 * them before their turn. Work is run, and pending work released on close, outside the locks,
 * because either may call back in.
 */
#include "runtime/executor.h"

#include <algorithm>

#include "runtime/task.h"

namespace trelk::runtime {

Timer::Timer(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}

void Timer::cancel() {
  if (!entry_) return;
  // Outlives the lock below, so the work's destructor runs with the mutex free.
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
    // Moved to a local so that destructors which change tasks_ do not touch the map being cleared;
    // the loop repeats for tasks they add.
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
    // Marks the timer as spent too, so a second fire() does nothing.
    cancelled = true;
    work = std::move(this->work);
  }
  // Called without the lock, so the work may cancel its own timer.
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
  // The entry is declared before the lock, so refused work is released after the unlock.
  if (closed_) {
    entry->cancelled = true;
    return Timer();
  }
  // The running number settles ties: of two timers with equal deadlines, the one set first is on
  // top.
  timers_.push(Scheduled{deadline, nextOrder_++, entry});
  return Timer(std::move(entry));
}

std::optional<Work> RunQueue::pop(TimePoint now) {
  std::lock_guard lock(mutex_);
  dropCancelledLocked();
  while (!timers_.empty() && timers_.top().deadline <= now) {
    // Queued behind work already waiting; fire() checks for a cancel again when its turn comes.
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
  // Filled by swap under the lock and destroyed after it, since releasing work may post again.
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

WatchSet::WatchSet() : entries_(std::make_shared<std::vector<std::shared_ptr<Entry>>>()) {}

FdWatch WatchSet::add(int fd, FdEvent event, std::function<void()> ready) {
  auto entry = std::make_shared<Entry>(Entry{fd, event, std::move(ready)});
  entries_->push_back(entry);
  // Weak, so a watch that outlives the set cancels without harm.
  std::weak_ptr<std::vector<std::shared_ptr<Entry>>> weakEntries = entries_;
  std::weak_ptr<Entry> weakEntry = entry;
  return FdWatch([weakEntries, weakEntry] {
    auto entry = weakEntry.lock();
    if (!entry) return;
    // Work already posted for it holds the entry and finds it inactive; the callback itself is
    // released with the last holder, never while it runs.
    entry->active = false;
    if (auto entries = weakEntries.lock()) std::erase(*entries, entry);
  });
}

int WatchSet::poll(std::vector<pollfd>& extra, int timeoutMs, RunQueue& queue) {
  const std::size_t first = extra.size();
  // Keeps each watch paired with its slot: with two extra descriptors, watch 0 is at extra[2].
  const auto watched = *entries_;
  for (const auto& entry : watched) {
    extra.push_back({entry->fd, static_cast<short>(entry->event == FdEvent::readable ? POLLIN : POLLOUT), 0});
  }
  const int result = ::poll(extra.data(), extra.size(), timeoutMs);
  if (result > 0) {
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // Errors and hang-ups are reported unasked, so any bit counts as ready.
      if (extra[first + i].revents == 0) continue;
      queue.post([entry = watched[i]] {
        // Work run earlier in the same batch may have ended this watch.
        if (entry->active) entry->ready();
      });
    }
  }
  extra.resize(first);
  return result;
}

}  // namespace detail

}  // namespace trelk::runtime
