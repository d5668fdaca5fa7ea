#include "netstack/stack/link.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <new>
#include <utility>

namespace netstack {
namespace {

// How long the writer thread looks for its next turn before it sleeps: about one round trip of
// a busy local link.
constexpr auto kSpin = std::chrono::microseconds(20);

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ChannelEndpoint::ChannelEndpoint(asio::any_io_executor executor, size_t queue_size, uint32_t mtu)
    : mtu_(mtu),
      packet_bytes_(std::max<size_t>({mtu, kSlotBytes, sizeof(Block)})),
      slots_(queue_size),
      mtu_keep_(kKeptBlocks * (kMaxLinkHeader + packet_bytes_)),
      mtu_blocks_(kMaxLinkHeader + packet_bytes_, mtu_keep_),
      wake_(executor),
      room_(executor) {}

ChannelEndpoint::~ChannelEndpoint() {
  for (Slot& slot : slots_) ::operator delete(slot.block);
}

ChannelEndpoint::BlockPool::~BlockPool() {
  for (Block* list : {free_, returned_.load()}) {
    while (list != nullptr) ::operator delete(std::exchange(list, list->next));
  }
}

bool ChannelEndpoint::BlockPool::Collect() {
  if (free_ == nullptr) free_ = returned_.exchange(nullptr, std::memory_order_acquire);
  return free_ != nullptr;
}

ChannelEndpoint::Block* ChannelEndpoint::BlockPool::TakeWaiting() {
  if (!Collect()) return nullptr;
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  keep_.waiting.fetch_sub(bytes_, std::memory_order_relaxed);
  return std::exchange(free_, free_->next);
}

ChannelEndpoint::Block* ChannelEndpoint::BlockPool::Make() {
  made_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<Block*>(::operator new(bytes_));
}

void ChannelEndpoint::BlockPool::Free(Block* block) {
  made_.fetch_sub(1, std::memory_order_relaxed);
  ::operator delete(block);
}

void ChannelEndpoint::BlockPool::PutBack(Block* block) {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  keep_.waiting.fetch_add(bytes_, std::memory_order_relaxed);
  block->next = free_;
  free_ = block;
}

void ChannelEndpoint::BlockPool::Return(Block* block) {
  // The writers take turns, so only the stack's takes race with this look: what is kept may be
  // passed by a block at most.
  if (keep_.waiting.load(std::memory_order_relaxed) + bytes_ > keep_.limit) {
    Free(block);
    return;
  }
  waiting_.fetch_add(1, std::memory_order_relaxed);
  keep_.waiting.fetch_add(bytes_, std::memory_order_relaxed);
  block->next = returned_.load(std::memory_order_relaxed);
  while (!returned_.compare_exchange_weak(block->next, block, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

bool ChannelEndpoint::BlockPool::FreeWaiting() {
  Block* block = TakeWaiting();
  if (block != nullptr) Free(block);
  return block != nullptr;
}

void ChannelEndpoint::BlockPool::Shed() {
  while (FreeWaiting()) {
  }
}

void ChannelEndpoint::SetSegmentation(size_t max_packet) {
  max_packet_ = max_packet;
  segment_keep_.limit = kKeptSegmentBlocks * (kMaxLinkHeader + max_packet);
  segment_blocks_.clear();
  for (size_t bytes = max_packet; bytes > packet_bytes_; bytes /= 2)
    segment_blocks_.emplace_back(kMaxLinkHeader + bytes, segment_keep_);
}

size_t ChannelEndpoint::SegmentBlocks() const {
  size_t made = 0;
  for (const BlockPool& pool : segment_blocks_) made += pool.Made();
  return made;
}

size_t ChannelEndpoint::BlockBytes() const {
  size_t bytes = mtu_blocks_.Made() * mtu_blocks_.Bytes();
  for (const BlockPool& pool : segment_blocks_) bytes += pool.Made() * pool.Bytes();
  return bytes;
}

void ChannelEndpoint::ShedBlocks() {
  mtu_blocks_.Shed();
  for (BlockPool& pool : segment_blocks_) pool.Shed();
}

ChannelEndpoint::BlockPool* ChannelEndpoint::PoolFor(size_t size) {
  if (size <= kSlotBytes) return nullptr;
  if (size <= packet_bytes_) return &mtu_blocks_;
  // Class c holds the sizes past max_packet_ >> (c + 1) up to max_packet_ >> c.
  const size_t size_class = static_cast<size_t>(std::bit_width(max_packet_ / size)) - 1;
  return &segment_blocks_[std::min(size_class, segment_blocks_.size() - 1)];
}

ChannelEndpoint::Block* ChannelEndpoint::TakeBlock(BlockPool& pool) {
  const uint64_t now = committed_.load(std::memory_order_relaxed);
  pool.used = now;
  if (Block* block = pool.TakeWaiting()) return block;
  // A class that grows past what could be kept of it with the other classes' waiting blocks takes
  // the place of those that no packet of the last queue-full used: a change of segment sizes does
  // not leave what is kept with sizes no longer sent, while classes in use keep theirs.
  if (&pool != &mtu_blocks_) {
    const auto crowded = [&] {
      // A writer returning a block meanwhile may show in one count before the other.
      const size_t all = segment_keep_.waiting.load(std::memory_order_relaxed);
      const size_t own = pool.Waiting() * pool.Bytes();
      return (all > own ? all - own : 0) + (pool.Made() + 1) * pool.Bytes() > segment_keep_.limit;
    };
    for (BlockPool& other : segment_blocks_) {
      if (now - other.used < slots_.size()) continue;
      while (crowded() && other.FreeWaiting()) {
      }
    }
  }
  ++allocated_;
  return pool.Make();
}

size_t ChannelEndpoint::SegmentCharge(const Slot& slot) const {
  return slot.pool != nullptr && slot.pool != &mtu_blocks_ ? slot.pool->Bytes() : 0;
}

void ChannelEndpoint::PutBackBlock(Slot& slot) {
  std::exchange(slot.pool, nullptr)->PutBack(std::exchange(slot.block, nullptr));
}

std::span<uint8_t> ChannelEndpoint::Reserve(size_t size) {
  const uint64_t tail = committed_.load(std::memory_order_relaxed);
  if (Closed() || (size > packet_bytes_ && size > max_packet_) ||
      tail - popped_.load(std::memory_order_acquire) == slots_.size())
    return {};
  Slot& slot = slots_[tail % slots_.size()];
  BlockPool* const pool = PoolFor(size);
  // A block left by a reservation that was never committed is reused or put back.
  if (slot.block != nullptr && slot.pool != pool) PutBackBlock(slot);
  if (pool == nullptr) {
    slot.data = slot.bytes;
  } else {
    if (slot.block == nullptr) slot.block = TakeBlock(*pool);
    slot.data = reinterpret_cast<uint8_t*>(slot.block);
  }
  slot.pool = pool;
  slot.size = static_cast<uint32_t>(link_header_ + size);
  reserved_ = true;
  return {slot.data + link_header_, size};
}

uint64_t ChannelEndpoint::Commit(uint16_t segment_size) {
  if (!reserved_) return 0;
  reserved_ = false;
  const uint64_t ticket = committed_.load(std::memory_order_relaxed);
  Slot& slot = slots_[ticket % slots_.size()];
  if (link_header_ != 0) {
    WriteLinkHeader({slot.data, link_header_}, {slot.data + link_header_, slot.size - link_header_},
                    segment_size);
  }
  if (const size_t charge = SegmentCharge(slot); charge != 0)
    segment_bytes_.fetch_add(charge, std::memory_order_relaxed);
  slot.state.store(kQueued, std::memory_order_relaxed);
  committed_.store(ticket + 1, std::memory_order_seq_cst);
  // A writer holding the turn looks again before it gives the turn back (GiveTurn), so only a
  // queue nobody is draining needs a wake-up.
  const Writer turn = turn_.load(std::memory_order_seq_cst);
  if (turn != Writer::kThread && Backlogged()) {
    Handoff();
  } else if (turn == Writer::kNone) {
    Wake();
  }
  return ticket;
}

bool ChannelEndpoint::Backlogged() const {
  if (handoff_ == 0) return false;
  return Queued() >= handoff_ || (handoff_segment_bytes_ != 0 &&
                                  segment_bytes_.load(std::memory_order_relaxed) >= handoff_segment_bytes_);
}

void ChannelEndpoint::Wake() {
  if (!task_waits_) return;
  task_waits_ = false;
  wake_.cancel();
}

ChannelEndpoint::Slot* ChannelEndpoint::ClaimWaiting(uint64_t ticket) {
  if (ticket < popped_.load(std::memory_order_acquire) ||
      ticket >= committed_.load(std::memory_order_relaxed))
    return nullptr;
  // Only a writer moves a queued slot on, so a failed claim means a writer has it.
  Slot& slot = slots_[ticket % slots_.size()];
  uint8_t expected = kQueued;
  if (!slot.state.compare_exchange_strong(expected, kEditing, std::memory_order_acquire)) return nullptr;
  return &slot;
}

std::span<const uint8_t> ChannelEndpoint::Front() {
  const uint64_t head = popped_.load(std::memory_order_relaxed);
  if (head == committed_.load(std::memory_order_acquire)) return {};
  Slot& slot = slots_[head % slots_.size()];
  for (uint8_t expected = kQueued;
       !slot.state.compare_exchange_weak(expected, kTaken, std::memory_order_acquire); expected = kQueued) {
    if (expected == kTaken) break;  // taken by an earlier Front, of either writer
    Relax();                        // the stack is rewriting it, for a moment only
  }
  return {slot.data, slot.size};
}

void ChannelEndpoint::Pop() {
  const uint64_t head = popped_.load(std::memory_order_relaxed);
  if (head == committed_.load(std::memory_order_acquire)) return;
  Slot& slot = slots_[head % slots_.size()];
  if (const size_t charge = SegmentCharge(slot); charge != 0)
    segment_bytes_.fetch_sub(charge, std::memory_order_relaxed);
  if (BlockPool* pool = std::exchange(slot.pool, nullptr)) pool->Return(std::exchange(slot.block, nullptr));
  slot.state.store(kFree, std::memory_order_relaxed);
  popped_.store(head + 1, std::memory_order_seq_cst);
  // The timer is the stack thread's, so it is cancelled there, by either writer.
  if (room_waits_.load(std::memory_order_seq_cst) && Relieved() && room_waits_.exchange(false)) {
    asio::post(room_.get_executor(), [this] { RoomMade(); });
  }
}

void ChannelEndpoint::RoomMade() {
  room_.cancel();
  if (std::exchange(relieved_pending_, false) && relieved_) relieved_();
}

void ChannelEndpoint::WhenRelieved() {
  relieved_pending_ = true;
  room_waits_.store(true, std::memory_order_seq_cst);
  // Brought down meanwhile: a writer may have looked before the flag was up.
  if (Relieved() && room_waits_.exchange(false)) asio::post(room_.get_executor(), [this] { RoomMade(); });
}

asio::awaitable<void> ChannelEndpoint::WaitForRoom() {
  while (!Closed() && Crowded()) {
    room_.expires_at(asio::steady_timer::time_point::max());
    room_waits_.store(true, std::memory_order_seq_cst);
    // Brought down meanwhile: a writer may have looked before the flag was up.
    if (Relieved()) {
      room_waits_.store(false);
      if (relieved_pending_) asio::post(room_.get_executor(), [this] { RoomMade(); });
      co_return;
    }
    std::error_code ec;
    co_await room_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool ChannelEndpoint::TakeTurn(Writer writer) {
  Writer none = Writer::kNone;
  return turn_.compare_exchange_strong(none, writer, std::memory_order_seq_cst);
}

bool ChannelEndpoint::GiveTurn(Writer writer) {
  turn_.store(Writer::kNone, std::memory_order_seq_cst);
  if (Closed() || committed_.load(std::memory_order_seq_cst) == popped_.load(std::memory_order_relaxed))
    return false;
  // A backlog left by the task goes to the thread, which may be waiting for the turn.
  if (writer == Writer::kTask && Backlogged()) {
    Handoff();
    return false;
  }
  return TakeTurn(writer);
}

asio::awaitable<bool> ChannelEndpoint::WaitOutbound() {
  while (!Closed() && (Queued() == 0 || turn_.load(std::memory_order_seq_cst) != Writer::kNone)) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    task_waits_ = true;
    std::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    task_waits_ = false;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return !Closed();
}

void ChannelEndpoint::Handoff() {
  handed_off_.store(true, std::memory_order_seq_cst);
  if (!thread_sleeps_.load(std::memory_order_seq_cst)) return;
  doorbell_.fetch_add(1, std::memory_order_release);
  doorbell_.notify_one();
}

bool ChannelEndpoint::WaitHandoff() {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned round = 0;; ++round) {
    if (Closed()) return false;
    if (handed_off_.exchange(false, std::memory_order_acq_rel)) return true;
    if ((round & 63) != 63 || std::chrono::steady_clock::now() < until) {
      Relax();
      continue;
    }
    const uint32_t bell = doorbell_.load(std::memory_order_acquire);
    thread_sleeps_.store(true, std::memory_order_seq_cst);
    if (!handed_off_.load(std::memory_order_seq_cst) && !Closed())
      doorbell_.wait(bell, std::memory_order_acquire);
    thread_sleeps_.store(false, std::memory_order_relaxed);
  }
}

void ChannelEndpoint::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  Wake();
  room_.cancel();
  doorbell_.fetch_add(1, std::memory_order_release);
  doorbell_.notify_one();
}

}  // namespace netstack
