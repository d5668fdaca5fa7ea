// A promise and future pair: work on another thread hands its result back to a task on the
// executor's thread.
#ifndef TRELK_RUNTIME_FUTURE_H
#define TRELK_RUNTIME_FUTURE_H

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.h"

namespace trelk::runtime {

enum class FutureError {
  cancelled,  // the awaiting task was cancelled
  broken,     // the promise went without a value
};

namespace detail {

template <class T>
struct FutureState {
  std::mutex mutex;
  std::optional<T> value;            // guarded by mutex
  bool broken = false;               // guarded by mutex
  Executor* executor;                // guarded by mutex; cleared when the future goes
  std::optional<Suspension> waiter;  // executor thread only

  explicit FutureState(Executor& e) : executor(&e) {}

  bool settledLocked() const { return value.has_value() || broken; }

  // Called with the lock held once the value or the break is in: the waiter is woken on the
  // executor's thread. Posting under the lock keeps the future, and so the executor, in place.
  void notifyLocked(const std::shared_ptr<FutureState>& self) {
    if (executor == nullptr) return;
    executor->post([self] {
      if (auto waiter = std::exchange(self->waiter, std::nullopt)) waiter->resumeNow();
    });
  }
};

}  // namespace detail

// The sending side. Any thread; the first resolve wins. A promise dropped without a value breaks
// the future.
template <class T>
class Promise {
 public:
  explicit Promise(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      breakIfUnset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Promise() { breakIfUnset(); }

  void resolve(T value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->settledLocked()) return;
    state_->value.emplace(std::move(value));
    state_->notifyLocked(state_);
  }

 private:
  void breakIfUnset() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->settledLocked()) return;
    state_->broken = true;
    state_->notifyLocked(state_);
  }

  std::shared_ptr<detail::FutureState<T>> state_;
};

// The receiving side, awaited once in a task on the executor's thread. Once the future is gone a
// late resolve does nothing, whatever thread it comes from.
template <class T>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) = delete;
  ~Future() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->executor = nullptr;
  }

  auto operator co_await() & { return Awaiter(*state_, false); }
  auto operator co_await() && { return Awaiter(*state_, false); }
  // Awaits the value even when the task is cancelled meanwhile: for work that must not be
  // abandoned halfway by its caller.
  auto untilSettled() && { return Awaiter(*state_, true); }

 private:
  class Awaiter {
   public:
    Awaiter(detail::FutureState<T>& state, bool shielded) : state_(state), shielded_(shielded) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (registered_) state_.waiter.reset();
    }

    bool await_ready() {
      std::lock_guard lock(state_.mutex);
      return state_.settledLocked();
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      auto& task = *handle.promise().task;
      if (task.cancelled() && !shielded_) {
        cancelled_ = true;
        return false;
      }
      state_.waiter = task.suspend(handle, [this] {
        if (!registered_ || shielded_) return;
        registered_ = false;
        cancelled_ = true;
        std::exchange(state_.waiter, std::nullopt)->wake();
      });
      registered_ = true;
      return true;
    }
    std::expected<T, FutureError> await_resume() {
      registered_ = false;
      if (cancelled_) return std::unexpected(FutureError::cancelled);
      std::lock_guard lock(state_.mutex);
      if (!state_.value) return std::unexpected(FutureError::broken);
      return std::move(*state_.value);
    }

   private:
    detail::FutureState<T>& state_;
    const bool shielded_;
    bool registered_ = false;
    bool cancelled_ = false;
  };

  std::shared_ptr<detail::FutureState<T>> state_;
};

// A linked pair whose future is awaited on `executor`.
template <class T>
std::pair<Promise<T>, Future<T>> makePromise(Executor& executor) {
  auto state = std::make_shared<detail::FutureState<T>>(executor);
  return {Promise<T>(state), Future<T>(state)};
}

}  // namespace trelk::runtime

#endif
