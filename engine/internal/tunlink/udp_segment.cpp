/*
 * Checks that a packet and its virtio-net header describe one UDP segment, then cuts it into
 * datagrams. Parse proves the header offsets and the payload length once; PacketSize and Build
 * rely on them and check nothing again, so callers keep the index below Count(). The source bytes
 * must outlive the UdpSegment, which is a view of them.
 */
#include "tunlink/udp_segment.h"

#include <algorithm>
#include <cstring>

#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/udp.h"

namespace trelk::tunlink {

namespace {

using netstack::wire::ParseError;

// Lengths here never pass 16 bits: they are at most the packet's, which an IP length gave.
void StoreLength(std::uint8_t* p, std::size_t value) {
  netstack::wire::Store16(p, static_cast<std::uint16_t>(value));
}

}  // namespace

std::expected<UdpSegment, ParseError> UdpSegment::Parse(std::span<const std::uint8_t> packet,
                                                        const VnetHeader& header) {
  using namespace netstack::wire;
  if (header.segmentation != Segmentation::kUdp || header.segment_size == 0 || packet.empty())
    return std::unexpected(ParseError::kUnsupported);
  const std::size_t udp = header.checksum_start;
  const std::size_t headers = udp + kUdpHeaderSize;
  std::size_t end = 0;  // where the IP length says the packet ends
  switch (packet[0] >> 4) {
    case 4: {
      if (packet.size() < kIpv4HeaderSize) return std::unexpected(ParseError::kTruncated);
      // A header length below the fixed header's would put the UDP header over its fields.
      const std::size_t ip = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
      if (ip < kIpv4HeaderSize) return std::unexpected(ParseError::kBadLength);
      if (ip != udp || packet[9] != kProtoUdp) return std::unexpected(ParseError::kUnsupported);
      end = Load16(&packet[2]);
      break;
    }
    case 6:
      if (packet.size() < kIpv6HeaderSize) return std::unexpected(ParseError::kTruncated);
      if (udp != kIpv6HeaderSize || packet[6] != kProtoUdp) return std::unexpected(ParseError::kUnsupported);
      // The IPv6 length leaves out the 40-byte header. A length field of 0 gives an end of 40,
      // below the 48 header bytes, and is refused after the switch.
      end = kIpv6HeaderSize + Load16(&packet[4]);
      break;
    default:
      return std::unexpected(ParseError::kBadVersion);
  }
  // Passing both tests also proves that the UDP header lies within the packet: headers < end <=
  // packet.size().
  if (end > packet.size() || end <= headers) return std::unexpected(ParseError::kBadLength);
  return UdpSegment(packet.first(end), headers, end - headers, header.segment_size);
}

std::size_t UdpSegment::PacketSize(std::size_t index) const {
  // An index of Count() or more would wrap the subtraction. With 2900 payload bytes, a segment
  // size of 1400 and 28 header bytes, the sizes are 1428, 1428 and 128.
  return headers_ + std::min(segment_size_, payload_ - index * segment_size_);
}

std::span<const std::uint8_t> UdpSegment::Build(std::size_t index, std::span<std::uint8_t> out) const {
  using namespace netstack::wire;
  const std::size_t size = PacketSize(index);
  const std::size_t ip = headers_ - kUdpHeaderSize;
  std::uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headers_);
  std::memcpy(p + headers_, packet_.data() + headers_ + index * segment_size_, size - headers_);
  if (version() == 4) {
    StoreLength(p + 2, size);
    // The cast lets the identification wrap to 0 after 0xffff.
    Store16(p + 4, static_cast<std::uint16_t>(Load16(p + 4) + index));
    // The sum covers its own field, so the old checksum must be zeroed first. It runs over `ip`
    // bytes, which takes in any IPv4 options.
    Store16(p + 10, 0);
    Store16(p + 10, ChecksumOf({p, ip}));
  } else {
    StoreLength(p + 4, size - kIpv6HeaderSize);
  }
  StoreLength(p + ip + 4, size - ip);
  return {p, size};
}

}  // namespace trelk::tunlink
