/*
 * Counts flows per shard and lets a shard's stack hand a new TCP flow to a less loaded one. Place
 * picks the shard under the lock and reserves a pending slot there; if it is another shard, the
 * choice is recorded in moved_ and Pass posts the packet to that shard's executor. Later segments
 * that reach the first shard follow the same entry through Redirect. Placed releases the
 * reservation, Opened and Closed keep the held count, and the entry goes when the flow closes or
 * was not taken.
 */
#include "tunnel/placement.h"

#include <asio/post.hpp>
#include <chrono>
#include <cstdint>

namespace trelk::tunnel {

bool FlowPlacement::Steering::Place(const netstack::FlowId& id, const netstack::InboundPacket& packet) {
  return placement_.Place(shard_, id, packet);
}
void FlowPlacement::Steering::Placed(const netstack::FlowId& id, bool taken) {
  placement_.Placed(shard_, id, taken);
}
bool FlowPlacement::Steering::Redirect(const netstack::FlowId& id, const netstack::InboundPacket& packet) {
  return placement_.Redirect(shard_, id, packet);
}
void FlowPlacement::Steering::Opened(const netstack::FlowId&) { placement_.Opened(shard_); }
void FlowPlacement::Steering::Closed(const netstack::FlowId& id) { placement_.Closed(shard_, id); }

FlowPlacement::FlowPlacement(std::size_t shards)
    : targets_(shards), held_(shards, 0), pending_(shards, 0), loads_(shards, 0) {
  // Each Steering has its own allocation, so references from For stay valid as the vector grows.
  for (std::size_t i = 0; i < shards; ++i) steerings_.push_back(std::make_unique<Steering>(*this, i));
}

void FlowPlacement::Attach(std::size_t shard, asio::any_io_executor executor, netstack::Stack* stack) {
  // Written without the lock, and Pass reads it without one.
  targets_[shard] = {std::move(executor), stack};
}

std::size_t FlowPlacement::Load(std::size_t shard) const {
  std::lock_guard lock(mutex_);
  return held_[shard] + pending_[shard];
}

std::size_t FlowPlacement::Choose(std::span<const std::size_t> loads, std::size_t from, std::size_t recent) {
  if (recent >= kSpreadBelowRecent) return from;
  std::size_t total = 0;
  // Starting at `from` with a strict comparison below means a tie keeps the flow where it arrived.
  std::size_t least = from;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    total += loads[i];
    if (loads[i] < loads[least]) least = i;
  }
  if (total >= kSpreadBelow) return from;
  // A shard with about as few flows as the least busy keeps its own: moving a flow costs a
  // hand-over, and with tens of flows per shard an eighth more makes no difference.
  return loads[from] > loads[least] + loads[least] / 8 ? least : from;
}

std::size_t FlowPlacement::Choose(std::size_t from) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  // The slots form a ring indexed by second: at second 10, slot 2 still holding second 6 is
  // restarted, and the sum below takes seconds 7 to 10.
  Second& second = recent_[static_cast<std::size_t>(now) % kRecentSeconds];
  if (second.at != now) second = {now, 0};
  ++second.requests;
  std::size_t recent = 0;
  for (const Second& s : recent_)
    recent += s.at > now - static_cast<std::int64_t>(kRecentSeconds) ? s.requests : 0;
  for (std::size_t i = 0; i < loads_.size(); ++i) loads_[i] = held_[i] + pending_[i];
  return Choose(loads_, from, recent);
}

bool FlowPlacement::Place(std::size_t from, const netstack::FlowId& id,
                          const netstack::InboundPacket& packet) {
  std::size_t to = from;
  bool reserved = true;
  {
    std::lock_guard lock(mutex_);
    if (const std::size_t* moved = moved_.Find(id)) {
      // A repeated request for a flow already handed on: it follows the first.
      to = *moved;
      reserved = false;
    } else {
      to = Choose(from);
      if (to != from) {
        moved_.Insert(id, to);
        moved_count_.store(moved_.Size(), std::memory_order_relaxed);
      }
    }
    // A request left here is reserved too, until Placed: requests that arrive at once on
    // several shards then see one another.
    if (reserved || to == from) ++pending_[to];
  }
  if (to == from) return false;
  Pass(to, id, packet, reserved);
  return true;
}

void FlowPlacement::Placed(std::size_t shard, const netstack::FlowId& id, bool taken) {
  std::lock_guard lock(mutex_);
  // Unsigned, so each call must match one increment made in Place.
  --pending_[shard];
  if (!taken) Unmove(shard, id);
}

bool FlowPlacement::Redirect(std::size_t from, const netstack::FlowId& id,
                             const netstack::InboundPacket& packet) {
  // Spares the lock while nothing is moved; the shard itself is read from the table under the
  // lock.
  if (moved_count_.load(std::memory_order_relaxed) == 0) return false;
  std::size_t to = from;
  {
    std::lock_guard lock(mutex_);
    if (const std::size_t* moved = moved_.Find(id)) to = *moved;
  }
  if (to == from) return false;
  Pass(to, id, packet, false);
  return true;
}

void FlowPlacement::Opened(std::size_t shard) {
  std::lock_guard lock(mutex_);
  ++held_[shard];
}

void FlowPlacement::Closed(std::size_t shard, const netstack::FlowId& id) {
  std::lock_guard lock(mutex_);
  --held_[shard];
  Unmove(shard, id);
}

void FlowPlacement::Unmove(std::size_t shard, const netstack::FlowId& id) {
  // An entry naming another shard stays, so a close on shard 0 cannot cut the route of a flow
  // living on shard 2.
  if (const std::size_t* moved = moved_.Find(id); moved == nullptr || *moved != shard) return;
  moved_.Erase(id);
  moved_count_.store(moved_.Size(), std::memory_order_relaxed);
}

void FlowPlacement::Pass(std::size_t to, const netstack::FlowId& id, const netstack::InboundPacket& packet,
                         bool reserved) {
  // The task runs later on another executor, so it owns a copy of the bytes.
  std::vector<std::uint8_t> bytes(packet.bytes.begin(), packet.bytes.end());
  asio::post(targets_[to].executor, [this, to, id, reserved, version = packet.version,
                                     trusted = packet.trusted, bytes = std::move(bytes)] {
    netstack::Stack& stack = *targets_[to].stack;
    stack.DeliverPassed({version, bytes, trusted});
    // Asked only after delivery, when the stack has had its chance to take the flow on.
    if (reserved) Placed(to, id, stack.HoldsTcp(id));
  });
}

}  // namespace trelk::tunnel
