/*
 * Parses and writes IPv4 and IPv6 headers. ParseIp chooses a parser by the version nibble; each
 * parser proves that the buffer reaches a field before reading it, and returns header and payload
 * as slices of the input, so the buffer must outlive the result. WriteIpHeader produces only the
 * fixed header, with no options or extension headers.
 */
#include "netstack/wire/ip.h"

#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"

namespace netstack::wire {

std::string_view ToString(ParseError error) {
  switch (error) {
    case ParseError::kTruncated:
      return "truncated";
    case ParseError::kBadVersion:
      return "bad version";
    case ParseError::kBadLength:
      return "bad length";
    case ParseError::kBadChecksum:
      return "bad checksum";
    case ParseError::kBadOption:
      return "bad option";
    case ParseError::kUnsupported:
      return "unsupported";
  }
  return "unknown";
}

std::expected<IpPacket, ParseError> ParseIpv4(std::span<const uint8_t> p) {
  if (p.size() < kIpv4HeaderSize) return std::unexpected(ParseError::kTruncated);
  if ((p[0] >> 4) != 4) return std::unexpected(ParseError::kBadVersion);
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24 with one word of
  // options.
  const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (ihl < kIpv4HeaderSize) return std::unexpected(ParseError::kBadLength);
  if (ihl > p.size()) return std::unexpected(ParseError::kTruncated);
  const size_t total = Load16(&p[2]);
  if (total < ihl) return std::unexpected(ParseError::kBadLength);
  if (total > p.size()) return std::unexpected(ParseError::kTruncated);
  if (ChecksumOf(p.first(ihl)) != 0) return std::unexpected(ParseError::kBadChecksum);
  const uint16_t frag = Load16(&p[6]);
  // 0x2000 is the more-fragments flag and 0x1fff the offset; either one marks a fragment.
  // Don't-fragment, 0x4000, passes.
  if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return std::unexpected(ParseError::kUnsupported);
  IpPacket out;
  out.src = Address::V4(p.subspan<12, 4>());
  out.dst = Address::V4(p.subspan<16, 4>());
  out.protocol = p[9];
  out.ttl = p[8];
  out.tos = p[1];
  out.header = p.first(ihl);
  // Cut by the total length, not the buffer: 46 bytes with a total of 40 and a 20-byte header give
  // a 20-byte payload, leaving out 6 trailing bytes.
  out.payload = p.subspan(ihl, total - ihl);
  return out;
}

std::expected<IpPacket, ParseError> ParseIpv6(std::span<const uint8_t> p) {
  if (p.size() < kIpv6HeaderSize) return std::unexpected(ParseError::kTruncated);
  if ((p[0] >> 4) != 6) return std::unexpected(ParseError::kBadVersion);
  const size_t payload_len = Load16(&p[4]);
  // A zero payload length only appears with a jumbo option, which links here never carry.
  if (kIpv6HeaderSize + payload_len > p.size()) return std::unexpected(ParseError::kTruncated);
  IpPacket out;
  out.src = Address::V6(p.subspan<8, 16>());
  out.dst = Address::V6(p.subspan<24, 16>());
  out.ttl = p[7];
  // The traffic class straddles two bytes: 0x6a 0xb0 yields 0xab.
  out.tos = static_cast<uint8_t>(((p[0] & 0x0f) << 4) | (p[1] >> 4));
  // The walk is bounded by the stated length, so bytes after the packet can't be taken for
  // headers.
  const std::span<const uint8_t> packet = p.first(kIpv6HeaderSize + payload_len);
  uint8_t next = p[6];
  size_t off = kIpv6HeaderSize;
  bool first = true;
  // Every extension header takes at least 8 bytes, so the walk ends within the payload.
  for (;;) {
    switch (next) {
      case 0:  // hop-by-hop options: only right after the fixed header
        if (!first) return std::unexpected(ParseError::kBadOption);
        [[fallthrough]];
      case 43:    // routing
      case 60: {  // destination options
        if (off + 8 > packet.size()) return std::unexpected(ParseError::kTruncated);
        // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means 16.
        const size_t len = (static_cast<size_t>(packet[off + 1]) + 1) * 8;
        if (off + len > packet.size()) return std::unexpected(ParseError::kTruncated);
        // Byte 3 is the number of segments left; at zero the route is used up and the header can
        // be skipped.
        if (next == 43 && packet[off + 3] != 0) return std::unexpected(ParseError::kUnsupported);
        next = packet[off];
        off += len;
        break;
      }
      case 44: {  // fragment
        if (off + 8 > packet.size()) return std::unexpected(ParseError::kTruncated);
        const uint16_t frag = Load16(&packet[off + 2]);
        // Offset and more-fragments both zero means the packet is whole despite its fragment
        // header, so the walk goes on.
        if ((frag & 0xfff8) != 0 || (frag & 1) != 0) return std::unexpected(ParseError::kUnsupported);
        next = packet[off];
        off += 8;
        break;
      }
      case 51: {  // authentication header: length in 4-byte units, minus 2
        if (off + 8 > packet.size()) return std::unexpected(ParseError::kTruncated);
        // A length byte of 4 gives (4 + 2) * 4 = 24 bytes; even 0 gives 8, so the walk still
        // advances.
        const size_t len = (static_cast<size_t>(packet[off + 1]) + 2) * 4;
        if (off + len > packet.size()) return std::unexpected(ParseError::kTruncated);
        next = packet[off];
        off += len;
        break;
      }
      default:
        out.protocol = next;
        // The header slice includes the extension headers walked over, and protocol is whatever
        // ended the chain, known or not.
        out.header = packet.first(off);
        // 59 means no next header, so any bytes that follow are not payload.
        out.payload = next == 59 ? packet.subspan(off, 0) : packet.subspan(off);
        return out;
    }
    first = false;
  }
}

std::expected<IpPacket, ParseError> ParseIp(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::unexpected(ParseError::kTruncated);
  switch (packet[0] >> 4) {
    case 4:
      return ParseIpv4(packet);
    case 6:
      return ParseIpv6(packet);
    default:
      return std::unexpected(ParseError::kBadVersion);
  }
}

// The caller provides room for 20 bytes (IPv4) or 40 (IPv6) and passes addresses of one family, as
// only src is tested. Lengths are cut to 16 bits, so payload_size must be at most 65515 for IPv4
// and 65535 for IPv6.
void WriteIpHeader(std::span<uint8_t> out, const IpHeaderFields& f, size_t payload_size) {
  uint8_t* h = out.data();
  if (f.src.IsV4()) {
    h[0] = 0x45;
    h[1] = f.tos;
    Store16(h + 2, static_cast<uint16_t>(kIpv4HeaderSize + payload_size));
    Store16(h + 4, f.id);
    Store16(h + 6, 0x4000);  // don't fragment
    h[8] = f.ttl;
    h[9] = f.protocol;
    // Zeroed so that the checksum, taken once the other fields are in place, doesn't include stale
    // bytes.
    Store16(h + 10, 0);
    std::memcpy(h + 12, f.src.Data(), 4);
    std::memcpy(h + 16, f.dst.Data(), 4);
    Store16(h + 10, ChecksumOf({h, kIpv4HeaderSize}));
    return;
  }
  // A tos of 0xab is split into 0x6a and 0xb0; the flow label stays zero.
  h[0] = static_cast<uint8_t>(0x60 | (f.tos >> 4));
  h[1] = static_cast<uint8_t>(f.tos << 4);
  h[2] = 0;
  h[3] = 0;
  Store16(h + 4, static_cast<uint16_t>(payload_size));
  h[6] = f.protocol;
  h[7] = f.ttl;
  std::memcpy(h + 8, f.src.Data(), 16);
  std::memcpy(h + 24, f.dst.Data(), 16);
}

}  // namespace netstack::wire
