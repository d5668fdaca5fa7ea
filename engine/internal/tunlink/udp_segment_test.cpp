/*
 * Builds UDP segments as a sender would hand them over, cuts them with UdpSegment and checks the
 * pieces with the stack's own IP and UDP parsers. The first test covers both IP versions, lengths,
 * payload order and IPv4 identifications; the second covers bytes behind the IP length. The last
 * starts from well-formed segments, spoils one property per case and expects the matching
 * ParseError.
 */
#include "tunlink/udp_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netstack/wire/ip.h"
#include "netstack/wire/udp.h"

namespace trelk::tunlink {
namespace {

using netstack::Address;
using netstack::wire::ParseError;
using Bytes = std::vector<std::uint8_t>;

// One IP packet carrying a UDP header and `payload`, as a sender with UDP_SEGMENT hands it over,
// with the header that comes with it.
struct Sent {
  Bytes packet;
  VnetHeader header;
};

// Builds the packet back to front: room for all of it, the payload, then the IP header and the UDP
// header. The IP length covers the whole payload, as Parse expects, and not one datagram's. An
// empty payload gives a packet of headers alone, which the refusal test uses.
Sent UdpSegmentOf(const std::string& src, const std::string& dst, const Bytes& payload,
                  std::uint16_t segment_size) {
  namespace wire = netstack::wire;
  const Address from = Address::Parse(src), to = Address::Parse(dst);
  const std::size_t ip = wire::IpHeaderSize(from);
  Sent sent;
  sent.packet.resize(ip + wire::kUdpHeaderSize + payload.size());
  std::copy(payload.begin(), payload.end(), sent.packet.begin() + ip + wire::kUdpHeaderSize);
  wire::WriteIpHeader(sent.packet, {from, to, wire::kProtoUdp, 64, 0, 0x1234},
                      wire::kUdpHeaderSize + payload.size());
  wire::WriteUdp(std::span(sent.packet).subspan(ip), 5000, 443, from, to);
  // The checksum starts at the UDP header and its field lies 6 bytes in. For IPv4 that makes a
  // header length of 28 and a start of 20, for IPv6 48 and 40.
  sent.header = {true,
                 false,
                 Segmentation::kUdp,
                 false,
                 static_cast<std::uint16_t>(ip + 8),
                 segment_size,
                 static_cast<std::uint16_t>(ip),
                 6};
  return sent;
}

// The i * 7 term alone repeats after 256 bytes; i / 251 breaks that, so a payload cut at the wrong
// offset shows. At 1200 bytes a datagram, the first bytes of the four datagrams are 0, 212, 169
// and 126.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Each datagram comes out as a packet of its own that the stack's parsers take: IP lengths and
// IPv4's header checksum right, the UDP length that of its payload, the payloads in order.
TEST(UdpSegmentTest, CutsIntoDatagramsThatParseAlone) {
  for (const auto& [src, dst] : {std::pair{"10.0.0.2", "198.18.0.9"}, std::pair{"fd00::2", "fd54::9"}}) {
    // 4100 bytes at 1200 each round up to four datagrams, the last with 500 bytes, so both full
    // and short sizes are met.
    const Bytes payload = Pattern(3 * 1200 + 500);
    const Sent sent = UdpSegmentOf(src, dst, payload, 1200);
    auto segment = UdpSegment::Parse(sent.packet, sent.header);
    ASSERT_TRUE(segment) << src;
    ASSERT_EQ(segment->Count(), 4u);
    EXPECT_EQ(segment->version(), Address::Parse(src).IsV4() ? 4 : 6);
    Bytes joined;
    std::vector<std::uint16_t> ids;
    for (std::size_t i = 0; i < segment->Count(); ++i) {
      // The buffer has exactly the datagram's size, the least that Build may be given.
      Bytes out(segment->PacketSize(i));
      const auto built = segment->Build(i, out);
      ASSERT_EQ(built.size(), out.size());
      auto ip = netstack::wire::ParseIp(built);
      ASSERT_TRUE(ip) << src << " datagram " << i;
      // Build copies the sender's UDP checksum, made for the whole segment, into each datagram. It
      // does not match a single datagram, so the parser is told to trust it.
      auto udp = netstack::wire::ParseUdp(ip->payload, ip->src, ip->dst, netstack::wire::Checksums::kTrusted);
      ASSERT_TRUE(udp) << src << " datagram " << i;
      EXPECT_EQ(udp->src_port, 5000);
      EXPECT_EQ(udp->dst_port, 443);
      EXPECT_EQ(udp->payload.size(), i < 3 ? 1200u : 500u);
      joined.insert(joined.end(), udp->payload.begin(), udp->payload.end());
      if (ip->src.IsV4()) ids.push_back(static_cast<std::uint16_t>(built[4] << 8 | built[5]));
    }
    EXPECT_EQ(joined, payload);
    // IPv6 has no identification in its fixed header, so the list stays empty there.
    if (!ids.empty()) {
      EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x1234, 0x1235, 0x1236, 0x1237}));
    }
  }
}

