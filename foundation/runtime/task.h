// Coroutine tasks on an executor: lazily started, cancellable, awaiting each other, timers, futures
// and streams.
//
// A task runs only on its executor's thread and never runs two steps at once, so the state it
// touches needs no lock. Cancellation is cooperative: a cancelled task keeps running, but every
// sleep or await it is in or enters ends at once with a cancelled result. A task that holds its
// owner through a std::weak_ptr checks the owner after each wait and ends when it is gone. Write
// task bodies as functions that take their inputs by value (they are copied into the coroutine
// frame), not as capturing lambdas, whose captures die with the lambda. g++ 12 miscompiles a
// co_await inside an if condition: bind the result to a variable first.
#ifndef TRELK_RUNTIME_TASK_H
#define TRELK_RUNTIME_TASK_H

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/executor.h"

namespace trelk::runtime {

namespace detail {

class TaskState;

// Every coroutine of ours knows the spawned task it runs in; the awaitables below find it here.
struct PromiseBase {
  TaskState* task = nullptr;
};

// One suspension of a task. It holds the task weakly and carries a token, so a wake-up of a task
// that is gone, or of a suspension that has already ended, does nothing.
class Suspension {
 public:
  Suspension() = default;
  Suspension(std::weak_ptr<TaskState> task, std::coroutine_handle<> handle, std::uint64_t token);
  // Resumes the task here and now; executor thread only.
  void resumeNow() const;
  // Posts the resumption to the task's executor; executor thread only.
  void wake() const;

 private:
  std::weak_ptr<TaskState> task_;
  std::coroutine_handle<> handle_;
  std::uint64_t token_ = 0;
};

class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  TaskState(Executor& executor, std::coroutine_handle<> root);
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;
  ~TaskState();

  Executor& executor() const { return executor_; }
  std::coroutine_handle<> rootHandle() const { return root_; }
  bool cancelled() const { return cancelled_; }
  bool done() const { return done_; }
  void cancel();
  // Begins a suspension at `handle`; `onCancel` runs if the task is cancelled while it lasts.
  Suspension suspend(std::coroutine_handle<> handle, std::move_only_function<void()> onCancel);
  void resume(std::uint64_t token, std::coroutine_handle<> handle);
  // Called when the root coroutine has run to its end.
  void finish() { done_ = true; }

 private:
  Executor& executor_;
  std::coroutine_handle<> root_;
  std::uint64_t token_ = 0;
  bool suspended_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  std::move_only_function<void()> onCancel_;
};

template <class T>
struct TaskResult {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() { return std::move(*value); }
};

template <>
struct TaskResult<void> {
  void return_void() {}
  void take() {}
};

}  // namespace detail

// A coroutine that starts only when it is awaited or spawned. Awaiting it runs it inside the
// awaiting task (same executor, same cancellation) and gives its result. Errors are values: a task
// that throws ends the process.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase, detail::TaskResult<T> {
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto& promise = h.promise();
          if (promise.continuation) return promise.continuation;
          promise.task->finish();
          return std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> child) : child_(child) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child_.promise().task = parent.promise().task;
      child_.promise().continuation = parent;
      return child_;
    }
    T await_resume() { return child_.promise().take(); }

   private:
    std::coroutine_handle<promise_type> child_;
  };

  Awaiter operator co_await() && noexcept { return Awaiter(handle_); }

  // Hands the coroutine over to spawn.
  std::coroutine_handle<promise_type> release() && { return std::exchange(handle_, {}); }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

// Names a spawned task without keeping it alive: dropping the handle neither cancels nor ends the
// task, which lives on its executor until it finishes or the executor goes.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::weak_ptr<detail::TaskState> task) : task_(std::move(task)) {}
  // Executor thread only.
  void cancel() const;
  // Whether the task has run to its end (or was destroyed with its executor).
  bool done() const;

 private:
  std::weak_ptr<detail::TaskState> task_;
};

TaskHandle spawnTask(Executor& executor, std::shared_ptr<detail::TaskState> task);

// Starts `task` on `executor`: its first step runs as posted work, not inside this call. Executor
// thread only.
inline TaskHandle spawn(Executor& executor, Task<void> task) {
  auto handle = std::move(task).release();
  auto state = std::make_shared<detail::TaskState>(executor, handle);
  handle.promise().task = state.get();
  return spawnTask(executor, std::move(state));
}

// Sleeps until a point of the executor's continuous clock. Gives true once the time has come,
// false when the task was or is cancelled.
class SleepUntil {
 public:
  explicit SleepUntil(TimePoint deadline) : deadline_(deadline) {}
  SleepUntil(const SleepUntil&) = delete;
  SleepUntil& operator=(const SleepUntil&) = delete;
  ~SleepUntil() { timer_.cancel(); }

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    return suspendIn(*handle.promise().task, handle);
  }
  bool await_resume() const noexcept { return elapsed_; }

 private:
  bool suspendIn(detail::TaskState& task, std::coroutine_handle<> handle);

  TimePoint deadline_;
  Timer timer_;
  detail::Suspension suspension_;
  bool elapsed_ = false;
};

// Sleeps for a time on the continuous clock; see SleepUntil.
class SleepFor {
 public:
  explicit SleepFor(Duration delay) : delay_(delay) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    sleep_.emplace(handle.promise().task->executor().now() + delay_);
    return sleep_->await_suspend(handle);
  }
  bool await_resume() const noexcept { return sleep_->await_resume(); }

 private:
  Duration delay_;
  std::optional<SleepUntil> sleep_;
};

inline SleepUntil sleepUntil(TimePoint deadline) { return SleepUntil(deadline); }
inline SleepFor sleepFor(Duration delay) { return SleepFor(delay); }

class CancelledAwaiter {
 public:
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    value_ = handle.promise().task->cancelled();
    return false;
  }
  bool await_resume() const noexcept { return value_; }

 private:
  bool value_ = false;
};

// `co_await cancelled()` tells whether the current task has been cancelled.
inline CancelledAwaiter cancelled() noexcept { return {}; }

}  // namespace trelk::runtime

#endif
