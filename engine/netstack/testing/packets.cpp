/*
 * Builds packets from the inside out: a transport message is laid out with its payload behind room
 * for the header, the header and checksum are completed over it, and IpPacket wraps the result.
 * The payload is copied in first because the transport checksum covers it.
 */
#include "netstack/testing/packets.h"

#include "netstack/wire/bytes.h"
#include "netstack/wire/icmp.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/udp.h"

namespace netstack::testing {

// The header size follows `src` alone, so `dst` must be of the same family.
Bytes IpPacket(const Address& src, const Address& dst, uint8_t protocol, std::span<const uint8_t> upper) {
  const size_t hlen = wire::IpHeaderSize(src);
  Bytes out(hlen + upper.size());
  wire::WriteIpHeader(out, {src, dst, protocol, 64, 0, 1}, upper.size());
  std::copy(upper.begin(), upper.end(), out.begin() + static_cast<long>(hlen));
  return out;
}

Bytes TcpPacket(const AddrPort& src, const AddrPort& dst, const wire::TcpHeader& header,
                std::span<const uint8_t> payload) {
  // Ports come from `src` and `dst` and replace those in the caller's header, which stays
  // unchanged.
  wire::TcpHeader h = header;
  h.src_port = src.port;
  h.dst_port = dst.port;
  const size_t hlen = wire::TcpHeaderSize(h.options);
  Bytes seg(hlen + payload.size());
  std::copy(payload.begin(), payload.end(), seg.begin() + static_cast<long>(hlen));
  wire::WriteTcp(seg, h, src.addr, dst.addr);
  return IpPacket(src.addr, dst.addr, wire::kProtoTcp, seg);
}

Bytes UdpPacket(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
  Bytes d(wire::kUdpHeaderSize + payload.size());
  std::copy(payload.begin(), payload.end(), d.begin() + wire::kUdpHeaderSize);
  wire::WriteUdp(d, src.port, dst.port, src.addr, dst.addr);
  return IpPacket(src.addr, dst.addr, wire::kProtoUdp, d);
}

Bytes EchoRequest(const Address& src, const Address& dst, uint16_t id, uint16_t seq,
                  std::span<const uint8_t> data) {
  Bytes m(wire::kIcmpHeaderSize + data.size());
  // The vector starts zeroed, which leaves the code byte m[1] at 0, as an echo request needs.
  m[0] = src.IsV4() ? wire::icmp4::kEchoRequest : wire::icmp6::kEchoRequest;
  wire::Store16(&m[4], id);
  wire::Store16(&m[6], seq);
  std::copy(data.begin(), data.end(), m.begin() + wire::kIcmpHeaderSize);
  if (src.IsV4()) {
    wire::FinishIcmpV4(m);
    return IpPacket(src, dst, wire::kProtoIcmp, m);
  }
  // Unlike ICMPv4, the ICMPv6 checksum covers a pseudo-header with both addresses.
  wire::FinishIcmpV6(m, src, dst);
  return IpPacket(src, dst, wire::kProtoIcmpV6, m);
}

}  // namespace netstack::testing