// The IP length decides where the payload ends, not the number of bytes read.
TEST(UdpSegmentTest, ALengthBelowTheBytesReadEndsThePayload) {
  Sent sent = UdpSegmentOf("10.0.0.2", "10.0.0.9", Pattern(2000), 1000);
  sent.packet.resize(sent.packet.size() + 30, 0xee);  // bytes past the IP length
  auto segment = UdpSegment::Parse(sent.packet, sent.header);
  ASSERT_TRUE(segment);
  // The count is what catches the trailing bytes: 2000 payload bytes give 2 datagrams, but 2030
  // would give 3. The size of datagram 1 would be 1028 either way.
  ASSERT_EQ(segment->Count(), 2u);
  EXPECT_EQ(segment->PacketSize(1), 28u + 1000u);
}

TEST(UdpSegmentTest, RefusesWhatIsNoUdpSegment) {
  const Sent v4 = UdpSegmentOf("10.0.0.2", "10.0.0.9", Pattern(3000), 1000);
  const Sent v6 = UdpSegmentOf("fd00::2", "fd00::9", Pattern(3000), 1000);
  // Takes the segment by value, so the shared v4 and v6 stay intact for the next case.
  const auto changed = [](Sent s, auto change) {
    change(s);
    return s;
  };
  struct Refused {
    const char* name;
    Sent sent;
    ParseError error;
  };
  // Some cases sit right at a limit. One byte less leaves 3027 bytes for an IPv4 length of 3028;
  // with no payload the IP length equals the 28 header bytes; 19 and 39 bytes are one short of the
  // fixed IP headers.
  const std::vector<Refused> cases = {
      {"a TCP segment's header", changed(v4, [](Sent& s) { s.header.segmentation = Segmentation::kTcpV4; }),
       ParseError::kUnsupported},
      {"no segment size", changed(v4, [](Sent& s) { s.header.segment_size = 0; }), ParseError::kUnsupported},
      {"TCP inside", changed(v4, [](Sent& s) { s.packet[9] = netstack::wire::kProtoTcp; }),
       ParseError::kUnsupported},
      {"UDP not where the IPv4 header ends", changed(v4, [](Sent& s) { s.header.checksum_start = 24; }),
       ParseError::kUnsupported},
      {"an IPv6 extension header first", changed(v6, [](Sent& s) { s.packet[6] = 0; }),
       ParseError::kUnsupported},
      {"UDP not right after the IPv6 header", changed(v6, [](Sent& s) { s.header.checksum_start = 48; }),
       ParseError::kUnsupported},
      {"IPv4 header length below 20, UDP inside it",
       changed(v4,
               [](Sent& s) {
                 // Version 4 with a header length of 0. With the checksum start also 0 the two
                 // agree and the protocol byte is still UDP, so the check against 20 is what
                 // refuses this packet.
                 s.packet[0] = 0x40;
                 s.header.checksum_start = 0;
               }),
       ParseError::kBadLength},
      {"IPv4 length past the bytes", changed(v4, [](Sent& s) { s.packet.resize(s.packet.size() - 1); }),
       ParseError::kBadLength},
      {"IPv6 length past the bytes", changed(v6, [](Sent& s) { s.packet.resize(s.packet.size() - 1); }),
       ParseError::kBadLength},
      {"no payload", UdpSegmentOf("10.0.0.2", "10.0.0.9", {}, 1000), ParseError::kBadLength},
      {"shorter than an IPv4 header", changed(v4, [](Sent& s) { s.packet.resize(19); }),
       ParseError::kTruncated},
      {"shorter than an IPv6 header", changed(v6, [](Sent& s) { s.packet.resize(39); }),
       ParseError::kTruncated},
      {"no IP", changed(v4, [](Sent& s) { s.packet[0] = 0x25; }), ParseError::kBadVersion},
  };
  for (const Refused& c : cases) {
    auto segment = UdpSegment::Parse(c.sent.packet, c.sent.header);
    // Must stop the test when a case is accepted, because error() may not be read from an expected
    // that holds a value.
    ASSERT_FALSE(segment) << c.name;
    EXPECT_EQ(segment.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace trelk::tunlink
