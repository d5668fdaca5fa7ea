/*
 * Holds a UDP flow's received datagrams between the stack, which adds them with Enqueue, and a
 * task that takes them out with Read; Write passes straight to the stack. A new deadline, a close
 * or a first datagram wakes a waiting Read, which then checks its conditions afresh. Close and
 * Detach both cut the link to the stack, after which Write fails.
 */
#include "netstack/stack/udp_endpoint.h"

#include <cstring>

#include "netstack/stack/error.h"
#include "netstack/stack/stack.h"

namespace netstack {

UdpEndpoint::UdpEndpoint(Stack& stack, const FlowId& id)
    : stack_(&stack), id_(id), reader_(stack.Executor()) {}

UdpEndpoint::~UdpEndpoint() = default;

bool UdpEndpoint::Enqueue(std::span<const uint8_t> d) {
  if (closed_) return false;
  if (held_ + d.size() > receive_limit_ || d.size() > 0xffff) return false;
  // Waiting until at least half the bytes are consumed means an erase moves no more bytes than it
  // drops.
  if (head_ > 0 && head_ * 2 >= queue_.size()) {
    // Move the live records to the front instead of growing without end.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(head_));
    head_ = 0;
  }
  // Read waits only after finding the queue empty, so only the first record needs a Wake.
  const bool was_empty = head_ == queue_.size();
  held_ += d.size();
  queue_.push_back(static_cast<uint8_t>(d.size() >> 8));
  queue_.push_back(static_cast<uint8_t>(d.size()));
  queue_.insert(queue_.end(), d.begin(), d.end());
  if (was_empty) reader_.Wake();
  return true;
}

asio::awaitable<std::expected<size_t, std::error_code>> UdpEndpoint::Read(std::span<uint8_t> out) {
  for (;;) {
    // Queued data comes before the closed and deadline checks, so datagrams left at a Detach can
    // still be read.
    if (head_ < queue_.size()) {
      const size_t len = static_cast<size_t>(queue_[head_]) << 8 | queue_[head_ + 1];
      const size_t n = len < out.size() ? len : out.size();
      if (n > 0) std::memcpy(out.data(), &queue_[head_ + 2], n);
      // Steps over the whole record even when `out` was shorter, so the cut-off rest is never
      // returned as a datagram of its own.
      head_ += 2 + len;
      held_ -= len;
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
      co_return n;
    }
    if (closed_) co_return std::unexpected(make_error_code(Errc::kClosed));
    if (read_deadline_.Passed()) co_return std::unexpected(make_error_code(Errc::kTimeout));
    co_await reader_.Wait(read_deadline_.at);
    if (Waiter::Cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }
}

std::expected<size_t, std::error_code> UdpEndpoint::Write(std::span<const uint8_t> d) {
  if (closed_ || stack_ == nullptr) return std::unexpected(make_error_code(Errc::kClosed));
  if (auto sent = stack_->SendUdp(id_, d); !sent) return std::unexpected(sent.error());
  return d.size();
}

void UdpEndpoint::SetReadDeadline(std::optional<Clock::time_point> at) {
  // A Read already waiting holds the old deadline; the Wake below makes it loop and wait with this
  // one.
  read_deadline_.at = at;
  reader_.Wake();
}

void UdpEndpoint::Close() {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  head_ = 0;
  held_ = 0;
  reader_.Wake();
  if (stack_ != nullptr) stack_->RemoveUdp(id_, this);
  stack_ = nullptr;
}

void UdpEndpoint::Refuse() {
  // This has to come before Close, which clears stack_.
  if (stack_ != nullptr && !closed_) stack_->RefuseUdp(id_);
  Close();
}

void UdpEndpoint::Detach() {
  closed_ = true;
  stack_ = nullptr;
  reader_.Wake();
}

}  // namespace netstack
