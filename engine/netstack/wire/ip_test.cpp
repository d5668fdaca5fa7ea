/*
 * Checks the IPv4 and IPv6 parsers against packets built in memory by the testing helpers. Valid
 * packets are parsed and their fields compared with the inputs. The rejection tables start from a
 * valid packet or build a bad one, and expect one exact error, so they also pin which check fires
 * first. IPv6 packets with extension headers are put together by one helper that links the
 * next-header bytes, and the 8-byte header bodies below feed it.
 */
#include "netstack/wire/ip.h"

#include <gtest/gtest.h>

#include <functional>

#include "netstack/testing/packets.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"

namespace netstack::wire {
namespace {

using testing::Bytes;

const Address kClient4 = Address::Parse("10.0.0.2");
const Address kDest4 = Address::Parse("203.0.113.7");
const Address kClient6 = Address::Parse("fd00::2");
const Address kDest6 = Address::Parse("2001:db8::7");
// With the 20-byte IPv4 header these ten bytes make a 30-byte packet, which is what the length
// cases below are measured against.
const Bytes kData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Recomputes the header checksum after a test has edited the header, so that the edit itself is
// what the parser judges. The field is zeroed first because the sum runs over it too. The length
// comes from the IHL nibble, so p[0] must already be final: 0x46 sums 6 * 4 = 24 bytes.
void FixIpv4Checksum(Bytes& p) {
  Store16(&p[10], 0);
  Store16(&p[10], ChecksumOf(std::span(p).first((p[0] & 0x0f) * 4)));
}

TEST(Ipv4, WrittenHeaderParsesBack) {
  Bytes p = testing::IpPacket(kClient4, kDest4, kProtoUdp, kData);
  p.insert(p.end(), {0, 0, 0});  // link padding is cut off by the total length
  auto ip = ParseIpv4(p);
  ASSERT_TRUE(ip) << ToString(ip.error());
  EXPECT_EQ(ip->src, kClient4);
  EXPECT_EQ(ip->dst, kDest4);
  EXPECT_EQ(ip->protocol, kProtoUdp);
  EXPECT_EQ(ip->ttl, 64);
  EXPECT_EQ(Bytes(ip->payload.begin(), ip->payload.end()), kData);
  EXPECT_EQ(ParseIp(p)->dst, kDest4);
}

TEST(Ipv4, OptionsAreSkipped) {
  Bytes p = testing::IpPacket(kClient4, kDest4, kProtoUdp, kData);
  p.insert(p.begin() + 20, {1, 1, 1, 0});  // four bytes of options: NOP NOP NOP END
  // Inserting options makes three fields stale. The IHL goes from 5 to 6 words, the total length
  // from 30 to 34, and the checksum must come last because it covers both.
  p[0] = 0x46;
  Store16(&p[2], static_cast<uint16_t>(p.size()));
  FixIpv4Checksum(p);
  auto ip = ParseIpv4(p);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->header.size(), 24u);
  EXPECT_EQ(Bytes(ip->payload.begin(), ip->payload.end()), kData);
}

// One way to damage a valid packet: `spoil` edits it in place and `error` is what the parser must
// then return. `name` becomes part of the generated test's name, so it has to be unique in its
// table and hold only letters, digits and underscores.
struct Malformed {
  const char* name;
  std::function<void(Bytes&)> spoil;
  ParseError error;
};

class Ipv4Malformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(Ipv4Malformed, IsRejected) {
  Bytes p = testing::IpPacket(kClient4, kDest4, kProtoUdp, kData);
  GetParam().spoil(p);
  auto ip = ParseIpv4(p);
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error(), GetParam().error);
}

