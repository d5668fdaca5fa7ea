// A table of values by flow in one flat array: open addressing with linear probing, each slot
// keeping its flow's hash, so that a lookup costs one hash, a probe or two within a cache line
// or so and no pointer chasing, and an erasure moves the entries after it without hashing them
// again. At most half full; it shrinks as entries go (once an eighth full) and frees itself once
// empty.
// Inserting or erasing moves entries: a pointer from Find holds until the next change.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "netstack/wire/address.h"

namespace netstack {

template <typename T>
class FlowTable {
 public:
  T* Find(const FlowId& id) {
    const size_t i = IndexOf(id, FlowIdHash{}(id));
    return i < slots_.size() ? &slots_[i].value : nullptr;
  }

  bool Contains(const FlowId& id) const { return IndexOf(id, FlowIdHash{}(id)) < slots_.size(); }

  // Replaces the value of the same flow; whether the flow is new.
  bool Insert(const FlowId& id, T value) {
    const size_t hash = FlowIdHash{}(id);
    if (const size_t i = IndexOf(id, hash); i < slots_.size()) {
      slots_[i].value = std::move(value);
      return false;
    }
    if (2 * (size_ + 1) > slots_.size()) Rehash(CapacityFor(size_ + 1));
    ++size_;
    Place(Slot{true, hash, id, std::move(value)});
    return true;
  }

  void Erase(const FlowId& id) {
    if (const size_t i = IndexOf(id, FlowIdHash{}(id)); i < slots_.size()) EraseAt(i);
  }

  // Erases the entries for which `drop(id, value)` holds, in one pass.
  template <typename Drop>
  void EraseIf(Drop drop) {
    size_t left = 0;
    for (Slot& slot : slots_) {
      if (slot.used && drop(std::as_const(slot.id), slot.value)) slot.used = false;
      left += slot.used ? 1 : 0;
    }
    if (left == size_) return;
    size_ = left;
    Rehash(CapacityFor(left));
  }

  // Calls `f(id, value)` for each entry; `f` changes no table.
  template <typename F>
  void ForEach(F f) {
    for (Slot& slot : slots_) {
      if (slot.used) f(std::as_const(slot.id), slot.value);
    }
  }
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& slot : slots_) {
      if (slot.used) f(slot.id, slot.value);
    }
  }

  void Clear() {
    slots_ = {};
    size_ = 0;
  }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

 private:
  static constexpr size_t kMinCapacity = 16;

  struct Slot {
    bool used = false;
    size_t hash = 0;
    FlowId id;
    T value{};
  };

  static size_t CapacityFor(size_t entries) {
    return entries == 0 ? 0 : std::max(kMinCapacity, std::bit_ceil(2 * entries));
  }

  size_t Home(size_t hash) const { return hash & (slots_.size() - 1); }

  // slots_.size() when absent.
  size_t IndexOf(const FlowId& id, size_t hash) const {
    if (slots_.empty()) return 0;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used) return slots_.size();
      if (slot.hash == hash && slot.id == id) return i;
    }
  }

  void Place(Slot&& slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = Home(slot.hash);
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }

  void EraseAt(size_t hole) {
    // Backward shift: later entries of the same probe run move up, so no search stops early.
    const size_t mask = slots_.size() - 1;
    for (size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      const size_t home = Home(slots_[j].hash);
      // An entry stays when its home lies cyclically after the hole, up to where it sits.
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
    slots_[hole] = Slot{};
    if (--size_ == 0) {
      slots_ = {};
    } else if (slots_.size() > kMinCapacity && 8 * size_ <= slots_.size()) {
      Rehash(CapacityFor(size_));
    }
  }

  void Rehash(size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (Slot& slot : old) {
      if (slot.used) Place(std::move(slot));
    }
  }

  std::vector<Slot> slots_;  // a power of two long
  size_t size_ = 0;
};

}  // namespace netstack
