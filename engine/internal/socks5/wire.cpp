/*
 * Turns targets into SOCKS5 address bytes and relay datagrams back into a source endpoint and a
 * payload offset. Encoding writes into the caller's buffer without checking its size, while
 * decoding checks the length before it reads each address form. Neither direction keeps state, and
 * decoding never copies the payload.
 */
#include "socks5/wire.h"

#include <cstring>

namespace trelk::socks5 {

std::string_view CommandName(std::uint8_t command) {
  return command == kCommandAssociate ? "UDP ASSOCIATE" : "CONNECT";
}

std::string_view ReplyText(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general failure";
    case 0x02:
      return "not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unassigned";
  }
}

// Writes 4 bytes plus the name, 7 bytes for IPv4 or 19 for IPv6, so out must have that much room.
// A target with neither a name nor an address is written as type 0x04 with sixteen zero bytes.
std::size_t AppendAddress(std::span<std::uint8_t> out, const flow::Target& target) {
  std::size_t n = 0;
  if (target.IsName()) {
    out[n++] = kTypeName;
    out[n++] = static_cast<std::uint8_t>(target.Name.size());
    std::memcpy(out.data() + n, target.Name.data(), target.Name.size());
    n += target.Name.size();
  } else if (target.Addr && target.Addr->is_v4()) {
    out[n++] = kTypeIPv4;
    const auto bytes = target.Addr->to_v4().to_bytes();
    std::memcpy(out.data() + n, bytes.data(), bytes.size());
    n += bytes.size();
  } else {
    out[n++] = kTypeIPv6;
    const auto bytes = target.Addr ? target.Addr->to_v6().to_bytes() : asio::ip::address_v6::bytes_type{};
    std::memcpy(out.data() + n, bytes.data(), bytes.size());
    n += bytes.size();
  }
  // High byte first: port 443 is 0x01BB and becomes 01 BB.
  out[n++] = static_cast<std::uint8_t>(target.Port >> 8);
  out[n++] = static_cast<std::uint8_t>(target.Port);
  return n;
}

asio::ip::address Unmap(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

flow::Result<UDPReply> DecodeUDPReply(std::span<const std::uint8_t> d) {
  // Ten bytes are 4 fixed ones, an IPv4 address and a port. This check also keeps the reads of
  // d[2], d[3] and d[4] below in range.
  if (d.size() < 10) return std::unexpected(flow::Error("datagram is shorter than the SOCKS5 header"));
  if (d[2] != 0) return std::unexpected(flow::Error("fragmented datagrams are not supported"));
  const auto port = [&](std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); };
  switch (d[3]) {
    case kTypeIPv4: {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), d.data() + 4, bytes.size());
      return UDPReply{asio::ip::udp::endpoint(asio::ip::address_v4(bytes), port(8)), 10};
    }
    case kTypeIPv6: {
      if (d.size() < 22) return std::unexpected(flow::Error("datagram is truncated"));
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), d.data() + 4, bytes.size());
      return UDPReply{asio::ip::udp::endpoint(Unmap(asio::ip::address_v6(bytes)), port(20)), 22};
    }
    case kTypeName: {
      // The 7 covers the 4 fixed bytes, the length byte and the 2 port bytes, so a one-letter name
      // puts the payload at offset 8. The name itself is skipped, not resolved.
      const std::size_t header = std::size_t{d[4]} + 7;
      if (d.size() < header) return std::unexpected(flow::Error("datagram is truncated"));
      return UDPReply{std::nullopt, header};
    }
    default:
      return std::unexpected(flow::Errorf("unexpected address type 0x%02x in the reply", d[3]));
  }
}

}  // namespace trelk::socks5
