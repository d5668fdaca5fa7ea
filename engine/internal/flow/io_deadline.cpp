#include "flow/io_deadline.h"

namespace trelk::flow {

struct IoDeadline::State : std::enable_shared_from_this<IoDeadline::State> {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  bool Expired() const { return deadline && *deadline <= Now(); }

  // (Re)arms the timer for the pending operation. A deadline already past fires through the timer
  // as well, so the operation has bound its cancellation slot by the time it is cut short.
  void Arm() {
    ++generation;
    timer.Cancel();
    if (!pending || !deadline) return;
    timer.Wait(*deadline, [weak = weak_from_this(), g = generation] {
      const std::shared_ptr<State> self = weak.lock();
      if (!self || self->generation != g || !self->pending) return;
      self->timed_out = true;
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  DeadlineTimer timer;
  asio::cancellation_signal signal;
  std::optional<TimePoint> deadline;
  bool pending = false;
  bool timed_out = false;
  std::uint64_t generation = 0;  // tells a stale timer handler from the current one
};

IoDeadline::IoDeadline(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

IoDeadline::~IoDeadline() { Stop(); }

void IoDeadline::Set(std::optional<TimePoint> deadline) {
  state_->deadline = deadline;
  state_->Arm();
}

bool IoDeadline::Expired() const { return state_->Expired(); }

asio::cancellation_slot IoDeadline::Begin() {
  state_->pending = true;
  state_->timed_out = false;
  state_->Arm();
  return state_->signal.slot();
}

bool IoDeadline::End() {
  state_->pending = false;
  ++state_->generation;
  state_->timer.Cancel();
  return state_->timed_out;
}

void IoDeadline::Stop() {
  ++state_->generation;
  state_->timer.Cancel();
}

}  // namespace trelk::flow
