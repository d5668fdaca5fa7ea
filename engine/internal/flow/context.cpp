#include "flow/context.h"

#include <map>

namespace trelk::flow {
namespace detail {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const asio::any_io_executor& executor() const { return executor_; }
  // Once the deadline has passed the context has ended, even before its timer's turn comes: an
  // I/O deadline at the same instant may break an operation off first, and that operation must
  // already see why.
  std::optional<Error> err() const {
    if (!err_ && deadline_ && *deadline_ <= Now()) return DeadlineExceededError();
    return err_;
  }
  const std::optional<TimePoint>& deadline() const { return deadline_; }

  void End(const Error& err) {
    if (err_) return;
    err_ = deadline_ && *deadline_ <= Now() ? DeadlineExceededError() : err;
    if (timer_) timer_->Cancel();
    // A watch may drop the last handle of this context; stay alive until every watch has run.
    const std::shared_ptr<ContextState> self = shared_from_this();
    // One at a time: a running watch may stop watches that have not run yet.
    while (!watches_.empty()) {
      std::function<void()> fn = std::move(watches_.begin()->second);
      watches_.erase(watches_.begin());
      fn();
    }
    parent_watch_ = Watch();
  }

  // Registers fn; returns 0 when the context has ended and fn has run at once.
  std::uint64_t Add(std::function<void()> fn) {
    if (err_) {
      fn();
      return 0;
    }
    const std::uint64_t id = ++next_id_;
    watches_.emplace(id, std::move(fn));
    return id;
  }

  bool Remove(std::uint64_t id) { return watches_.erase(id) == 1; }

  void SetDeadline(TimePoint deadline) {
    if (deadline_ && *deadline_ <= deadline) return;
    deadline_ = deadline;
    if (deadline <= Now()) {
      End(DeadlineExceededError());
      return;
    }
    if (!timer_) timer_.emplace(executor_);
    timer_->Wait(deadline, [weak = weak_from_this()] {
      if (const std::shared_ptr<ContextState> state = weak.lock()) state->End(DeadlineExceededError());
    });
  }

  void Inherit(ContextState& parent) {
    deadline_ = parent.deadline_;
    if (parent.err_) {
      err_ = parent.err_;
      return;
    }
    const std::uint64_t id = parent.Add([weak = weak_from_this(), &parent] {
      if (const std::shared_ptr<ContextState> state = weak.lock()) state->End(*parent.err_);
    });
    if (id != 0) parent_watch_ = Watch(parent.weak_from_this(), id);
  }

 private:
  asio::any_io_executor executor_;
  std::optional<Error> err_;
  std::optional<TimePoint> deadline_;
  std::optional<DeadlineTimer> timer_;
  std::map<std::uint64_t, std::function<void()>> watches_;
  std::uint64_t next_id_ = 0;
  Watch parent_watch_;  // unregisters from the parent when this context goes away
};

}  // namespace detail

Watch::Watch(Watch&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) { other.id_ = 0; }

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool Watch::Stop() {
  if (id_ == 0) return false;
  const std::uint64_t id = id_;
  id_ = 0;
  const std::shared_ptr<detail::ContextState> state = state_.lock();
  state_.reset();
  return state && state->Remove(id);
}

Context Context::Background(asio::any_io_executor executor) {
  return Context(std::make_shared<detail::ContextState>(std::move(executor)));
}

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>(parent.state_->executor());
  state->Inherit(*parent.state_);
  return Context(std::move(state));
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  Context child = WithCancel(parent);
  if (!child.Done()) child.state_->SetDeadline(deadline);
  return child;
}

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  // A timeout too long for the clock ends at the clock's last instant rather than overflowing
  // into the past.
  const TimePoint now = Now();
  const TimePoint deadline = timeout > TimePoint::max() - now ? TimePoint::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

void Context::Cancel() const { state_->End(CancelledError()); }
bool Context::Done() const { return state_->err().has_value(); }
std::optional<Error> Context::Err() const { return state_->err(); }
std::optional<TimePoint> Context::Deadline() const { return state_->deadline(); }
const asio::any_io_executor& Context::Executor() const { return state_->executor(); }

Watch Context::AfterEnd(std::function<void()> fn) const {
  const std::uint64_t id = state_->Add(std::move(fn));
  if (id == 0) return Watch();
  return Watch(state_, id);
}

ContextCancellation::ContextCancellation(const Context& ctx)
    : watch_(ctx.AfterEnd([this] { signal_.emit(asio::cancellation_type::terminal); })) {}

}  // namespace trelk::flow
