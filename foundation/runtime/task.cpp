/*
 * Moves tasks between suspended and running. TaskState::suspend gives each suspension a new token
 * and resume ignores outdated ones, so a timer, a cancel and a posted wake-up can compete for one
 * suspension and only the first counts. The executor's tasks_ holds a task's state from spawnTask
 * until resume sees that its root coroutine has ended.
 */
#include "runtime/task.h"

namespace trelk::runtime {

namespace detail {

Suspension::Suspension(std::weak_ptr<TaskState> task, std::coroutine_handle<> handle, std::uint64_t token)
    : task_(std::move(task)), handle_(handle), token_(token) {}

void Suspension::resumeNow() const {
  if (auto task = task_.lock()) task->resume(token_, handle_);
}

void Suspension::wake() const {
  if (auto task = task_.lock()) task->executor().post([self = *this] { self.resumeNow(); });
}

TaskState::TaskState(Executor& executor, std::coroutine_handle<> root) : executor_(executor), root_(root) {}

TaskState::~TaskState() {
  if (root_) root_.destroy();
}

void TaskState::cancel() {
  if (cancelled_ || done_) return;
  cancelled_ = true;
  // Moved out first, so the callback runs at most once and is not destroyed under itself if
  // onCancel_ is reset.
  if (auto onCancel = std::exchange(onCancel_, {})) onCancel();
}

Suspension TaskState::suspend(std::coroutine_handle<> handle, std::move_only_function<void()> onCancel) {
  ++token_;
  suspended_ = true;
  onCancel_ = std::move(onCancel);
  return Suspension(weak_from_this(), handle, token_);
}

void TaskState::resume(std::uint64_t token, std::coroutine_handle<> handle) {
  // If token 3 has ended and 4 is waiting, a late wake-up for 3 stops here.
  if (!suspended_ || token != token_ || done_) return;
  // Cleared before resuming, because the coroutine may suspend again inside that call and set both
  // members anew.
  suspended_ = false;
  onCancel_ = {};
  handle.resume();
  if (done_) executor_.tasks_.erase(this);  // the caller still holds this state
}

}  // namespace detail

void TaskHandle::cancel() const {
  if (auto task = task_.lock()) task->cancel();
}

bool TaskHandle::done() const {
  auto task = task_.lock();
  return !task || task->done();
}

TaskHandle spawnTask(Executor& executor, std::shared_ptr<detail::TaskState> task) {
  auto* key = task.get();
  auto start = task->suspend(key->rootHandle(), {});
  executor.tasks_.emplace(key, std::move(task));
  start.wake();
  return TaskHandle(executor.tasks_.at(key));
}

bool SleepUntil::suspendIn(detail::TaskState& task, std::coroutine_handle<> handle) {
  if (task.cancelled()) return false;
  suspension_ = task.suspend(handle, [this] {
    timer_.cancel();
    suspension_.wake();
  });
  // A deadline 2 s in the past gives -2 s, which becomes a zero delay; the task still suspends.
  const Duration delay = deadline_ - task.executor().now();
  timer_ = task.executor().postAfter(delay < Duration::zero() ? Duration::zero() : delay, [this] {
    // Set first: resuming lets the coroutine read it and perhaps destroy this awaiter before the
    // call returns.
    elapsed_ = true;
    suspension_.resumeNow();
  });
  return true;
}

}  // namespace trelk::runtime
