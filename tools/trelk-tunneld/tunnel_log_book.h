// The tunnel's log of numbered records as the helper keeps it for one user's application: in
// memory, the newest records within a count and a size. Its numbers go on from the last number an
// earlier log gave out (the helper keeps that number on disk), so a restarted helper continues the
// numbering its readers hold: their positions stay valid, and records a restart dropped show as a
// gap. A log whose last number is lost starts over at 1, which a reader ahead of it sees as a reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "tunnel/tunnel_log.h"
#include "values/uuid.h"
#include "vpn/helper_protocol.h"

namespace trelk::tunneld {

class TunnelLogBook {
 public:
  static constexpr std::size_t kDefaultCapacity = 512;
  // A text of a record longer than this is cut to it, on a character boundary, and marked as cut.
  static constexpr std::size_t kMaxTextBytes = 1024;
  // What the records kept take as JSON. A reply of the whole log goes base64 inside a provider
  // message's reply, which must stay well under the protocol's line limit.
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  static_assert(kMaxBytes / 3 * 4 + 64 * 1024 < vpn::helper::kMaxMessageBytes / 2);

  // `last` is the number the log's first record follows.
  explicit TunnelLogBook(std::uint64_t last = 0, std::size_t capacity = kDefaultCapacity,
                         std::size_t maxBytes = kMaxBytes)
      : capacity_(capacity), maxBytes_(maxBytes), next_(last + 1) {}

  // Cuts the record's long texts, numbers it and keeps it; the oldest go while the book is over its
  // count or size, the new record always stays.
  const tunnel::TunnelLogEntry& Append(const values::Uuid& session, tunnel::TunnelLogEvent event);

  // The records after `after` (all without it). "hasGap" when records the asker never had are
  // gone; "wasReset" when `after` lies beyond this log's numbering, so it came from a log whose
  // numbering this one does not continue: then every record kept is given.
  tunnel::TunnelLogRead Read(std::optional<std::uint64_t> after) const;

 private:
  struct Held {
    tunnel::TunnelLogEntry entry;
    std::size_t bytes;
  };

  std::size_t capacity_;
  std::size_t maxBytes_;
  std::uint64_t next_;
  std::size_t bytes_ = 0;
  std::deque<Held> entries_;
};

}  // namespace trelk::tunneld
