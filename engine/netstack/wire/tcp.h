// TCP headers with their options: parsing of received segments and writing of the stack's own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "netstack/wire/address.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/error.h"

namespace netstack::wire {

inline constexpr size_t kTcpHeaderSize = 20;
inline constexpr size_t kTcpMaxOptionsSize = 40;

namespace tcp_flag {
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;
inline constexpr uint8_t kUrg = 0x20;
inline constexpr uint8_t kEce = 0x40;
inline constexpr uint8_t kCwr = 0x80;
}  // namespace tcp_flag

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

struct TcpTimestamps {
  uint32_t value = 0;
  uint32_t echo = 0;
  friend bool operator==(const TcpTimestamps&, const TcpTimestamps&) = default;
};

struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  std::optional<TcpTimestamps> timestamps;
  uint8_t sack_count = 0;
  std::array<SackBlock, 4> sack{};

  std::span<const SackBlock> Sack() const { return {sack.data(), sack_count}; }
  friend bool operator==(const TcpOptions&, const TcpOptions&) = default;
};

struct TcpHeader {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as on the wire, unscaled
  uint16_t urgent = 0;
  TcpOptions options;
};

struct TcpSegmentView {
  TcpHeader header;
  std::span<const uint8_t> payload;
};

// Parses the options area. Kinds 0 and 1 are end and padding; MSS (length 4), window scale (3),
// SACK-permitted (2), SACK (2 + 8n, n from 1 to 4) and timestamps (10) must carry exactly their
// length; any other kind is skipped by its length. A length below 2 (which would loop) or past
// the end rejects the whole segment.
std::expected<TcpOptions, ParseError> ParseTcpOptions(std::span<const uint8_t> options);

// Parses a TCP segment carried between `src` and `dst` (its checksum covers their pseudo
// header): data offset of at least 5 within the segment, options well formed, checksum valid
// unless trusted.
std::expected<TcpSegmentView, ParseError> ParseTcp(std::span<const uint8_t> segment, const Address& src,
                                                   const Address& dst,
                                                   Checksums checksums = Checksums::kVerify);

// Size of the header with these options, padded to a multiple of 4.
size_t TcpHeaderSize(const TcpOptions& options);

// Writes the header (TcpHeaderSize(header.options) bytes) at the start of `segment`, whose
// remaining bytes are the payload already in place, and fills in the checksum over it all. A
// partial checksum is only the pseudo-header sum, for a link that finishes it (and segments
// the payload) on its way out.
enum class ChecksumFill : uint8_t { kComplete, kPartial };
void WriteTcp(std::span<uint8_t> segment, const TcpHeader& header, const Address& src, const Address& dst,
              ChecksumFill fill = ChecksumFill::kComplete);

}  // namespace netstack::wire