// Cases that change total length or fragment bits redo the checksum, otherwise kBadChecksum could
// hide the error under test. Version6 and the two IHL cases leave it stale, so those checks must
// come before the checksum. IhlPastPacket claims 24 header bytes in a 22-byte packet. Total
// lengths 19 and 31 fall just outside the valid 20 to 30. HeaderChecksum flips one TTL bit, 64 to
// 65. In the fragment word 0x2000 is the more-fragments flag, and 0x0001 an offset of one 8-byte
// unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv4Malformed,
    ::testing::Values(Malformed{"Empty", [](Bytes& p) { p.clear(); }, ParseError::kTruncated},
                      Malformed{"ShortHeader", [](Bytes& p) { p.resize(19); }, ParseError::kTruncated},
                      Malformed{"Version6", [](Bytes& p) { p[0] = 0x65; }, ParseError::kBadVersion},
                      Malformed{"IhlBelowFive", [](Bytes& p) { p[0] = 0x44; }, ParseError::kBadLength},
                      Malformed{"IhlPastPacket",
                                [](Bytes& p) { p.resize(22), p[0] = 0x46, Store16(&p[2], 22); },
                                ParseError::kTruncated},
                      Malformed{"TotalBelowHeader", [](Bytes& p) { Store16(&p[2], 19), FixIpv4Checksum(p); },
                                ParseError::kBadLength},
                      Malformed{"TotalPastPacket", [](Bytes& p) { Store16(&p[2], 31), FixIpv4Checksum(p); },
                                ParseError::kTruncated},
                      Malformed{"HeaderChecksum", [](Bytes& p) { p[8] ^= 1; }, ParseError::kBadChecksum},
                      Malformed{"MoreFragments", [](Bytes& p) { Store16(&p[6], 0x2000), FixIpv4Checksum(p); },
                                ParseError::kUnsupported},
                      Malformed{"LaterFragment", [](Bytes& p) { Store16(&p[6], 0x0001), FixIpv4Checksum(p); },
                                ParseError::kUnsupported}),
    [](const auto& info) { return info.param.name; });

// An IPv6 packet whose upper layer follows the given extension headers; each entry is the
// header's own bytes without its next-header byte, which is filled in.
Bytes Ipv6With(std::vector<std::pair<uint8_t, Bytes>> ext, uint8_t upper, const Bytes& data) {
  Bytes body;
  for (size_t i = 0; i < ext.size(); ++i) {
    // A header's type is stored in the header before it, so each entry writes the type of its
    // successor and the last one writes `upper`. For {{60, kPad6}} and TCP the body starts 6, 0,
    // 1, 4, and the 60 itself goes into the fixed IPv6 header.
    const uint8_t next = i + 1 < ext.size() ? ext[i + 1].first : upper;
    body.push_back(next);
    body.insert(body.end(), ext[i].second.begin(), ext[i].second.end());
  }
  body.insert(body.end(), data.begin(), data.end());
  return testing::IpPacket(kClient6, kDest6, ext.empty() ? upper : ext[0].first, body);
}

// The helper puts the next-header byte in front, so seven bytes here make an 8-byte header. The
// leading 0 is the length in 8-byte units beyond the first eight.
const Bytes kPad6 = {0, 1, 4, 0, 0, 0, 0};  // 8-byte options header: PadN of 4
const Bytes kAtomicFragment = {0, 0, 0, 0, 0, 0, 9};
// Bytes 1 and 2 hold the fragment offset and flags as one 16-bit word. Its lowest bit is the
// more-fragments flag, so a 1 there makes this a real fragment even at offset 0.
const Bytes kRealFragment = {0, 0, 1, 0, 0, 0, 9};  // more fragments
const Bytes kRouteDone = {0, 0, 0, 0, 0, 0, 0};     // type 0, segments left 0
// The third byte is segments left: 1 means the packet has not reached its final destination yet.
const Bytes kRouteLeft = {0, 0, 1, 0, 0, 0, 0};

TEST(Ipv6, ExtensionHeadersAreWalked) {
  // Hop-by-hop (0) has to lead the chain, the other three may follow. Four headers of 8 bytes give
  // the 32 added to the fixed 40 in the header size below.
  Bytes p = Ipv6With({{0, kPad6}, {43, kRouteDone}, {44, kAtomicFragment}, {60, kPad6}}, kProtoTcp, kData);
  auto ip = ParseIpv6(p);
  ASSERT_TRUE(ip) << ToString(ip.error());
  EXPECT_EQ(ip->protocol, kProtoTcp);
  EXPECT_EQ(ip->src, kClient6);
  EXPECT_EQ(ip->dst, kDest6);
  EXPECT_EQ(ip->header.size(), 40u + 32u);
  EXPECT_EQ(Bytes(ip->payload.begin(), ip->payload.end()), kData);
}

