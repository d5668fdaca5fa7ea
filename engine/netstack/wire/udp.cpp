/*
 * Parses and writes UDP datagrams. The parser trusts the header's length only after bounding it by
 * the buffer, and the writer needs the payload in place because its checksum covers it.
 */
#include "netstack/wire/udp.h"

#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace netstack::wire {

std::expected<UdpDatagramView, ParseError> ParseUdp(std::span<const uint8_t> d, const Address& src,
                                                    const Address& dst, Checksums checksums) {
  if (d.size() < kUdpHeaderSize) return std::unexpected(ParseError::kTruncated);
  const size_t len = Load16(&d[4]);
  if (len < kUdpHeaderSize) return std::unexpected(ParseError::kBadLength);
  if (len > d.size()) return std::unexpected(ParseError::kTruncated);
  // Bytes past the UDP length are cut off before the checksum and the payload are taken.
  d = d.first(len);
  const uint16_t check = Load16(&d[6]);
  if (checksums == Checksums::kVerify) {
    // Zero means the sender computed no checksum, which is accepted over IPv4 but not over IPv6.
    if (check == 0) {
      if (!src.IsV4()) return std::unexpected(ParseError::kBadChecksum);
    } else if (Checksum().AddPseudoHeader(src, dst, kProtoUdp, static_cast<uint32_t>(len)).Add(d).Finish() !=
               0) {
      return std::unexpected(ParseError::kBadChecksum);
    }
  }
  return UdpDatagramView{Load16(&d[0]), Load16(&d[2]), d.subspan(kUdpHeaderSize)};
}

void WriteUdp(std::span<uint8_t> d, uint16_t src_port, uint16_t dst_port, const Address& src,
              const Address& dst) {
  uint8_t* p = d.data();
  Store16(p, src_port);
  Store16(p + 2, dst_port);
  // The field has 16 bits, so `d` must not exceed 65535 bytes.
  Store16(p + 4, static_cast<uint16_t>(d.size()));
  // Zeroed because the sum below reads this field too.
  Store16(p + 6, 0);
  uint16_t check =
      Checksum().AddPseudoHeader(src, dst, kProtoUdp, static_cast<uint32_t>(d.size())).Add(d).Finish();
  // A computed zero is sent as all ones; zero on the wire means "no checksum".
  Store16(p + 6, check == 0 ? 0xffff : check);
}

}  // namespace netstack::wire
