#include "netstack/stack/link.h"

namespace netstack {

ChannelEndpoint::ChannelEndpoint(asio::any_io_executor executor, size_t queue_size, uint32_t mtu)
    : mtu_(mtu), slots_(queue_size), wake_(executor) {}

std::span<uint8_t> ChannelEndpoint::Reserve(size_t size) {
  if (closed_ || count_ == slots_.size()) return {};
  Slot& slot = slots_[(head_ + count_) % slots_.size()];
  if (slot.capacity < size) {
    slot.capacity = size > mtu_ ? size : mtu_;
    slot.data = std::make_unique_for_overwrite<uint8_t[]>(slot.capacity);
  }
  slot.size = size;
  reserved_ = true;
  return {slot.data.get(), size};
}

uint64_t ChannelEndpoint::Commit() {
  if (!reserved_) return 0;
  reserved_ = false;
  if (++count_ == 1) wake_.cancel();
  return popped_ + count_ - 1;
}

std::span<uint8_t> ChannelEndpoint::Waiting(uint64_t ticket) {
  if (ticket <= popped_ || ticket >= popped_ + count_) return {};
  Slot& slot = slots_[(head_ + (ticket - popped_)) % slots_.size()];
  return {slot.data.get(), slot.size};
}

std::span<const uint8_t> ChannelEndpoint::Front() const {
  if (count_ == 0) return {};
  const Slot& slot = slots_[head_];
  return {slot.data.get(), slot.size};
}

void ChannelEndpoint::Pop() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % slots_.size();
  --count_;
  ++popped_;
}

asio::awaitable<bool> ChannelEndpoint::WaitOutbound() {
  while (count_ == 0 && !closed_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return !closed_;
}

void ChannelEndpoint::Close() {
  closed_ = true;
  wake_.cancel();
}

}  // namespace netstack
