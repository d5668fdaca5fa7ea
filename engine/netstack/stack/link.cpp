#include "netstack/stack/link.h"

#include <algorithm>
#include <utility>

namespace netstack {

ChannelEndpoint::ChannelEndpoint(asio::any_io_executor executor, size_t queue_size, uint32_t mtu)
    : mtu_(mtu), slots_(queue_size), wake_(executor) {}

std::span<uint8_t> ChannelEndpoint::Reserve(size_t size) {
  if (closed_ || size > std::max<size_t>(mtu_, kSlotBytes) || Queued() == slots_.size()) return {};
  Slot& slot = slots_[committed_ % slots_.size()];
  // A block left by a reservation that was never committed is reused or given back.
  if (size <= kSlotBytes) {
    if (slot.block.bytes) free_blocks_.push_back(std::move(slot.block));
    slot.data = slot.bytes;
  } else {
    if (!slot.block.bytes) {
      if (free_blocks_.empty()) {
        slot.block.bytes = std::make_unique_for_overwrite<uint8_t[]>(mtu_);
        ++blocks_;
      } else {
        slot.block = std::move(free_blocks_.back());
        free_blocks_.pop_back();
      }
    }
    slot.data = slot.block.bytes.get();
  }
  slot.size = static_cast<uint32_t>(size);
  reserved_ = true;
  return {slot.data, size};
}

uint64_t ChannelEndpoint::Commit() {
  if (!reserved_) return 0;
  reserved_ = false;
  if (++committed_ - popped_ == 1) wake_.cancel();
  return committed_ - 1;
}

std::span<uint8_t> ChannelEndpoint::Waiting(uint64_t ticket) {
  if (ticket < popped_ || ticket >= committed_) return {};
  Slot& slot = slots_[ticket % slots_.size()];
  if (slot.taken) return {};
  return {slot.data, slot.size};
}

std::span<const uint8_t> ChannelEndpoint::Front() {
  if (Queued() == 0) return {};
  Slot& slot = slots_[popped_ % slots_.size()];
  slot.taken = true;
  return {slot.data, slot.size};
}

void ChannelEndpoint::Pop() {
  if (Queued() == 0) return;
  Slot& slot = slots_[popped_ % slots_.size()];
  if (slot.block.bytes) free_blocks_.push_back(std::move(slot.block));
  slot.taken = false;
  ++popped_;
}

asio::awaitable<bool> ChannelEndpoint::WaitOutbound() {
  while (Queued() == 0 && !closed_) {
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
