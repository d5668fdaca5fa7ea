#include "netstack/stack/time_wait_table.h"

#include <bit>
#include <utility>

namespace netstack {
namespace {

constexpr size_t kMinCapacity = 16;

// At most half full, so that probes stay short; a quarter full or less after expiry shrinks it.
size_t CapacityFor(size_t entries) {
  return entries == 0 ? 0 : std::max(kMinCapacity, std::bit_ceil(2 * entries));
}

}  // namespace

size_t TimeWaitTable::Home(const FlowId& id) const {
  // The flow hash's low bits vary too little between neighbouring ports for a power-of-two table.
  const uint64_t h = static_cast<uint64_t>(FlowIdHash{}(id)) * 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
}

size_t TimeWaitTable::IndexOf(const FlowId& id) const {
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(id);; i = (i + 1) & mask) {
    if (!slots_[i].used) return slots_.size();
    if (slots_[i].id == id) return i;
  }
}

tcp::TimeWait* TimeWaitTable::Find(const FlowId& id) {
  const size_t i = IndexOf(id);
  return i < slots_.size() ? &slots_[i].record : nullptr;
}

void TimeWaitTable::Insert(const FlowId& id, const tcp::TimeWait& record) {
  if (tcp::TimeWait* found = Find(id)) {
    *found = record;
    return;
  }
  if (2 * (size_ + 1) > slots_.size()) Rehash(CapacityFor(size_ + 1));
  Place(id, record);
  ++size_;
}

void TimeWaitTable::Place(const FlowId& id, const tcp::TimeWait& record) {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(id);
  while (slots_[i].used) i = (i + 1) & mask;
  slots_[i] = Slot{true, id, record};
}

void TimeWaitTable::Erase(const FlowId& id) {
  size_t hole = IndexOf(id);
  if (hole >= slots_.size()) return;
  // Backward shift: later entries of the same probe run move up, so no search stops early.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].id);
    // An entry stays when its home lies cyclically after the hole, up to where it sits.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = std::move(slots_[j]);
    hole = j;
  }
  slots_[hole].used = false;
  if (--size_ == 0) slots_ = {};
}

std::optional<tcp::Time> TimeWaitTable::Expire(tcp::Time now) {
  size_t left = 0;
  std::optional<tcp::Time> earliest;
  for (const Slot& slot : slots_) {
    if (!slot.used || slot.record.until() <= now) continue;
    ++left;
    if (!earliest || slot.record.until() < *earliest) earliest = slot.record.until();
  }
  if (left == size_) return earliest;
  std::vector<Slot> old = std::exchange(slots_, {});
  size_ = 0;
  Rehash(CapacityFor(left));
  for (const Slot& slot : old) {
    if (!slot.used || slot.record.until() <= now) continue;
    Place(slot.id, slot.record);
    ++size_;
  }
  return earliest;
}

void TimeWaitTable::Rehash(size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  for (const Slot& slot : old) {
    if (slot.used) Place(slot.id, slot.record);
  }
}

}  // namespace netstack
