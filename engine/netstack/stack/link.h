// The link between the stack and the outside: inbound packets are handed to the attached
// dispatcher as they come, outbound packets wait in a queue of fixed length that a writer
// drains.
//
// Short packets (ACKs) live in their slot; longer ones in blocks of one MTU that go back to a
// free list once written and are reused newest first. So the memory held is what the queue held
// at its fullest, not an MTU per slot, and steady traffic allocates nothing.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace netstack {

// What receives inbound packets: the stack.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // `version` is 4 or 6. The bytes are valid during the call only.
  virtual void DeliverNetworkPacket(int version, std::span<const uint8_t> packet) = 0;
};

class ChannelEndpoint {
 public:
  // Packets up to this size are kept in their slot: pure ACKs with all their options.
  static constexpr size_t kSlotBytes = 128;

  ChannelEndpoint(asio::any_io_executor executor, size_t queue_size, uint32_t mtu);
  virtual ~ChannelEndpoint() = default;
  ChannelEndpoint(const ChannelEndpoint&) = delete;
  ChannelEndpoint& operator=(const ChannelEndpoint&) = delete;

  uint32_t Mtu() const { return mtu_; }

  // A link that runs tasks of its own starts them here; the stack attaches on creating the NIC
  // and detaches (nullptr) when it closes.
  virtual void Attach(NetworkDispatcher* dispatcher) { dispatcher_ = dispatcher; }
  bool IsAttached() const { return dispatcher_ != nullptr; }

  // Hands an inbound packet to the dispatcher; dropped while nothing is attached.
  void InjectInbound(int version, std::span<const uint8_t> packet) {
    if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(version, packet);
  }

  // Outbound, for the stack: room for one packet of `size` bytes (at most the MTU) at the
  // queue's tail, or an empty span when the queue is full or closed. Commit makes it visible to
  // the writer and returns the packet's ticket.
  std::span<uint8_t> Reserve(size_t size);
  uint64_t Commit();
  // The bytes of the packet with `ticket` while the writer has not taken it yet, for the stack to
  // rewrite in place; empty once it is taken, written or dropped.
  std::span<uint8_t> Waiting(uint64_t ticket);

  // Outbound, for the writer: the oldest packet, which is the writer's from then on (Waiting no
  // longer hands it out), then Pop it. Empty when the queue is empty.
  std::span<const uint8_t> Front();
  void Pop();
  size_t Queued() const { return static_cast<size_t>(committed_ - popped_); }
  size_t Capacity() const { return slots_.size(); }
  // The MTU blocks the queue owns, in use or free: its memory beyond the slots.
  size_t Blocks() const { return blocks_; }

  // Waits until a packet is queued; false once the queue is closed (what is left is dropped).
  asio::awaitable<bool> WaitOutbound();

  // Ends the writer's wait for good; later packets are refused.
  void Close();
  bool Closed() const { return closed_; }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
  };

  struct Slot {
    uint32_t size = 0;
    bool taken = false;       // by the writer
    uint8_t* data = nullptr;  // `bytes` or the block's
    Block block;              // empty unless the packet is longer than kSlotBytes
    uint8_t bytes[kSlotBytes];
  };

  uint32_t mtu_;
  NetworkDispatcher* dispatcher_ = nullptr;
  std::vector<Slot> slots_;
  std::vector<Block> free_blocks_;  // newest last
  size_t blocks_ = 0;
  uint64_t committed_ = 0;  // packets committed so far: the next one's ticket
  uint64_t popped_ = 0;     // packets taken off the queue so far: the oldest one's ticket
  bool closed_ = false;
  bool reserved_ = false;
  asio::steady_timer wake_;
};

}  // namespace netstack
