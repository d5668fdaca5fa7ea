// An asynchronous stream: a source yields values, one task awaits them in order.
#ifndef TRELK_RUNTIME_STREAM_H
#define TRELK_RUNTIME_STREAM_H

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/task.h"

namespace trelk::runtime {

// What a stream keeps of values that its reader has not taken yet.
enum class Buffering {
  unbounded,  // every value, in order
  newest,     // only the latest value
};

namespace detail {

template <class T>
struct StreamState {
  explicit StreamState(Buffering b) : buffering(b) {}
  Buffering buffering;
  std::deque<T> buffer;
  bool finished = false;
  bool readerGone = false;
  std::optional<Suspension> waiter;
  std::optional<T>* slot = nullptr;  // where the waiting reader wants its next value
};

}  // namespace detail

// The writing side. Executor thread only; a waiting reader is woken by posted work, never inside
// yield. Dropping the source finishes the stream.
template <class T>
class StreamSource {
 public:
  explicit StreamSource(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
  StreamSource(StreamSource&&) noexcept = default;
  StreamSource& operator=(StreamSource&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StreamSource() { finish(); }

  // Values after finish, or once the reader is gone, are dropped.
  void yield(T value) {
    if (!state_ || state_->finished || state_->readerGone) return;
    if (state_->waiter) {
      *state_->slot = std::move(value);
      wakeReader();
      return;
    }
    if (state_->buffering == Buffering::newest) state_->buffer.clear();
    state_->buffer.push_back(std::move(value));
  }

  // The reader gets what is buffered, then the end.
  void finish() {
    if (!state_ || state_->finished) return;
    state_->finished = true;
    if (state_->waiter) wakeReader();
  }

 private:
  void wakeReader() {
    state_->slot = nullptr;
    std::exchange(state_->waiter, std::nullopt)->wake();
  }

  std::shared_ptr<detail::StreamState<T>> state_;
};

// The reading side, for one task at a time.
template <class T>
class Stream {
 public:
  explicit Stream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream() {
    if (state_) {
      state_->readerGone = true;
      state_->buffer.clear();
    }
  }

  // `co_await stream.next()` gives the next value, or nothing once the stream has finished or the
  // task is cancelled.
  auto next() { return Awaiter(*state_); }

 private:
  class Awaiter {
   public:
    explicit Awaiter(detail::StreamState<T>& state) : state_(state) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (state_.slot == &result_) {
        state_.slot = nullptr;
        state_.waiter.reset();
      }
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      auto& task = *handle.promise().task;
      if (task.cancelled()) return false;
      if (!state_.buffer.empty()) {
        result_ = std::move(state_.buffer.front());
        state_.buffer.pop_front();
        return false;
      }
      if (state_.finished) return false;
      state_.slot = &result_;
      state_.waiter = task.suspend(handle, [this] {
        // A value already handed over stays delivered; its wake-up is on its way.
        if (state_.slot != &result_) return;
        state_.slot = nullptr;
        std::exchange(state_.waiter, std::nullopt)->wake();
      });
      return true;
    }
    std::optional<T> await_resume() { return std::move(result_); }

   private:
    detail::StreamState<T>& state_;
    std::optional<T> result_;
  };

  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
std::pair<StreamSource<T>, Stream<T>> makeStream(Buffering buffering = Buffering::unbounded) {
  auto state = std::make_shared<detail::StreamState<T>>(buffering);
  return {StreamSource<T>(state), Stream<T>(state)};
}

}  // namespace trelk::runtime

#endif
