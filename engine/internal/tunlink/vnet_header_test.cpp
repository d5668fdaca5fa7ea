/*
 * Checks the tun packet header code against the kernel's own struct and constants. Frame lays out
 * raw header bytes without WriteVnetHeader, so the parser is tested apart from the writer: first
 * on frames it must refuse, then on ones it must take. Written headers are then sent back through
 * the parser, and headers built for outbound packets are checked field by field.
 */
#include "tunlink/vnet_header.h"

#include <gtest/gtest.h>
// The kernel header names a member `class`, a keyword here.
#define class class_
#include <linux/virtio_net.h>
#undef class

#include <cstring>
#include <vector>

namespace trelk::tunlink {
namespace {

using netstack::wire::ParseError;
using Bytes = std::vector<std::uint8_t>;

// A frame: the raw header fields, then a packet of `size` bytes starting with `first`.
Bytes Frame(std::uint8_t flags, std::uint8_t type, std::uint16_t hdr_len, std::uint16_t gso_size,
            std::uint16_t start, std::uint16_t offset, std::uint8_t first, std::size_t size) {
  // The struct is 12 bytes, the same as kVnetHeaderSize, so the copy below fits even when size is
  // 0. Zeroing it first leaves the buffer count, which no argument sets, at 0.
  virtio_net_hdr_v1 raw{};
  raw.flags = flags;
  raw.gso_type = type;
  raw.hdr_len = hdr_len;
  raw.gso_size = gso_size;
  raw.csum_start = start;
  raw.csum_offset = offset;
  Bytes frame(kVnetHeaderSize + size, 0);
  std::memcpy(frame.data(), &raw, sizeof raw);
  // An empty packet has no first byte; the index would be one past the vector's end.
  if (size > 0) frame[kVnetHeaderSize] = first;
  return frame;
}

constexpr std::uint8_t kCsum = VIRTIO_NET_HDR_F_NEEDS_CSUM;
constexpr std::uint8_t kV4 = VIRTIO_NET_HDR_GSO_TCPV4;
constexpr std::uint8_t kV6 = VIRTIO_NET_HDR_GSO_TCPV6;
constexpr std::uint8_t kUdp = 5;  // VIRTIO_NET_HDR_GSO_UDP_L4

struct Refused {
  const char* name;
  Bytes frame;
  ParseError error;
};

TEST(VnetHeaderTest, RefusesMalformedHeaders) {
  // In "checksum past the end", start 20, offset 19 and the field's own 2 bytes come to 41, one
  // more than the packet's 40. With 0xffff twice the sum is 131072, which cut to 16 bits would be
  // 0 and seem to fit, so that case guards against adding in a type that wraps.
  const std::vector<Refused> cases = {
      {"shorter than the header", Bytes(kVnetHeaderSize - 1, 0), ParseError::kTruncated},
      {"unknown flag", Frame(VIRTIO_NET_HDR_F_RSC_INFO, 0, 0, 0, 0, 0, 0x45, 40), ParseError::kUnsupported},
      {"UDP fragmentation", Frame(kCsum, VIRTIO_NET_HDR_GSO_UDP, 28, 1000, 20, 6, 0x45, 2000),
       ParseError::kUnsupported},
      {"unknown type", Frame(kCsum, 2, 40, 1000, 20, 16, 0x45, 2000), ParseError::kUnsupported},
      {"ECN on UDP segmentation", Frame(kCsum, kUdp | VIRTIO_NET_HDR_GSO_ECN, 28, 1000, 20, 6, 0x45, 2000),
       ParseError::kUnsupported},
      {"UDP segmentation of no IP", Frame(kCsum, kUdp, 28, 1000, 20, 6, 0x00, 2000), ParseError::kBadVersion},
      {"UDP segmentation with no segment size", Frame(kCsum, kUdp, 28, 0, 20, 6, 0x45, 2000),
       ParseError::kBadLength},
      {"ECN without segmentation", Frame(0, VIRTIO_NET_HDR_GSO_ECN, 0, 0, 0, 0, 0x45, 40),
       ParseError::kUnsupported},
      {"no segment size", Frame(kCsum, kV4, 40, 0, 20, 16, 0x45, 3000), ParseError::kBadLength},
      {"segmentation without a partial checksum", Frame(0, kV4, 40, 1448, 0, 0, 0x45, 3000),
       ParseError::kBadLength},
      {"checksum past the end", Frame(kCsum, 0, 0, 0, 20, 19, 0x45, 40), ParseError::kBadLength},
      {"checksum start far past the end", Frame(kCsum, 0, 0, 0, 0xffff, 0xffff, 0x45, 40),
       ParseError::kBadLength},
      {"checksum with no packet", Frame(kCsum, 0, 0, 0, 0, 0, 0, 0), ParseError::kBadLength},
      {"header length past the end", Frame(kCsum, kV4, 3001, 1448, 20, 16, 0x45, 3000),
       ParseError::kBadLength},
      {"IPv6 packet marked IPv4", Frame(kCsum, kV4, 60, 1428, 40, 16, 0x60, 3000), ParseError::kBadVersion},
      {"IPv4 packet marked IPv6", Frame(kCsum, kV6, 40, 1448, 20, 16, 0x45, 3000), ParseError::kBadVersion},
  };
  for (const Refused& c : cases) {
    auto parsed = ParseVnetPacket(c.frame);
    // Ends the test at the first frame accepted, since error() must not be called on a result that
    // holds a value.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

TEST(VnetHeaderTest, TakesPlainAndSegmentationPackets) {
  // Kept in a variable because the parsed packet is a span into the frame, read below.
  const Bytes plain_frame = Frame(0, 0, 0, 0, 0, 0, 0x45, 40);
  auto plain = ParseVnetPacket(plain_frame);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header.segmentation, Segmentation::kNone);
  EXPECT_FALSE(plain->header.needs_checksum);
  EXPECT_EQ(plain->packet.size(), 40u);
  EXPECT_EQ(plain->packet.front(), 0x45);

  // Exactly the header and nothing behind it: there is no version nibble to read, and a plain
  // packet needs none.
  const Bytes empty_frame(kVnetHeaderSize, 0);
  auto empty = ParseVnetPacket(empty_frame);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->packet.empty());

  // The frame is a temporary, gone after this statement, so the checks below use only the header's
  // copied fields and the span's size, not its bytes. ECN is a bit set on top of the type.
  auto v4 = ParseVnetPacket(Frame(kCsum | VIRTIO_NET_HDR_F_DATA_VALID, kV4 | VIRTIO_NET_HDR_GSO_ECN, 52, 1448,
                                  20, 16, 0x45, 60000));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->header.segmentation, Segmentation::kTcpV4);
  EXPECT_TRUE(v4->header.needs_checksum);
  EXPECT_TRUE(v4->header.checksum_valid);
  EXPECT_TRUE(v4->header.ecn);
  EXPECT_EQ(v4->header.header_length, 52);
  EXPECT_EQ(v4->header.segment_size, 1448);
  EXPECT_EQ(v4->header.checksum_start, 20);
  EXPECT_EQ(v4->header.checksum_offset, 16);
  EXPECT_EQ(v4->packet.size(), 60000u);

