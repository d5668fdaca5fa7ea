// One task's wait for a change, with an optional deadline. A wait without one (most of them)
// keeps the task's completion until Wake posts it: no timer and no timer queue on the way. A
// wait with a deadline waits on a timer that Wake cancels.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <optional>

namespace netstack {

using Clock = std::chrono::steady_clock;

class Waiter {
 public:
  explicit Waiter(asio::any_io_executor executor) : timer_(executor) {}
  // A task still waiting goes on, as when its timer goes.
  ~Waiter() { Wake(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits for Wake, the deadline or cancellation of the awaiting task. Returns false when the
  // task was cancelled; the caller re-checks its condition and the deadline otherwise.
  asio::awaitable<bool> Wait(std::optional<Clock::time_point> deadline) {
    if (deadline) {
      timer_.expires_at(*deadline);
      timed_ = true;
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      timed_ = false;
    } else {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](Completion completion) { Hold(std::move(completion)); }, asio::use_awaitable);
    }
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  void Wake() {
    if (completion_) {
      Release();
    } else if (timed_) {
      timer_.cancel();
    }
  }

 private:
  using Completion = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  // The waits held in one execution context. A held completion owns its task, and the task
  // most often owns the waiter, so when the context shuts down they are dropped here, as its
  // timers drop theirs.
  class Held : public asio::execution_context::service {
   public:
    using key_type = Held;
    explicit Held(asio::execution_context& context) : service(context) {}

    void Add(Waiter& w) {
      w.next_ = first_;
      w.prev_ = nullptr;
      if (first_ != nullptr) first_->prev_ = &w;
      first_ = &w;
    }
    void Remove(Waiter& w) {
      (w.prev_ != nullptr ? w.prev_->next_ : first_) = w.next_;
      if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
      w.prev_ = w.next_ = nullptr;
    }

   private:
    void shutdown() override {
      while (first_ != nullptr) {
        Waiter& w = *first_;
        Remove(w);
        // Dropping it may end the task and with it the waiter: nothing of `w` after this.
        std::optional<Completion> dropped = std::move(w.completion_);
        w.completion_.reset();
      }
    }

    Waiter* first_ = nullptr;
  };

  // Cancellation of the awaiting task ends the wait as Wake does.
  struct OnCancel {
    Waiter* waiter;
    void operator()(asio::cancellation_type) const { waiter->Wake(); }
  };

  void Hold(Completion completion) {
    if (held_ == nullptr)
      held_ = &asio::use_service<Held>(asio::query(timer_.get_executor(), asio::execution::context));
    if (auto slot = asio::get_associated_cancellation_slot(completion); slot.is_connected())
      slot.emplace<OnCancel>(this);
    completion_.emplace(std::move(completion));
    held_->Add(*this);
  }

  // Posts the held completion: the task goes on from the scheduler, never inside the caller.
  void Release() {
    held_->Remove(*this);
    Completion completion = std::move(*completion_);
    completion_.reset();
    asio::post(std::move(completion));
  }

  asio::steady_timer timer_;
  bool timed_ = false;  // a wait on the timer is in progress
  std::optional<Completion> completion_;
  Held* held_ = nullptr;
  Waiter* prev_ = nullptr;  // among the held waits of the context
  Waiter* next_ = nullptr;
};

// A deadline as the adapters keep it: unset, or an instant; Passed says whether it is over.
struct Deadline {
  std::optional<Clock::time_point> at;
  bool Passed() const { return at && Clock::now() >= *at; }
};

}  // namespace netstack
