/*
 * Translates between the raw virtio-net header in front of a tun packet and the VnetHeader the
 * link works with. ParseVnetPacket checks an incoming header against its packet, so that later
 * code can use the checksum position and segment size without checking them again. On the way out,
 * HeaderForOutbound derives the header from a finished packet and WriteVnetHeader stores it, both
 * without checks of their own.
 */
#include "tunlink/vnet_header.h"

// The kernel header names a member `class`, a keyword here.
#define class class_
#include <linux/virtio_net.h>
#undef class

#include <cstring>

namespace trelk::tunlink {

namespace {

using netstack::wire::ParseError;

// The size check and the copies below treat the two sizes as one; a difference would shift the
// packet behind the header.
static_assert(sizeof(virtio_net_hdr_v1) == kVnetHeaderSize);

constexpr std::size_t kTcpChecksumOffset = 16;
// UDP segmentation (USO), newer than the kernel headers the build may have.
constexpr std::uint8_t kGsoUdpL4 = 5;
constexpr std::uint8_t kKnownFlags = VIRTIO_NET_HDR_F_NEEDS_CSUM | VIRTIO_NET_HDR_F_DATA_VALID;

}  // namespace

std::expected<VnetPacket, ParseError> ParseVnetPacket(std::span<const std::uint8_t> frame) {
  if (frame.size() < kVnetHeaderSize) return std::unexpected(ParseError::kTruncated);
  virtio_net_hdr_v1 raw;
  // Copied because the frame need not be aligned for the struct. No bytes are swapped here or in
  // WriteVnetHeader, so the fields are in the host's order.
  std::memcpy(&raw, frame.data(), sizeof raw);
  VnetPacket out;
  out.packet = frame.subspan(kVnetHeaderSize);
  // An unknown flag could change what the header means, so the frame is refused and the flag is
  // not ignored.
  if ((raw.flags & ~kKnownFlags) != 0) return std::unexpected(ParseError::kUnsupported);
  VnetHeader& h = out.header;
  h.needs_checksum = (raw.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0;
  h.checksum_valid = (raw.flags & VIRTIO_NET_HDR_F_DATA_VALID) != 0;
  h.ecn = (raw.gso_type & VIRTIO_NET_HDR_GSO_ECN) != 0;
  h.header_length = raw.hdr_len;
  h.segment_size = raw.gso_size;
  h.checksum_start = raw.csum_start;
  h.checksum_offset = raw.csum_offset;
  // ECN is a bit on top of the type, so it is masked out before the choice. It is accepted with
  // the two TCP types and refused with the others.
  switch (raw.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_NONE:
      if (h.ecn) return std::unexpected(ParseError::kUnsupported);
      break;
    case VIRTIO_NET_HDR_GSO_TCPV4:
      h.segmentation = Segmentation::kTcpV4;
      break;
    case VIRTIO_NET_HDR_GSO_TCPV6:
      h.segmentation = Segmentation::kTcpV6;
      break;
    case kGsoUdpL4:
      if (h.ecn) return std::unexpected(ParseError::kUnsupported);
      h.segmentation = Segmentation::kUdp;
      break;
    default:
      return std::unexpected(ParseError::kUnsupported);
  }
  // Added as size_t, since two 16-bit fields can sum past 65535. A start of 20 and an offset of 16
  // need a packet of at least 38 bytes.
  if (h.needs_checksum &&
      std::size_t{h.checksum_start} + h.checksum_offset + sizeof(std::uint16_t) > out.packet.size())
    return std::unexpected(ParseError::kBadLength);
  if (h.segmentation != Segmentation::kNone) {
    if (h.segment_size == 0 || !h.needs_checksum || h.header_length > out.packet.size())
      return std::unexpected(ParseError::kBadLength);
    const int version = out.packet.front() >> 4;  // not empty: the checksum lies within it
    // UDP has one type for both IP versions, while each TCP type names its own: kTcpV6 on a packet
    // starting with 0x45 is refused. Packets that are not segments pass with any version.
    const bool known = h.segmentation == Segmentation::kUdp
                           ? version == 4 || version == 6
                           : version == (h.segmentation == Segmentation::kTcpV4 ? 4 : 6);
    if (!known) return std::unexpected(ParseError::kBadVersion);
  }
  return out;
}

// `out` must hold at least kVnetHeaderSize bytes; what lies behind them is left alone. The buffer
// count, which VnetHeader does not carry, is written as 0.
void WriteVnetHeader(std::span<std::uint8_t> out, const VnetHeader& header) {
  virtio_net_hdr_v1 raw{};
  raw.flags = static_cast<std::uint8_t>((header.needs_checksum ? VIRTIO_NET_HDR_F_NEEDS_CSUM : 0) |
                                        (header.checksum_valid ? VIRTIO_NET_HDR_F_DATA_VALID : 0));
  switch (header.segmentation) {
    case Segmentation::kNone:
      raw.gso_type = VIRTIO_NET_HDR_GSO_NONE;
      break;
    case Segmentation::kTcpV4:
      raw.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
      break;
    case Segmentation::kTcpV6:
      raw.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
      break;
    case Segmentation::kUdp:
      raw.gso_type = kGsoUdpL4;
      break;
  }
  // Must follow the switch, which assigns the type and would overwrite the bit.
  if (header.ecn) raw.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
  raw.hdr_len = header.header_length;
  raw.gso_size = header.segment_size;
  raw.csum_start = header.checksum_start;
  raw.csum_offset = header.checksum_offset;
  std::memcpy(out.data(), &raw, sizeof raw);
}

// A segment size of 0 marks an ordinary packet and returns before any byte is read. Otherwise the
// packet must already hold its IP and TCP headers, as no length is checked.
VnetHeader HeaderForOutbound(std::span<const std::uint8_t> packet, std::uint16_t segment_size) {
  VnetHeader h;
  if (segment_size == 0) return h;
  // The stack writes no IPv4 options and no IPv6 extension headers in front of TCP.
  const bool v4 = (packet[0] >> 4) == 4;
  const std::size_t ip = v4 ? static_cast<std::size_t>(packet[0] & 0x0f) * 4 : 40;
  // The high four bits count 32-bit words. A byte of 0x80 gives 32 TCP header bytes, so behind a
  // 20-byte IPv4 header header_length becomes 52.
  const std::size_t tcp = static_cast<std::size_t>(packet[ip + 12] >> 4) * 4;
  h.needs_checksum = true;
  h.segmentation = v4 ? Segmentation::kTcpV4 : Segmentation::kTcpV6;
  h.header_length = static_cast<std::uint16_t>(ip + tcp);
  h.segment_size = segment_size;
  h.checksum_start = static_cast<std::uint16_t>(ip);
  h.checksum_offset = kTcpChecksumOffset;
  return h;
}

}  // namespace trelk::tunlink
