// The link between the stack and the outside: inbound packets are handed to the attached
// dispatcher as they come, outbound packets wait in a queue of fixed length that a writer
// drains.
//
// The queue has one producer, the stack on its own thread, and up to two writers that take
// turns: a task on the stack's thread and, for a link that has one, a thread of its own that
// takes over when packets pile up (Handoff). Whoever holds the writer's turn drains the queue;
// the other waits.
//
// Short packets (ACKs) live in their slot; longer ones in blocks of one MTU that go back to the
// stack once written and are reused newest first. A link that splits large TCP segments itself
// (segmentation) takes packets past the MTU too, in blocks of size classes: the largest size, half
// of it, a quarter and so on down to just past one MTU, each segment in the smallest class it fits
// (with many flows most segments are a few MSS; a bulk sender's are the largest). A written block
// waits for reuse while the blocks waiting of its kind fit in what that kind keeps (kKeptBlocks
// MTU blocks; as many bytes of segment blocks as kKeptSegmentBlocks of the largest), and is freed
// past that. So traffic that holds many packets queued allocates nothing per packet, however many
// that is, while a burst that filled the queue does not leave its memory held after it; a segment
// block of one class made while the others' waiting blocks fill what is kept frees one of those
// instead, so a change of segment sizes does not leave the kept memory with sizes no longer sent.
// ShedBlocks frees the kept ones too once the traffic is over.
//
// A link may put a header of its own in front of every packet (SetLinkHeader): the queue keeps
// room for it, the link fills it in as the packet is committed, and the writer writes the two
// as one.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace netstack {

// What receives inbound packets: the stack.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // `version` is 4 or 6. The bytes are valid during the call only.
  virtual void DeliverNetworkPacket(int version, std::span<const uint8_t> packet) = 0;
  // The same for a packet whose TCP or UDP checksum the link vouches for: its sender checked
  // it, or left the field as the pseudo-header sum for a receiver that trusts it. Such a TCP
  // packet may be a segment longer than the MTU.
  virtual void DeliverTrustedPacket(int version, std::span<const uint8_t> packet) {
    DeliverNetworkPacket(version, packet);
  }
};

class ChannelEndpoint {
 public:
  // Packets up to this size are kept in their slot: pure ACKs with all their options.
  static constexpr size_t kSlotBytes = 128;
  // Segmentation packets the queue holds before it counts as crowded: each carries up to 64 KB,
  // so their number alone would let the queue hold far more memory than MTU-sized ones.
  static constexpr size_t kCrowdedSegmentBytes = 2 << 20;
  // The largest header a link may put in front of its packets.
  static constexpr size_t kMaxLinkHeader = 16;
  // Written blocks kept waiting for reuse: MTU blocks, and segment blocks of every class in all as
  // many bytes as this many of the largest. Each shard's link keeps its own: with eight shards, 16
  // of the largest each peaked about 6 MiB higher with 200 flows downloading than 8 each, which
  // moved one, eight, 200 and 1000 downloads as fast.
  static constexpr size_t kKeptBlocks = 64;
  static constexpr size_t kKeptSegmentBlocks = 8;

  ChannelEndpoint(asio::any_io_executor executor, size_t queue_size, uint32_t mtu);
  virtual ~ChannelEndpoint();
  ChannelEndpoint(const ChannelEndpoint&) = delete;
  ChannelEndpoint& operator=(const ChannelEndpoint&) = delete;

  uint32_t Mtu() const { return mtu_; }

  // A link that runs tasks of its own starts them here; the stack attaches on creating the NIC
  // and detaches (nullptr) when it closes.
  virtual void Attach(NetworkDispatcher* dispatcher) { dispatcher_ = dispatcher; }
  bool IsAttached() const { return dispatcher_ != nullptr; }

  // Hands an inbound packet to the dispatcher; dropped while nothing is attached. A trusted
  // packet's transport checksum is not checked again (NetworkDispatcher::DeliverTrustedPacket).
  void InjectInbound(int version, std::span<const uint8_t> packet, bool trusted = false) {
    if (dispatcher_ == nullptr) return;
    if (trusted) {
      dispatcher_->DeliverTrustedPacket(version, packet);
    } else {
      dispatcher_->DeliverNetworkPacket(version, packet);
    }
  }

  // Segmentation: the largest TCP packet the link takes and splits into MTU-sized ones on its
  // way out, each with the segment's headers and `segment_size` bytes of its payload; 0 (the
  // default) when it splits nothing. Set before the link is attached.
  void SetSegmentation(size_t max_packet);
  size_t MaxSegmentationPacket() const { return max_packet_; }

