// The application's copy of the tunnel log, between the writer's numbering, which may start over,
// and the model's cursor, which may lag behind or run ahead of it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tunnel/tunnel_log.h"

namespace trelk::tunnel {

class TunnelLogMirror {
 public:
  static constexpr std::int64_t defaultLimit = 4096;

  // A limit below zero keeps nothing, like zero.
  explicit TunnelLogMirror(std::int64_t limit = defaultLimit) : limit_(limit) {}

  // Merges a reply. A reset replaces everything with the reply's records as they came; otherwise
  // only records above the newest held one are appended. Then the oldest go until `limit` remain.
  // The reply's hasGap is not used: gaps are found against the reader's cursor.
  void apply(const TunnelLogRead& reply);

  // The records after the cursor, with a gap when the first of them does not follow it and a reset
  // when the newest held record lies below it. Does not change the mirror.
  TunnelLogRead read(std::optional<std::uint64_t> after) const;

  // The request's "after": the seq of the last record held, none when empty.
  std::optional<std::uint64_t> newestSeq() const;

  const std::vector<TunnelLogEntry>& entries() const { return entries_; }
  std::int64_t limit() const { return limit_; }

  friend bool operator==(const TunnelLogMirror&, const TunnelLogMirror&) = default;

 private:
  std::vector<TunnelLogEntry> entries_;
  std::int64_t limit_;
};

}  // namespace trelk::tunnel
