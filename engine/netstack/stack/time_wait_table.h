// The connections that wait out TIME-WAIT after their users let go, kept as their TIME-WAIT
// records in one flat table: a few dozen bytes each instead of a whole connection, and no
// allocation per entry, so that after a burst of connections what they held goes back to the
// system instead of staying pinned by small leftovers all over the heap. The table shrinks as
// the records expire and frees itself once empty.
#pragma once

#include <cstddef>
#include <optional>

#include "netstack/stack/flow_table.h"
#include "netstack/tcp/time_wait.h"
#include "netstack/wire/address.h"

namespace netstack {

class TimeWaitTable {
 public:
  tcp::TimeWait* Find(const FlowId& id) { return records_.Find(id); }
  // Replaces a record of the same flow.
  void Insert(const FlowId& id, const tcp::TimeWait& record) { records_.Insert(id, record); }
  void Erase(const FlowId& id) { records_.Erase(id); }
  // Drops the records whose wait is over by `now`; the earliest end of those left, if any.
  std::optional<tcp::Time> Expire(tcp::Time now);
  void Clear() { records_.Clear(); }
  size_t Size() const { return records_.Size(); }

 private:
  FlowTable<tcp::TimeWait> records_;
};

}  // namespace netstack