  // Outbound, for the stack: room for one packet of `size` bytes (at most the MTU, or
  // MaxSegmentationPacket) at the queue's tail, or an empty span when the queue is full or
  // closed. Commit makes it visible to the writer and returns the packet's ticket;
  // `segment_size` marks a TCP segment for the link to split.
  std::span<uint8_t> Reserve(size_t size);
  uint64_t Commit(uint16_t segment_size = 0);
  // Lets `edit` rewrite, in place, the bytes of the packet with `ticket` while no writer has
  // taken it yet; false (and `edit` is not called) once it is taken, written or dropped.
  template <class Edit>
  bool EditWaiting(uint64_t ticket, Edit&& edit) {
    Slot* slot = ClaimWaiting(ticket);
    if (slot == nullptr) return false;
    edit(std::span<uint8_t>(slot->data + link_header_, slot->size - link_header_));
    slot->state.store(kQueued, std::memory_order_release);
    return true;
  }

  // Outbound, for the writer holding the turn: the oldest packet (behind its link header, if
  // any), which is the writer's from then on, then Pop it. Empty when the queue is empty.
  std::span<const uint8_t> Front();
  void Pop();
  size_t Queued() const {
    return static_cast<size_t>(committed_.load(std::memory_order_acquire) -
                               popped_.load(std::memory_order_acquire));
  }
  size_t Capacity() const { return slots_.size(); }
  // The blocks the queue holds, in use or free, of one MTU and of the segments' classes, and their
  // bytes: with the segments', its memory beyond the slots.
  size_t Blocks() const { return mtu_blocks_.Made(); }
  size_t SegmentBlocks() const;
  size_t BlockBytes() const;
  // The blocks made so far: steady traffic adds none. On the stack's thread.
  uint64_t BlocksAllocated() const { return allocated_; }
  // The bytes of the written blocks waiting for reuse. Any thread.
  size_t KeptBytes() const {
    return mtu_keep_.waiting.load(std::memory_order_relaxed) +
           segment_keep_.waiting.load(std::memory_order_relaxed);
  }
  // Frees the blocks kept for reuse; those in the queue stay. On the stack's thread.
  void ShedBlocks();

  // The writer's turn. A writer that gets it drains the queue, then gives it back; one that does
  // not waits for its next wake-up.
  enum class Writer : uint8_t { kNone, kTask, kThread };
  bool TakeTurn(Writer writer);
  // Gives the turn back; true when packets came in meanwhile and the turn was taken again.
  bool GiveTurn(Writer writer);

  // The task on the stack's thread: waits until a packet is queued and the thread is not
  // writing; false once the queue is closed (what is left is dropped).
  asio::awaitable<bool> WaitOutbound();
  // The thread: waits until it is handed the queue (a backlog of `handoff` packets, or Handoff);
  // false once the queue is closed. It spins for a moment before it sleeps, since on a busy link
  // the next packets come within microseconds and a sleep and wake-up would cost more.
  bool WaitHandoff();
  // Wakes the thread to drain the queue, for example while the task waits for the device.
  void Handoff();
  // The backlog at which a commit hands the queue to the thread: `packets` queued (0: never, no
  // thread), or `segment_bytes` in queued segments' blocks (0: by number alone), since one
  // segment stands for tens of packets' writing.
  void SetHandoff(size_t packets, size_t segment_bytes = 0) {
    handoff_ = packets;
    handoff_segment_bytes_ = segment_bytes;
  }

  // For what feeds the stack on its thread, whose packets' replies fill the queue: waits while
  // the queue is half full or more, until the writers have brought it down to a quarter, so that
  // reading does not outrun writing. Check Crowded() first: it is cheaper than the wait.
  bool Crowded() const {
    return Queued() >= slots_.size() / 2 ||
           segment_bytes_.load(std::memory_order_relaxed) >= kCrowdedSegmentBytes;
  }
  asio::awaitable<void> WaitForRoom();
  // The same for the stack's senders held back by a crowded queue: after WhenRelieved,
  // `relieved` runs once on the stack's thread when the queue is down to a quarter.
  void SetRelieved(std::function<void()> relieved) { relieved_ = std::move(relieved); }
  void WhenRelieved();

