// UDP headers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "netstack/wire/address.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/error.h"

namespace netstack::wire {

inline constexpr size_t kUdpHeaderSize = 8;

struct UdpDatagramView {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::span<const uint8_t> payload;
};

// Parses a UDP datagram carried between `src` and `dst`: the length field covers the header and
// lies within the bytes (trailing bytes are cut off); the checksum verifies unless it is zero over
// IPv4 (sent without one). Over IPv6 a zero checksum is invalid. A trusted checksum is not
// looked at.
std::expected<UdpDatagramView, ParseError> ParseUdp(std::span<const uint8_t> datagram, const Address& src,
                                                    const Address& dst,
                                                    Checksums checksums = Checksums::kVerify);

// Writes the header at the start of `datagram` (payload in place after it) with its checksum.
void WriteUdp(std::span<uint8_t> datagram, uint16_t src_port, uint16_t dst_port, const Address& src,
              const Address& dst);

}  // namespace netstack::wire
