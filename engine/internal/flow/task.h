// Lightweight tasks: coroutines started on an executor to run on their own, counted while they
// live so that the engine can report how many are alive in the process.
#ifndef TRELK_FLOW_TASK_H
#define TRELK_FLOW_TASK_H

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdint>
#include <utility>

namespace trelk::flow {

// Tasks started through Spawn that have neither ended nor been destroyed with their executor.
std::int64_t LiveTasks();

namespace detail {

// Counts one task from its start until the last of its moved-to owners is gone.
class TaskCount {
 public:
  TaskCount();
  TaskCount(TaskCount&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  TaskCount& operator=(TaskCount&&) = delete;
  ~TaskCount();

 private:
  bool counted_;
};

}  // namespace detail

// Starts the coroutine that `make` returns as a task of its own; `make` (and what it holds) lives
// as long as the task. The token receives the task's end, as with co_spawn.
// `executor` is an executor or an execution context, as for co_spawn.
template <class Executor, class Make, class Token = const asio::detached_t&>
auto Spawn(Executor&& executor, Make make, Token&& token = asio::detached) {
  return asio::co_spawn(
      std::forward<Executor>(executor),
      [count = detail::TaskCount(), make = std::move(make)]() mutable -> decltype(make()) {
        co_return co_await make();
      },
      std::forward<Token>(token));
}

// Starts a coroutine already made (a member coroutine whose object outlives it) as a task.
template <class Executor, class T, class Token = const asio::detached_t&>
auto Spawn(Executor&& executor, asio::awaitable<T> task, Token&& token = asio::detached) {
  return Spawn(
      std::forward<Executor>(executor), [task = std::move(task)]() mutable { return std::move(task); },
      std::forward<Token>(token));
}

}  // namespace trelk::flow

#endif
