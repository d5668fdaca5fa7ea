// The virtio-net header that a tun made with IFF_VNET_HDR carries in front of every packet, in
// both directions. With segmentation offload it lets one read or write carry a TCP segment of
// up to 64 KB that the kernel splits into, or coalesced from, MSS-sized packets on its side,
// and a checksum left for the receiver to trust (inbound) or the kernel to finish (outbound).
#ifndef TRELK_TUNLINK_VNET_HEADER_H
#define TRELK_TUNLINK_VNET_HEADER_H

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "netstack/wire/error.h"

namespace trelk::tunlink {

// The header as this link sets it up (TUNSETVNETHDRSZ): the version 1 layout with its buffer
// count, 12 bytes.
inline constexpr std::size_t kVnetHeaderSize = 12;
// The largest packet the stack writes once segmentation is on: an IPv4 total length.
inline constexpr std::size_t kMaxSegmentationPacket = 65535;
// Room for the largest one the kernel hands over (an IPv6 payload length, its header beside it).
inline constexpr std::size_t kMaxSegmentationRead = 65535 + 40;

// kUdp: UDP datagrams of segment_size payload bytes each sent in one packet, over either IP
// version; the kernel hands these over only where UDP segmentation was asked for.
enum class Segmentation : std::uint8_t { kNone, kTcpV4, kTcpV6, kUdp };

struct VnetHeader {
  // The transport checksum field holds only the pseudo-header sum; the rest is left to the
  // receiver, from checksum_start on, stored checksum_offset bytes further.
  bool needs_checksum = false;
  bool checksum_valid = false;  // the sender checked the checksum already
  Segmentation segmentation = Segmentation::kNone;
  bool ecn = false;                   // the segment's packets carry congestion marks
  std::uint16_t header_length = 0;    // IP and TCP headers, as the sender saw them
  std::uint16_t segment_size = 0;     // payload bytes per packet of a segmentation packet
  std::uint16_t checksum_start = 0;   // from the IP header's first byte
  std::uint16_t checksum_offset = 0;  // from checksum_start
};

struct VnetPacket {
  VnetHeader header;
  std::span<const std::uint8_t> packet;  // the IP packet behind the header
};

// Parses what one read of such a tun returned. Refused: a frame shorter than the header
// (kTruncated); flags or a segmentation type this link never asks for, or an ECN mark without
// TCP segmentation (kUnsupported); a segmentation packet with no segment size, without a partial
// checksum or of the other IP version (kBadLength, kBadVersion); a checksum position or a header
// length past the packet's end (kBadLength). The packet itself is not looked at beyond its
// version nibble.
std::expected<VnetPacket, netstack::wire::ParseError> ParseVnetPacket(std::span<const std::uint8_t> frame);

// Writes `header` into the first kVnetHeaderSize bytes of `out`, in the device's byte order.
void WriteVnetHeader(std::span<std::uint8_t> out, const VnetHeader& header);

// The header for a packet the stack built: a plain packet gets an empty header (its checksums
// are complete); a TCP segment of packets of `segment_size` payload bytes gets the
// segmentation fields and a partial checksum, which the stack left as the pseudo-header sum.
VnetHeader HeaderForOutbound(std::span<const std::uint8_t> packet, std::uint16_t segment_size);

}  // namespace trelk::tunlink

#endif
