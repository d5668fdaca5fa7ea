/*
 * Parses UDP datagrams and ICMP echo requests out of whole packets made by the testing helpers,
 * over IPv4 and IPv6. Each test runs ParseIp first and hands the payload on, with the two
 * addresses where the checksum covers them. Faults are put into copies of a good packet, so each
 * expected error has a single cause.
 */
#include <gtest/gtest.h>

#include "netstack/testing/packets.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/icmp.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/udp.h"

namespace netstack::wire {
namespace {

using testing::Bytes;

const Bytes kData = {'q', 'u', 'e', 'r', 'y'};

struct Family {
  const char* name;
  AddrPort client;
  AddrPort dest;
};

class UdpFamilies : public ::testing::TestWithParam<Family> {};

TEST_P(UdpFamilies, RoundTripAndDamage) {
  const Family& f = GetParam();
  Bytes p = testing::UdpPacket(f.client, f.dest, kData);
  auto ip = ParseIp(p);
  ASSERT_TRUE(ip);
  auto d = ParseUdp(ip->payload, ip->src, ip->dst);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->src_port, f.client.port);
  EXPECT_EQ(d->dst_port, f.dest.port);
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), kData);

  // The UDP header starts right after the IP header, so in the packet its length field is at udp +
  // 4 and its checksum at udp + 6.
  const size_t udp = ip->header.size();
  Bytes flipped = p;
  // The last byte belongs to the payload, so ParseIp still succeeds and only the UDP checksum is
  // wrong; with kTrusted the same bytes parse.
  flipped.back() ^= 0x20;
  EXPECT_EQ(ParseUdp(ParseIp(flipped)->payload, ip->src, ip->dst).error(), ParseError::kBadChecksum);
  EXPECT_TRUE(ParseUdp(ParseIp(flipped)->payload, ip->src, ip->dst, Checksums::kTrusted));

  Bytes short_len = p;
  // One less than the 8 bytes of the header, which the length has to cover.
  Store16(&short_len[udp + 4], 7);
  EXPECT_EQ(ParseUdp(ParseIp(short_len)->payload, ip->src, ip->dst).error(), ParseError::kBadLength);
  Bytes long_len = p;
  // 8 + 5 + 1 = 14, one more than the 13 bytes the IP packet carries.
  Store16(&long_len[udp + 4], static_cast<uint16_t>(8 + kData.size() + 1));
  EXPECT_EQ(ParseUdp(ParseIp(long_len)->payload, ip->src, ip->dst).error(), ParseError::kTruncated);
  EXPECT_EQ(ParseUdp(ip->payload.first(7), ip->src, ip->dst).error(), ParseError::kTruncated);

  // A zero checksum means "none" over IPv4 only.
  Bytes none = p;
  Store16(&none[udp + 6], 0);
  EXPECT_EQ(ParseUdp(ParseIp(none)->payload, ip->src, ip->dst).has_value(), f.client.addr.IsV4());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpFamilies,
    ::testing::Values(Family{"V4", {Address::Parse("10.0.0.2"), 5353}, {Address::Parse("198.18.0.1"), 53}},
                      Family{"V6", {Address::Parse("fd00::2"), 5353}, {Address::Parse("2001:db8::53"), 53}}),
    [](const auto& info) { return info.param.name; });

TEST(Udp, ComputedZeroChecksumIsSentAsAllOnes) {
  // Find a payload whose checksum comes out zero and check it goes on the wire as 0xffff.
  const AddrPort a{Address::Parse("10.0.0.1"), 1}, b{Address::Parse("10.0.0.2"), 2};
  // The two payload bytes form one 16-bit word of the sum, so trying every value is bound to reach
  // a checksum of zero.
  for (uint32_t v = 0; v < 0x10000; ++v) {
    const Bytes payload = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Bytes p = testing::UdpPacket(a, b, payload);
    // Offset 26 is the 20-byte IPv4 header plus 6. The ones' complement sum of nonzero data is
    // never zero, so 0xffff appears here only in place of a computed zero.
    if (Load16(&p[26]) == 0xffff) {
      EXPECT_TRUE(ParseUdp(ParseIp(p)->payload, a.addr, b.addr));
      return;
    }
  }
  FAIL() << "no payload gave a zero checksum";
}

TEST(Icmp, EchoRequestsOfBothFamiliesParse) {
  const Address c4 = Address::Parse("10.0.0.2"), d4 = Address::Parse("203.0.113.7");
  const Bytes p4 = testing::EchoRequest(c4, d4, 7, 1, kData);
  auto ip4 = ParseIp(p4);
  auto m4 = ParseIcmpV4(ip4->payload);
  ASSERT_TRUE(m4);
  EXPECT_EQ(m4->type, icmp4::kEchoRequest);
  EXPECT_EQ(m4->message.size(), 8 + kData.size());

  const Address c6 = Address::Parse("fd00::2"), d6 = Address::Parse("2001:db8::7");
  const Bytes p6 = testing::EchoRequest(c6, d6, 7, 1, kData);
  auto ip6 = ParseIp(p6);
  auto m6 = ParseIcmpV6(ip6->payload, c6, d6);
  ASSERT_TRUE(m6);
  EXPECT_EQ(m6->type, icmp6::kEchoRequest);
  // The ICMPv6 checksum covers the pseudo header; the ICMPv4 one does not.
  EXPECT_EQ(ParseIcmpV6(ip6->payload, c6, c6).error(), ParseError::kBadChecksum);
  Bytes bad(ip4->payload.begin(), ip4->payload.end());
  // Byte 8 is the first data byte after the 8-byte ICMP header; one changed bit is enough to break
  // the checksum.
  bad[8] ^= 1;
  EXPECT_EQ(ParseIcmpV4(bad).error(), ParseError::kBadChecksum);
  // These bytes are damaged too, but the length is judged before the checksum, so the error is
  // kTruncated.
  EXPECT_EQ(ParseIcmpV4(std::span(bad).first(7)).error(), ParseError::kTruncated);
}

}  // namespace
}  // namespace netstack::wire
