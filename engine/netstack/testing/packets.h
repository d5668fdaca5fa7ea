// Builders of whole packets for tests that drive the stack packet by packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "netstack/wire/address.h"
#include "netstack/wire/tcp.h"

namespace netstack::testing {

using Bytes = std::vector<uint8_t>;

// An IP packet around `upper` from src to dst (TTL 64).
Bytes IpPacket(const Address& src, const Address& dst, uint8_t protocol, std::span<const uint8_t> upper);

Bytes TcpPacket(const AddrPort& src, const AddrPort& dst, const wire::TcpHeader& header,
                std::span<const uint8_t> payload = {});
Bytes UdpPacket(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload);
// An echo request of the family of `src`.
Bytes EchoRequest(const Address& src, const Address& dst, uint16_t id, uint16_t seq,
                  std::span<const uint8_t> data);

}  // namespace netstack::testing
