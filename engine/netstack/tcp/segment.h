// The plain form of a TCP segment that the connection state machine consumes and produces.
// The stack parses packets into it and encodes it back; ports, addresses and checksums stay
// with the stack. Numbers are host order; `window` is the raw 16-bit field of the header
// (the machine applies the negotiated window scale itself).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace netstack::tcp {

// Header flag bits, as they sit in the 13th byte of the TCP header.
namespace flag {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kUrg = 0x20;
}  // namespace flag

// One SACK block: the bytes [left, right) in sequence space.
struct SackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool operator==(const SackBlock&) const = default;
};

struct Timestamps {
  std::uint32_t value = 0;  // TSval
  std::uint32_t echo = 0;   // TSecr
};

// At most four SACK blocks fit in the option space (three next to timestamps).
inline constexpr std::size_t kMaxSackBlocks = 4;

struct Segment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;

  // Options. Inbound: what the packet carried (the parser drops malformed options).
  // Outbound: what to encode; MSS, window scale and SACK-permitted appear only on the SYN-ACK.
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
  bool sack_permitted = false;
  std::optional<Timestamps> timestamps;
  std::uint8_t sack_count = 0;
  std::array<SackBlock, kMaxSackBlocks> sack{};

  // The data. Inbound segments use `payload` only. Outbound data that wraps around the end of
  // the send buffer comes as `payload` followed by `payload_tail`. The views are valid only
  // during the call that hands the segment over.
  std::span<const std::uint8_t> payload;
  std::span<const std::uint8_t> payload_tail;
  // Outbound, with Config::max_segment: the data bytes of each packet that the link splits this
  // segment into (every packet carries the segment's header and options); 0: one packet.
  std::uint16_t segment_size = 0;

  bool Has(std::uint8_t f) const { return (flags & f) != 0; }
  std::size_t PayloadSize() const { return payload.size() + payload_tail.size(); }
  // Sequence space the segment occupies: its data plus one for SYN and one for FIN.
  std::uint32_t SeqLength() const {
    return static_cast<std::uint32_t>(PayloadSize()) + (Has(flag::kSyn) ? 1 : 0) + (Has(flag::kFin) ? 1 : 0);
  }
};

// True for a segment that opens a connection: SYN without ACK, RST or FIN.
bool IsConnectionRequest(const Segment& segment);

// The reset that answers `segment` when no connection takes it (a refused request, a segment for
// an unknown or closed connection). Nothing answers a reset.
std::optional<Segment> ResetFor(const Segment& segment);

}  // namespace netstack::tcp
