// Spreads the engine's TCP flows over its shards by load (see netstack/stack/steering.h): a
// connection request goes to the shard that holds the fewest flows, counting those handed to it
// and not yet taken on, unless its own shard holds about as few. The device's hash alone puts
// two or three of eight streams on one shard in half the cases, which then runs them at half
// speed while other shards idle.
//
// With many flows the hash spreads them well, and the device remembers which queue a flow was
// last written on for at most 4096 flows, each until 3 s after its last write: a flow moved while
// that table is full would have every packet passed on. So past kSpreadBelow flows open, or past
// kSpreadBelowRecent requests in the last few seconds, every request stays where it arrived.
//
// Shared by every shard, behind one lock, touched per connection request, per connection made or
// ended and per segment that arrived at the wrong shard; never per packet of a held connection.
#ifndef TRELK_TUNNEL_PLACEMENT_H
#define TRELK_TUNNEL_PLACEMENT_H

#include <array>
#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "netstack/stack/flow_table.h"
#include "netstack/stack/stack.h"
#include "netstack/stack/steering.h"

namespace trelk::tunnel {

class FlowPlacement {
 public:
  // Past this many TCP flows in the engine, requests stay on the shard they arrived at.
  static constexpr std::size_t kSpreadBelow = 1024;
  static constexpr std::size_t kSpreadBelowRecent = 2048;

  explicit FlowPlacement(std::size_t shards);

  // Shard `shard`'s stack and the executor it runs on; every shard's is set before any shard
  // runs. The stacks must outlive the placement's use.
  void Attach(std::size_t shard, asio::any_io_executor executor, netstack::Stack* stack);
  // The steering that shard `shard`'s stack is given.
  netstack::TcpSteering& For(std::size_t shard) { return *steerings_[shard]; }

  // The flows a shard holds or has been handed and not yet taken on.
  std::size_t Load(std::size_t shard) const;
  // The flows that live on another shard than the one the device first sent them to.
  std::size_t Moved() const { return moved_count_.load(std::memory_order_relaxed); }

  // The shard for a new flow that arrived at shard `from`, given every shard's load and the
  // requests of the last few seconds, this one included.
  static std::size_t Choose(std::span<const std::size_t> loads, std::size_t from, std::size_t recent);

 private:
  // What one shard's stack calls.
  class Steering final : public netstack::TcpSteering {
   public:
    Steering(FlowPlacement& placement, std::size_t shard) : placement_(placement), shard_(shard) {}
    bool Place(const netstack::FlowId& id, const netstack::InboundPacket& packet) override;
    void Placed(const netstack::FlowId& id, bool taken) override;
    bool Redirect(const netstack::FlowId& id, const netstack::InboundPacket& packet) override;
    void Opened(const netstack::FlowId& id) override;
    void Closed(const netstack::FlowId& id) override;

   private:
    FlowPlacement& placement_;
    const std::size_t shard_;
  };

  bool Place(std::size_t from, const netstack::FlowId& id, const netstack::InboundPacket& packet);
  void Placed(std::size_t shard, const netstack::FlowId& id, bool taken);
  bool Redirect(std::size_t from, const netstack::FlowId& id, const netstack::InboundPacket& packet);
  void Opened(std::size_t shard);
  void Closed(std::size_t shard, const netstack::FlowId& id);
  // Forgets that `id` was moved, if it was moved to `shard`; under the lock.
  void Unmove(std::size_t shard, const netstack::FlowId& id);
  // Counts a new request among the recent ones and chooses its shard; under the lock.
  std::size_t Choose(std::size_t from);
  // Posts a copy of `packet` to shard `to`'s stack; `reserved`: then tells Placed whether it
  // took the flow on.
  void Pass(std::size_t to, const netstack::FlowId& id, const netstack::InboundPacket& packet, bool reserved);

  struct Target {
    asio::any_io_executor executor;
    netstack::Stack* stack = nullptr;
  };

  std::vector<Target> targets_;
  std::vector<std::unique_ptr<Steering>> steerings_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> held_;     // connections each shard holds
  std::vector<std::size_t> pending_;  // requests handed to each shard, not yet handled
  std::vector<std::size_t> loads_;    // the two summed, for Choose
  // The flows that live on another shard than the one the device first sent them to.
  netstack::FlowTable<std::size_t> moved_;
  std::atomic<std::size_t> moved_count_{0};  // moved_.Size(), read without the lock
  // New requests by second, the last kRecentSeconds of them: longer than the device remembers a
  // flow that ended.
  static constexpr std::size_t kRecentSeconds = 4;
  struct Second {
    std::int64_t at = -1;
    std::size_t requests = 0;
  };
  std::array<Second, kRecentSeconds> recent_{};
};

}  // namespace trelk::tunnel

#endif
