#include "tunnel/tunnel_log_mirror.h"

#include <algorithm>

namespace trelk::tunnel {

void TunnelLogMirror::apply(const TunnelLogRead& reply) {
  if (reply.wasReset) {
    entries_ = reply.entries;
  } else {
    // Records of one reply are compared with the watermark only, never with each other.
    const auto watermark = newestSeq();
    for (const auto& entry : reply.entries) {
      if (!watermark || entry.seq > *watermark) entries_.push_back(entry);
    }
  }
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit_, 0));
  if (entries_.size() > keep) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

TunnelLogRead TunnelLogMirror::read(std::optional<std::uint64_t> after) const {
  if (!after) return {entries_, false, false};
  if (entries_.empty()) return {};
  // The log started over below the cursor: everything held is new to the reader.
  if (entries_.back().seq < *after) return {entries_, false, true};
  TunnelLogRead result;
  for (const auto& entry : entries_) {
    if (entry.seq > *after) result.entries.push_back(entry);
  }
  // first.seq > after here, so the difference cannot wrap; after + 1 could.
  result.hasGap = !result.entries.empty() && result.entries.front().seq - *after > 1;
  return result;
}

std::optional<std::uint64_t> TunnelLogMirror::newestSeq() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.back().seq;
}

}  // namespace trelk::tunnel