  // The checksum field may end exactly at the packet's end.
  auto v6 = ParseVnetPacket(Frame(kCsum, kV6, 58, 1428, 40, 16, 0x60, 58));
  // 40 + 16 + 2 is 58, the packet's size, and the header length of 58 sits on the same limit.
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->header.segmentation, Segmentation::kTcpV6);

  // UDP segmentation names no IP version: either one.
  for (const std::uint8_t first : {0x45, 0x60}) {
    // The IP header's length, with 8 bytes of UDP header after it; the 3000 bytes of payload stand
    // for packets of 1200, 1200 and 600.
    const std::uint16_t ip = first == 0x45 ? 20 : 40;
    auto udp = ParseVnetPacket(Frame(kCsum, kUdp, ip + 8, 1200, ip, 6, first, ip + 8 + 3000));
    ASSERT_TRUE(udp) << int{first};
    EXPECT_EQ(udp->header.segmentation, Segmentation::kUdp);
    EXPECT_EQ(udp->header.segment_size, 1200);
  }
}

TEST(VnetHeaderTest, WrittenHeadersParseBack) {
  for (const VnetHeader& written : {VnetHeader{true, false, Segmentation::kTcpV6, true, 72, 1428, 40, 16},
                                    VnetHeader{true, true, Segmentation::kUdp, false, 48, 1200, 40, 6}}) {
    Bytes frame(kVnetHeaderSize + 3000, 0);
    WriteVnetHeader(frame, written);
    // kTcpV6 needs version 6 here, and a nibble left at zero would be refused for either header.
    frame[kVnetHeaderSize] = 0x60;
    auto parsed = ParseVnetPacket(frame);
    ASSERT_TRUE(parsed);
    const VnetHeader& h = parsed->header;
    EXPECT_EQ(h.needs_checksum, written.needs_checksum);
    EXPECT_EQ(h.checksum_valid, written.checksum_valid);
    EXPECT_EQ(h.segmentation, written.segmentation);
    EXPECT_EQ(h.ecn, written.ecn);
    EXPECT_EQ(h.header_length, written.header_length);
    EXPECT_EQ(h.segment_size, written.segment_size);
    EXPECT_EQ(h.checksum_start, written.checksum_start);
    EXPECT_EQ(h.checksum_offset, written.checksum_offset);
  }
}

TEST(VnetHeaderTest, OutboundSegmentsNameTheirHeadersAndChecksum) {
  // IPv4 with a 32-byte TCP header (data offset 8), IPv6 with a 20-byte one.
  Bytes v4(20 + 32 + 4000, 0);
  v4[0] = 0x45;
  // The data offset counts 32-bit words in the high four bits of byte 12: 8 words are 32 bytes, so
  // the headers end at 20 + 32 = 52.
  v4[20 + 12] = 8 << 4;
  const VnetHeader a = HeaderForOutbound(v4, 1448);
  EXPECT_EQ(a.segmentation, Segmentation::kTcpV4);
  EXPECT_TRUE(a.needs_checksum);
  EXPECT_EQ(a.header_length, 52);
  EXPECT_EQ(a.segment_size, 1448);
  EXPECT_EQ(a.checksum_start, 20);
  EXPECT_EQ(a.checksum_offset, 16);

  Bytes v6(40 + 20 + 4000, 0);
  v6[0] = 0x60;
  v6[40 + 12] = 5 << 4;
  const VnetHeader b = HeaderForOutbound(v6, 1440);
  EXPECT_EQ(b.segmentation, Segmentation::kTcpV6);
  EXPECT_EQ(b.header_length, 60);
  EXPECT_EQ(b.checksum_start, 40);

  // A plain packet's header says nothing: its checksums are complete.
  const VnetHeader plain = HeaderForOutbound(v4, 0);
  // The packet is the same 4052 bytes as above, so the segment size of 0 alone makes it plain.
  EXPECT_EQ(plain.segmentation, Segmentation::kNone);
  EXPECT_FALSE(plain.needs_checksum);
  EXPECT_EQ(plain.header_length, 0);
}

}  // namespace
}  // namespace trelk::tunlink
