#include "trelk-tunneld/tunnel_log_book.h"

#include <utility>

#include "values/date.h"

namespace trelk::tunneld {

const tunnel::TunnelLogEntry& TunnelLogBook::Append(const values::Uuid& session,
                                                    tunnel::TunnelLogEvent event) {
  tunnel::TunnelLogEntry entry;
  entry.version = tunnel::tunnelLogVersion;
  entry.seq = next_++;
  entry.session = session;
  entry.recordedAt = values::Date::now();
  entry.event = std::move(event);
  entries_.push_back(std::move(entry));
  if (entries_.size() > capacity_) entries_.pop_front();
  return entries_.back();
}

tunnel::TunnelLogRead TunnelLogBook::Read(std::optional<std::uint64_t> after) const {
  tunnel::TunnelLogRead read;
  const std::uint64_t last = next_ - 1;
  if (after && *after > last) {
    read.wasReset = true;
    after.reset();
  }
  const std::uint64_t held = after.value_or(0);
  for (const auto& entry : entries_)
    if (entry.seq > held) read.entries.push_back(entry);
  // The first record the asker lacks is held + 1; anything before the first one kept is lost.
  const std::uint64_t first = entries_.empty() ? next_ : entries_.front().seq;
  read.hasGap = first > held + 1;
  return read;
}

}  // namespace trelk::tunneld
