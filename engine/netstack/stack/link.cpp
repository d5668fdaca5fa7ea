#include "netstack/stack/link.h"

#include <algorithm>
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
      mtu_blocks_(kMaxLinkHeader + packet_bytes_, kKeptBlocks),
      segment_blocks_(0, kKeptSegmentBlocks),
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

ChannelEndpoint::Block* ChannelEndpoint::BlockPool::Take() {
  if (free_ == nullptr) free_ = returned_.exchange(nullptr, std::memory_order_acquire);
  if (free_ == nullptr) {
    made_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<Block*>(::operator new(bytes_));
  }
  return std::exchange(free_, free_->next);
}

void ChannelEndpoint::BlockPool::PutBack(Block* block) {
  block->next = free_;
  free_ = block;
}

void ChannelEndpoint::BlockPool::Return(Block* block) {
  if (made_.load(std::memory_order_relaxed) > kept_) {
    made_.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(block);
    return;
  }
  block->next = returned_.load(std::memory_order_relaxed);
  while (!returned_.compare_exchange_weak(block->next, block, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

void ChannelEndpoint::BlockPool::Shed() {
  // A block a writer returns meanwhile stays in the returned list for reuse.
  for (Block* list :
       {std::exchange(free_, nullptr), returned_.exchange(nullptr, std::memory_order_acquire)}) {
    while (list != nullptr) {
      ::operator delete(std::exchange(list, list->next));
      made_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

void ChannelEndpoint::SetSegmentation(size_t max_packet) {
  max_packet_ = max_packet;
  segment_blocks_.SetBytes(kMaxLinkHeader + max_packet);
}

ChannelEndpoint::BlockKind ChannelEndpoint::KindFor(size_t size) const {
  if (size <= kSlotBytes) return BlockKind::kNone;
  if (size <= packet_bytes_) return BlockKind::kMtu;
  return size > max_packet_ / 2 ? BlockKind::kSegment : BlockKind::kOwn;
}

size_t ChannelEndpoint::SegmentCharge(const Slot& slot) const {
  if (slot.kind == BlockKind::kSegment) return segment_blocks_.Bytes();
  return slot.kind == BlockKind::kOwn ? slot.size : 0;
}

ChannelEndpoint::BlockPool* ChannelEndpoint::PoolOf(BlockKind kind) {
  if (kind == BlockKind::kMtu) return &mtu_blocks_;
  if (kind == BlockKind::kSegment) return &segment_blocks_;
  return nullptr;
}

void ChannelEndpoint::PutBackBlock(Slot& slot) {
  Block* block = std::exchange(slot.block, nullptr);
  if (BlockPool* pool = PoolOf(std::exchange(slot.kind, BlockKind::kNone))) {
    pool->PutBack(block);
  } else {
    ::operator delete(block);
  }
}

std::span<uint8_t> ChannelEndpoint::Reserve(size_t size) {
  const uint64_t tail = committed_.load(std::memory_order_relaxed);
  if (Closed() || (size > packet_bytes_ && size > max_packet_) ||
      tail - popped_.load(std::memory_order_acquire) == slots_.size())
    return {};
  Slot& slot = slots_[tail % slots_.size()];
  const BlockKind kind = KindFor(size);
  // A block left by a reservation that was never committed is reused or put back.
  if (slot.block != nullptr && (slot.kind != kind || kind == BlockKind::kOwn)) PutBackBlock(slot);
  if (kind == BlockKind::kNone) {
    slot.data = slot.bytes;
  } else if (kind == BlockKind::kOwn) {
    slot.block = static_cast<Block*>(::operator new(link_header_ + size));
  } else if (slot.block == nullptr) {
    slot.block = PoolOf(kind)->Take();
  }
  slot.kind = kind;
  if (kind != BlockKind::kNone) slot.data = reinterpret_cast<uint8_t*>(slot.block);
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
  return Queued() >= handoff_ ||
         (handoff_segment_bytes_ != 0 &&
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
  Block* block = std::exchange(slot.block, nullptr);
  if (BlockPool* pool = PoolOf(std::exchange(slot.kind, BlockKind::kNone))) {
    pool->Return(block);
  } else {
    ::operator delete(block);
  }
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