TEST(Ipv6, NoNextHeaderCarriesNothing) {
  // Ten data bytes do follow the options header, but type 59 says that nothing does, so the parser
  // must drop them from the payload.
  auto ip = ParseIpv6(Ipv6With({{60, kPad6}}, 59, kData));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->protocol, 59);
  EXPECT_TRUE(ip->payload.empty());
}

// Unlike the IPv4 table, `make` builds the whole packet, since most of these cases differ in their
// extension chain and not in one field.
struct Ipv6Case {
  const char* name;
  std::function<Bytes()> make;
  ParseError error;
};

class Ipv6Malformed : public ::testing::TestWithParam<Ipv6Case> {};

TEST_P(Ipv6Malformed, IsRejected) {
  auto ip = ParseIpv6(GetParam().make());
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error(), GetParam().error);
}

// ShortHeader is filled with 0x60 so its version nibble is right and only the size, one byte below
// 40, is wrong. In ExtensionLengthPastPacket a length of 5 means (5 + 1) * 8 = 48 bytes where 8
// are present. ExtensionCutShort leaves 3 bytes of a header that needs 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Malformed,
    ::testing::Values(Ipv6Case{"ShortHeader", [] { return Bytes(39, 0x60); }, ParseError::kTruncated},
                      Ipv6Case{"Version4",
                               [] {
                                 auto p = Ipv6With({}, kProtoUdp, kData);
                                 p[0] = 0x40;
                                 return p;
                               },
                               ParseError::kBadVersion},
                      Ipv6Case{"PayloadPastPacket",
                               [] {
                                 auto p = Ipv6With({}, kProtoUdp, kData);
                                 p.pop_back();
                                 return p;
                               },
                               ParseError::kTruncated},
                      Ipv6Case{"HopByHopNotFirst",
                               [] {
                                 return Ipv6With({{60, kPad6}, {0, kPad6}}, kProtoTcp, kData);
                               },
                               ParseError::kBadOption},
                      Ipv6Case{"ExtensionLengthPastPacket",
                               [] {
                                 Bytes big = kPad6;
                                 big[0] = 5;  // claims 48 bytes
                                 return Ipv6With({{60, big}}, kProtoTcp, {});
                               },
                               ParseError::kTruncated},
                      Ipv6Case{"ExtensionCutShort",
                               [] {
                                 return Ipv6With({{60, {0, 1}}}, kProtoTcp, {});
                               },
                               ParseError::kTruncated},
                      Ipv6Case{"RoutingSegmentsLeft",
                               [] {
                                 return Ipv6With({{43, kRouteLeft}}, kProtoTcp, kData);
                               },
                               ParseError::kUnsupported},
                      Ipv6Case{"RealFragment",
                               [] {
                                 return Ipv6With({{44, kRealFragment}}, kProtoUdp, kData);
                               },
                               ParseError::kUnsupported}),
    [](const auto& info) { return info.param.name; });

TEST(Ipv6, LongChainOfOptionHeadersEndsAtPacketEnd) {
  std::vector<std::pair<uint8_t, Bytes>> chain(1000, {60, kPad6});
  Bytes p = Ipv6With(chain, kProtoTcp, kData);
  // Cuts after exactly 500 whole headers. The last one still announces another options header
  // (60), but no bytes are left for it.
  p.resize(40 + 8 * 500);  // cut in the middle of the chain
  // The payload length is lowered to 4000 to match the cut. Otherwise the fixed header's own
  // length check would reject the packet before the walk began.
  Store16(&p[4], static_cast<uint16_t>(p.size() - 40));
  auto ip = ParseIpv6(p);
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error(), ParseError::kTruncated);
}

}  // namespace
}  // namespace netstack::wire
