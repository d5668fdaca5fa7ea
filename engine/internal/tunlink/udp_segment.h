// A UDP segmentation packet cut back into the datagrams it carries. A sender that writes many
// datagrams in one call (UDP_SEGMENT) reaches a tun with UDP segmentation offload as one packet:
// one IP and UDP header, then the datagrams' payloads back to back, each segment_size bytes but
// the last. The stack relays datagrams one by one, so the link rebuilds each as the packet the
// kernel would have sent for it.
#ifndef TRELK_TUNLINK_UDP_SEGMENT_H
#define TRELK_TUNLINK_UDP_SEGMENT_H

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "netstack/wire/error.h"
#include "tunlink/vnet_header.h"

namespace trelk::tunlink {

class UdpSegment {
 public:
  // Refused: a header that is not UDP segmentation, an IP packet that is not UDP right at the
  // checksum's start (IPv4 options are fine, IPv6 extension headers are not: kUnsupported); no
  // IP (kBadVersion) or less than its fixed header (kTruncated); an IPv4 header length below
  // 20, a UDP header or an IP length past the packet's end, or no payload (kBadLength).
  static std::expected<UdpSegment, netstack::wire::ParseError> Parse(std::span<const std::uint8_t> packet,
                                                                     const VnetHeader& header);

  std::size_t Count() const { return (payload_ + segment_size_ - 1) / segment_size_; }
  // The size of datagram `index`'s packet, its IP and UDP headers included.
  std::size_t PacketSize(std::size_t index) const;
  // Builds datagram `index`'s packet into `out`, which holds PacketSize(index) bytes: the
  // headers with that datagram's lengths (IPv4: the identification counted up per datagram and
  // the header checksum done again), then its payload. The UDP checksum stays as the sender
  // left it: the header vouches for the payload, so the receiver trusts it.
  std::span<const std::uint8_t> Build(std::size_t index, std::span<std::uint8_t> out) const;

  int version() const { return packet_[0] >> 4; }

 private:
  UdpSegment(std::span<const std::uint8_t> packet, std::size_t headers, std::size_t payload,
             std::size_t segment_size)
      : packet_(packet), headers_(headers), payload_(payload), segment_size_(segment_size) {}

  std::span<const std::uint8_t> packet_;
  std::size_t headers_;       // IP and UDP headers
  std::size_t payload_;       // every datagram's payload together
  std::size_t segment_size_;  // one datagram's payload but the last's
};

}  // namespace trelk::tunlink

#endif
