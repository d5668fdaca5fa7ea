// The executor: where the application's main-thread work runs, now or after a delay.
#ifndef TRELK_RUNTIME_EXECUTOR_H
#define TRELK_RUNTIME_EXECUTOR_H

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace trelk::runtime {

using Work = std::move_only_function<void()>;

namespace detail {
class TaskState;
struct TimerEntry;
}  // namespace detail

class TaskHandle;

// What a descriptor is watched for. An error or a hang-up counts as both: the next read or write
// then tells what happened.
enum class FdEvent { readable, writable };

// Ends one descriptor watch when cancelled or destroyed; after that its callback never runs again.
// Executor thread only.
class FdWatch {
 public:
  FdWatch() = default;
  explicit FdWatch(std::move_only_function<void()> cancel) : cancel_(std::move(cancel)) {}
  FdWatch(FdWatch&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  FdWatch& operator=(FdWatch&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::move_only_function<void()> cancel_;
};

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
  // Executor thread only. Calls `ready` on the executor's thread whenever `fd` is ready for
  // `event`, and again on a later turn while it stays ready, until the watch ends. The descriptor
  // stays open for as long as its watch.
  virtual FdWatch watch(int fd, FdEvent event, std::function<void()> ready) = 0;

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

// The descriptor watches of an executor, for a poll(2) loop. Executor thread only.
class WatchSet {
 public:
  WatchSet();
  FdWatch add(int fd, FdEvent event, std::function<void()> ready);
  // Waits at most `timeoutMs` (-1: no limit) for `extra` or a watched descriptor, as poll(2) does,
  // and posts the callback of every watch that is ready to `queue`. Gives poll's result.
  int poll(std::vector<pollfd>& extra, int timeoutMs, RunQueue& queue);

 private:
  struct Entry {
    int fd;
    FdEvent event;
    std::function<void()> ready;
    bool active = true;
  };
  // Shared with the watches, which may outlive the executor.
  std::shared_ptr<std::vector<std::shared_ptr<Entry>>> entries_;
};

}  // namespace detail

}  // namespace trelk::runtime

#endif
