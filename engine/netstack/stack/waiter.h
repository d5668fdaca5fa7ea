// One task's wait for a change, with an optional deadline. A wait without one (most of them)
// keeps the task's completion until Wake queues it: no timer and no timer queue on the way, and
// the tasks woken meanwhile go on in one run from the context instead of one posted handler
// each. A wait with a deadline waits on a timer that Wake cancels.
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
  ~Waiter() {
    if (completion_) {
      waits_->Leave(*this);
      asio::post(TakeCompletion());
    }
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits for Wake, the deadline or cancellation of the awaiting task; the caller then re-checks
  // its condition, the deadline and Cancelled. No coroutine of its own without a deadline.
  asio::awaitable<void> Wait(std::optional<Clock::time_point> deadline) {
    if (deadline) return WaitUntil(*deadline);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](Completion completion) { Hold(std::move(completion)); }, asio::use_awaitable);
  }

  // Whether the task whose cancellation state this is was cancelled:
  //   if (Waiter::Cancelled(co_await asio::this_coro::cancellation_state)) ...
  static bool Cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  }

  // Ends the wait in progress, if any; the task goes on from the context, never inside the
  // caller.
  void Wake() {
    if (completion_) {
      if (!woken_) waits_->Queue(*this);
    } else if (timed_) {
      timer_.cancel();
    }
  }

 private:
  using Completion = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  // The waits held in one execution context: every one in a list, those woken also in a queue
  // that one posted run empties. A held completion owns its task, and the task most often owns
  // the waiter, so when the context shuts down they are dropped here, as its timers drop theirs.
  class Waits : public asio::execution_context::service {
   public:
    using key_type = Waits;
    explicit Waits(asio::execution_context& context) : service(context) {}

    void Add(Waiter& w, const asio::any_io_executor& executor) {
      if (!executor_) executor_ = executor;
      w.next_ = first_;
      w.prev_ = nullptr;
      if (first_ != nullptr) first_->prev_ = &w;
      first_ = &w;
    }

    void Queue(Waiter& w) {
      w.woken_ = true;
      w.queued_next_ = nullptr;
      (last_queued_ != nullptr ? last_queued_->queued_next_ : first_queued_) = &w;
      last_queued_ = &w;
      if (!posted_) Post();
    }

    // Takes `w` out of the list and the queue.
    void Leave(Waiter& w) {
      (w.prev_ != nullptr ? w.prev_->next_ : first_) = w.next_;
      if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
      w.prev_ = w.next_ = nullptr;
      if (!w.woken_) return;
      w.woken_ = false;
      Waiter* before = nullptr;
      for (Waiter* q = first_queued_; q != &w; q = q->queued_next_) before = q;
      (before != nullptr ? before->queued_next_ : first_queued_) = w.queued_next_;
      if (last_queued_ == &w) last_queued_ = before;
    }

   private:
    void Post() {
      posted_ = true;
      asio::post(executor_, [this] { Run(); });
    }

    // Resumes the tasks woken up to now; those woken meanwhile wait for the next run, as do those
    // left when a task throws out of it.
    void Run() {
      posted_ = false;
      struct Rest {
        Waits& waits;
        ~Rest() {
          if (waits.first_queued_ != nullptr && !waits.posted_) waits.Post();
        }
      } rest{*this};
      Waiter* const last = last_queued_;
      while (Waiter* w = first_queued_) {
        const bool was_last = w == last;
        Leave(*w);
        // The task may end and take the waiter with it: nothing of `w` after this.
        w->TakeCompletion()();
        if (was_last) break;
      }
    }

    void shutdown() override {
      first_queued_ = last_queued_ = nullptr;
      while (first_ != nullptr) {
        Waiter& w = *first_;
        w.woken_ = false;
        Leave(w);
        // Dropping it may end the task and with it the waiter: nothing of `w` after this.
        std::optional<Completion> dropped = std::move(w.completion_);
        w.completion_.reset();
      }
    }

    asio::any_io_executor executor_;
    Waiter* first_ = nullptr;
    Waiter* first_queued_ = nullptr;
    Waiter* last_queued_ = nullptr;
    bool posted_ = false;  // a run is on its way
  };

  // Cancellation of the awaiting task ends the wait as Wake does.
  struct OnCancel {
    Waiter* waiter;
    void operator()(asio::cancellation_type) const { waiter->Wake(); }
  };

  asio::awaitable<void> WaitUntil(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    timed_ = true;
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timed_ = false;
  }

  void Hold(Completion completion) {
    if (waits_ == nullptr)
      waits_ = &asio::use_service<Waits>(asio::query(timer_.get_executor(), asio::execution::context));
    if (auto slot = asio::get_associated_cancellation_slot(completion); slot.is_connected())
      slot.emplace<OnCancel>(this);
    completion_.emplace(std::move(completion));
    waits_->Add(*this, timer_.get_executor());
  }

  Completion TakeCompletion() {
    Completion completion = std::move(*completion_);
    completion_.reset();
    return completion;
  }

  asio::steady_timer timer_;
  bool timed_ = false;  // a wait on the timer is in progress
  std::optional<Completion> completion_;
  Waits* waits_ = nullptr;
  bool woken_ = false;      // queued to go on
  Waiter* prev_ = nullptr;  // among the waits of the context
  Waiter* next_ = nullptr;
  Waiter* queued_next_ = nullptr;
};

// A deadline as the adapters keep it: unset, or an instant; Passed says whether it is over.
struct Deadline {
  std::optional<Clock::time_point> at;
  bool Passed() const { return at && Clock::now() >= *at; }
};

}  // namespace netstack
