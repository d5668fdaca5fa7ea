/*
 * Sweeps the table once, dropping records whose end is at or before `now` and keeping the earliest
 * later end.
 */
#include "netstack/stack/time_wait_table.h"

namespace netstack {

std::optional<tcp::Time> TimeWaitTable::Expire(tcp::Time now) {
  std::optional<tcp::Time> earliest;
  records_.EraseIf([&](const FlowId&, const tcp::TimeWait& record) {
    if (record.until() <= now) return true;
    if (!earliest || record.until() < *earliest) earliest = record.until();
    return false;
  });
  return earliest;
}

}  // namespace netstack
