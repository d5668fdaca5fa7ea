// The executor: where the application's main-thread work runs, now or after a delay.
#ifndef TRELK_RUNTIME_EXECUTOR_H
#define TRELK_RUNTIME_EXECUTOR_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "runtime/clock.h"

namespace trelk::runtime {

using Work = std::move_only_function<void()>;

namespace detail {
class TaskState;
struct TimerEntry;
}  // namespace detail

class TaskHandle;

// Cancels one timed work item. An empty or already fired timer ignores cancel.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerEntry> entry);
  // Any thread. The work is released at once and never runs.
  void cancel();

 private:
  std::shared_ptr<detail::TimerEntry> entry_;
};

// Runs work on one thread, the executor's own. The application has one, the main thread, which owns
// all of the application's state; work from other threads reaches that state only through post.
class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  // Any thread. Work runs on the executor's thread, after all work posted before it.
  virtual void post(Work work) = 0;
  // Any thread. Work runs once `delay` has passed on the continuous clock; timers that fall due at
  // the same instant run in the order they were set.
  virtual Timer postAfter(Duration delay, Work work) = 0;
  // The executor's continuous clock.
  virtual TimePoint now() const = 0;

 protected:
  // Destroys every task still living on this executor. Concrete executors call it first in their
  // destructor, while they still accept posts.
  void destroyTasks();

 private:
  friend class detail::TaskState;
  friend class TaskHandle;
  friend TaskHandle spawnTask(Executor&, std::shared_ptr<detail::TaskState>);

  // Spawned tasks, owned here until they finish; everything that may resume a task holds it weakly.
  std::unordered_map<detail::TaskState*, std::shared_ptr<detail::TaskState>> tasks_;
};

namespace detail {

struct TimerEntry {
  std::mutex mutex;
  bool cancelled = false;
  Work work;
  // Runs the work unless it was cancelled.
  void fire();
};

// The pending work of an executor: posted work first in, first out, and timers that join it in
// deadline order once due. Thread-safe; after close every post is dropped.
class RunQueue {
 public:
  bool post(Work work);
  Timer schedule(TimePoint deadline, Work work);
  // The next work to run at `now`, if any.
  std::optional<Work> pop(TimePoint now);
  // The earliest deadline of a timer that is still armed.
  std::optional<TimePoint> nextDeadline();
  // Drops all pending work (outside the lock) and refuses further posts.
  void close();

 private:
  struct Scheduled {
    TimePoint deadline;
    std::uint64_t order;
    std::shared_ptr<TimerEntry> entry;
    bool operator>(const Scheduled& other) const {
      return deadline != other.deadline ? deadline > other.deadline : order > other.order;
    }
  };
  void dropCancelledLocked();

  std::mutex mutex_;
  bool closed_ = false;
  std::deque<Work> ready_;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> timers_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace detail

}  // namespace trelk::runtime

#endif