  // Ends the writers' waits for good; later packets are refused. On the stack's thread.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 protected:
  // A header of `bytes` (at most kMaxLinkHeader) in front of every packet, which
  // WriteLinkHeader fills in as the packet is committed. Set before the link is attached.
  void SetLinkHeader(size_t bytes) { link_header_ = bytes; }
  virtual void WriteLinkHeader(std::span<uint8_t> /*header*/, std::span<const uint8_t> /*packet*/,
                               uint16_t /*segment_size*/) {}

 private:
  enum State : uint8_t { kFree, kQueued, kEditing, kTaken };

  // Kept in a block's own first bytes while it waits for reuse.
  struct Block {
    Block* next;
  };

  // The bytes of written blocks that the pools of one kind keep waiting for reuse, and how many
  // they may keep.
  struct Keep {
    explicit Keep(size_t limit) : limit(limit) {}
    size_t limit;
    std::atomic<size_t> waiting{0};
  };

  // Blocks of one size for reuse. The stack takes them and puts back those it never committed;
  // the writers return them once written, and free those past what the pools of their kind keep.
  class BlockPool {
   public:
    BlockPool(size_t bytes, Keep& keep) : bytes_(bytes), keep_(keep) {}
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    size_t Bytes() const { return bytes_; }
    size_t Made() const { return made_.load(std::memory_order_relaxed); }
    size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
    Block* TakeWaiting();  // none when no block waits
    Block* Make();
    void PutBack(Block* block);
    void Return(Block* block);
    bool FreeWaiting();  // frees one waiting block; false when none waits
    void Shed();         // frees the blocks kept for reuse

    uint64_t used = 0;  // the stack's: the ticket of the last packet that took a block

   private:
    bool Collect();  // takes the returned blocks over; false when none waits
    void Free(Block* block);

    const size_t bytes_;
    Keep& keep_;
    Block* free_ = nullptr;                  // the stack's, newest first
    std::atomic<Block*> returned_{nullptr};  // written blocks on their way back to the stack
    std::atomic<size_t> made_{0};            // made and not freed
    std::atomic<size_t> waiting_{0};         // of those, waiting for reuse
  };

  struct Slot {
    std::atomic<uint8_t> state{kFree};
    uint32_t size = 0;
    uint8_t* data = nullptr;  // `bytes` or the block
    Block* block = nullptr;
    BlockPool* pool = nullptr;  // the block's, none for slot bytes
    alignas(8) uint8_t bytes[kMaxLinkHeader + kSlotBytes];
  };

  // Brought down far enough for a crowded queue's reader to go on.
  bool Relieved() const {
    return Queued() <= slots_.size() / 4 &&
           segment_bytes_.load(std::memory_order_relaxed) <= kCrowdedSegmentBytes / 2;
  }
  bool Backlogged() const;  // enough queued to hand to the thread
  void RoomMade();          // on the stack's thread
  Slot* ClaimWaiting(uint64_t ticket);
  BlockPool* PoolFor(size_t size);  // none for slot bytes
  Block* TakeBlock(BlockPool& pool);
  size_t SegmentCharge(const Slot& slot) const;  // what a queued slot counts in segment_bytes_
  void PutBackBlock(Slot& slot);                 // a block left in a slot by a reservation never committed
  void Wake();

  const uint32_t mtu_;
  const size_t packet_bytes_;  // the longest packet an MTU block holds
  size_t link_header_ = 0;
  size_t max_packet_ = 0;
  NetworkDispatcher* dispatcher_ = nullptr;
  std::vector<Slot> slots_;
  size_t handoff_ = 0;
  size_t handoff_segment_bytes_ = 0;
  // The stack's.
  std::atomic<uint64_t> committed_{0};  // packets committed so far: the next one's ticket
  bool reserved_ = false;
  uint64_t allocated_ = 0;
  Keep mtu_keep_;
  Keep segment_keep_{0};
  BlockPool mtu_blocks_;
  std::deque<BlockPool> segment_blocks_;  // the largest class first
  asio::steady_timer wake_;
  bool task_waits_ = false;
  asio::steady_timer room_;
  std::function<void()> relieved_;
  bool relieved_pending_ = false;
  // The writers'.
  std::atomic<uint64_t> popped_{0};  // packets taken off the queue so far: the oldest one's ticket
  // Shared.
  std::atomic<Writer> turn_{Writer::kNone};
  std::atomic<bool> closed_{false};
  std::atomic<size_t> segment_bytes_{0};  // of the queued segments' blocks
  std::atomic<bool> thread_sleeps_{false};
  std::atomic<bool> handed_off_{false};
  std::atomic<bool> room_waits_{false};
  std::atomic<uint32_t> doorbell_{0};
};

}  // namespace netstack
