// The connections that wait out TIME-WAIT after their users let go, kept as their TIME-WAIT
// records in one flat table: a few dozen bytes each instead of a whole connection, and no
// allocation per entry, so that after a burst of connections what they held goes back to the
// system instead of staying pinned by small leftovers all over the heap. The table shrinks as
// the records expire and frees itself once empty.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "netstack/tcp/time_wait.h"
#include "netstack/wire/address.h"

namespace netstack {

class TimeWaitTable {
 public:
  tcp::TimeWait* Find(const FlowId& id);
  // Replaces a record of the same flow.
  void Insert(const FlowId& id, const tcp::TimeWait& record);
  void Erase(const FlowId& id);
  // Drops the records whose wait is over by `now`; the earliest end of those left, if any.
  std::optional<tcp::Time> Expire(tcp::Time now);
  void Clear() {
    slots_ = {};
    size_ = 0;
  }
  size_t Size() const { return size_; }

 private:
  struct Slot {
    bool used = false;
    FlowId id;
    tcp::TimeWait record;
  };

  size_t Home(const FlowId& id) const;
  size_t IndexOf(const FlowId& id) const;  // slots_.size() when absent
  void Place(const FlowId& id, const tcp::TimeWait& record);
  void Rehash(size_t capacity);

  std::vector<Slot> slots_;  // open addressing with linear probing; a power of two long
  size_t size_ = 0;
};

}  // namespace netstack
