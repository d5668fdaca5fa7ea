// The tunnel's log of numbered records as the helper keeps it for one user's application: in
// memory, the newest `capacity` records, numbered from 1 upwards for the life of the process. A
// restarted helper starts a new log, which a reader notices as a reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "tunnel/tunnel_log.h"
#include "values/uuid.h"

namespace trelk::tunneld {

class TunnelLogBook {
 public:
  // A full reply stays well under the protocol's line limit at this size.
  static constexpr std::size_t kDefaultCapacity = 512;

  explicit TunnelLogBook(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Numbers the record and keeps it; the oldest goes when the book is full.
  const tunnel::TunnelLogEntry& Append(const values::Uuid& session, tunnel::TunnelLogEvent event);

  // The records after `after` (all without it). "hasGap" when records the asker never had are
  // gone; "wasReset" when `after` lies beyond this log's numbering, so it came from an earlier
  // log: then every record kept is given.
  tunnel::TunnelLogRead Read(std::optional<std::uint64_t> after) const;

 private:
  std::size_t capacity_;
  std::uint64_t next_ = 1;
  std::deque<tunnel::TunnelLogEntry> entries_;
};

}  // namespace trelk::tunneld
