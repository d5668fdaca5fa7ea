// The link between the stack and the outside: inbound packets are handed to the attached
// dispatcher as they come, outbound packets wait in a queue of fixed length that a writer
// drains. Queue slots keep their memory, so steady traffic allocates nothing.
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
  ChannelEndpoint(asio::any_io_executor executor, size_t queue_size, uint32_t mtu);
  virtual ~ChannelEndpoint() = default;

  uint32_t Mtu() const { return mtu_; }

  // A link that runs tasks of its own starts them here; the stack attaches on creating the NIC
  // and detaches (nullptr) when it closes.
  virtual void Attach(NetworkDispatcher* dispatcher) { dispatcher_ = dispatcher; }
  bool IsAttached() const { return dispatcher_ != nullptr; }

  // Hands an inbound packet to the dispatcher; dropped while nothing is attached.
  void InjectInbound(int version, std::span<const uint8_t> packet) {
    if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(version, packet);
  }

  // Outbound, for the stack: room for one packet of `size` bytes at the queue's tail, or an
  // empty span when the queue is full or closed. Commit makes it visible to the writer and
  // returns the packet's ticket.
  std::span<uint8_t> Reserve(size_t size);
  uint64_t Commit();
  // The bytes of the packet with `ticket` while it still waits behind the oldest one (which the
  // writer may be writing); empty once it is the oldest, written or dropped. The stack may
  // rewrite them in place.
  std::span<uint8_t> Waiting(uint64_t ticket);

  // Outbound, for the writer: the oldest packet, then Pop it. Empty when the queue is empty.
  std::span<const uint8_t> Front() const;
  void Pop();
  size_t Queued() const { return count_; }
  size_t Capacity() const { return slots_.size(); }

  // Waits until a packet is queued; false once the queue is closed (what is left is dropped).
  asio::awaitable<bool> WaitOutbound();

  // Ends the writer's wait for good; later packets are refused.
  void Close();
  bool Closed() const { return closed_; }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t size = 0;
  };

  uint32_t mtu_;
  NetworkDispatcher* dispatcher_ = nullptr;
  std::vector<Slot> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t popped_ = 0;  // packets taken off the queue so far: the oldest one's ticket
  bool closed_ = false;
  bool reserved_ = false;
  asio::steady_timer wake_;
};

}  // namespace netstack
