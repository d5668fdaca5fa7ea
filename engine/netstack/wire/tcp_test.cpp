/*
 * Tests the TCP options parser on literal byte strings, then round-trips whole segments through
 * the packet builder, ParseIp and ParseTcp. The small option builders serve both as expected parse
 * results and as input to the writer, so the two directions are held to the same values. Further
 * tests cover SACK blocks that do not fit, damaged segments, and partial checksums finished by
 * hand.
 */
#include "netstack/wire/tcp.h"

#include <gtest/gtest.h>

#include "netstack/testing/packets.h"
#include "netstack/wire/ip.h"

namespace netstack::wire {
namespace {

using testing::Bytes;

const AddrPort kClient{Address::Parse("10.0.0.2"), 40000};
const AddrPort kDest{Address::Parse("203.0.113.7"), 443};

// `want` is compared only when `ok` is true. A failing case must give kBadOption, whichever rule
// it breaks.
struct OptionsCase {
  const char* name;
  Bytes bytes;
  bool ok;
  TcpOptions want;
};

// Matches the KernelSyn bytes below: 5, 180 is 5 * 256 + 180 = 1460, and 1, 2, 3, 4 is the
// timestamp value 0x01020304.
TcpOptions Syn() {
  TcpOptions o;
  o.mss = 1460;
  o.sack_permitted = true;
  o.timestamps = TcpTimestamps{0x01020304, 0};
  o.window_scale = 7;
  return o;
}

TcpOptions SackPermittedOnly() {
  TcpOptions o;
  o.sack_permitted = true;
  return o;
}

// Matches the SackBlocks bytes below, where 1, 44 is 256 + 44 = 300 and 1, 144 is 400.
TcpOptions Sack2() {
  TcpOptions o;
  o.sack_count = 2;
  o.sack[0] = {100, 200};
  o.sack[1] = {300, 400};
  return o;
}

class TcpOptionsParse : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(TcpOptionsParse, Parses) {
  auto o = ParseTcpOptions(GetParam().bytes);
  ASSERT_EQ(o.has_value(), GetParam().ok);
  if (o) {
    EXPECT_EQ(*o, GetParam().want);
  } else {
    EXPECT_EQ(o.error(), ParseError::kBadOption);
  }
}

// The wrong-length cases keep the claimed length inside the buffer, so the exact-length rule
// rejects them and not the bounds check. EndStopsParsing puts a malformed MSS after the end marker
// to show that it is not read. KindWithoutLength ends on the kind byte itself, and LengthPastEnd
// claims 6 bytes where 4 exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpOptionsParse,
    ::testing::Values(OptionsCase{"Empty", {}, true, {}},
                      OptionsCase{"KernelSyn",
                                  {2, 4, 5, 180, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7},
                                  true,
                                  Syn()},
                      OptionsCase{"SackBlocks",
                                  {1, 1, 5, 18, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 1, 44, 0, 0, 1, 144},
                                  true,
                                  Sack2()},
                      OptionsCase{"EndStopsParsing", {0, 2, 1}, true, {}},
                      OptionsCase{"UnknownKindSkipped", {30, 4, 9, 9, 4, 2}, true, SackPermittedOnly()},
                      OptionsCase{"LengthZeroLoops", {30, 0, 1, 1}, false, {}},
                      OptionsCase{"LengthOneLoops", {30, 1, 1, 1}, false, {}},
                      OptionsCase{"LengthPastEnd", {30, 6, 1, 1}, false, {}},
                      OptionsCase{"KindWithoutLength", {1, 1, 1, 2}, false, {}},
                      OptionsCase{"MssWrongLength", {2, 3, 5, 1}, false, {}},
                      OptionsCase{"WindowScaleWrongLength", {3, 4, 7, 0}, false, {}},
                      OptionsCase{"SackPermittedWrongLength", {4, 3, 0, 1}, false, {}},
                      OptionsCase{"SackNoBlocks", {5, 2, 1, 1}, false, {}},
                      OptionsCase{"SackPartialBlock", {5, 6, 0, 0, 0, 1}, false, {}},
                      OptionsCase{"TimestampsWrongLength", {8, 6, 0, 0, 0, 1}, false, {}}),
    [](const auto& info) { return info.param.name; });

// Goes through ParseIp because the TCP checksum needs both addresses. The view returned points
// into `packet`, so callers keep the packet in a named variable while they use it. EXPECT is used
// since ASSERT cannot be used in a function that returns a value.
TcpSegmentView ParseBack(const Bytes& packet) {
  auto ip = ParseIp(packet);
  EXPECT_TRUE(ip);
  auto seg = ParseTcp(ip->payload, ip->src, ip->dst);
  EXPECT_TRUE(seg) << ToString(seg.error());
  return seg.value_or(TcpSegmentView{});
}

TEST(Tcp, WrittenSegmentsParseBack) {
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  TcpOptions ts_only;
  ts_only.timestamps = TcpTimestamps{7, 9};
  TcpOptions sack_ts = Sack2();
  sack_ts.timestamps = TcpTimestamps{1, 2};
  // The option sizes covered are 0, 20, 12, 20, 32 and 4 bytes, in this order. They include
  // SACK-permitted with timestamps, and each of the two alone, which the writer pads differently.
  for (const TcpOptions& o : {TcpOptions{}, Syn(), ts_only, Sack2(), sack_ts, SackPermittedOnly()}) {
    TcpHeader h;
    // Sequence and acknowledgment numbers have their top bit set, so a sign or width mistake would
    // show in the comparison.
    h.seq = 0x80000001;
    h.ack = 0xfffffff0;
    h.flags = tcp_flag::kAck | tcp_flag::kPsh;
    h.window = 65000;
    h.options = o;
    const Bytes p = testing::TcpPacket(kClient, kDest, h, data);
    // The first 20 is the IPv4 header; TcpHeaderSize already includes the fixed TCP header.
    EXPECT_EQ(p.size(), 20 + TcpHeaderSize(o) + data.size());
    EXPECT_EQ((TcpHeaderSize(o) - 20) % 4, 0u);
    auto seg = ParseBack(p);
    EXPECT_EQ(seg.header.src_port, kClient.port);
    EXPECT_EQ(seg.header.dst_port, kDest.port);
    EXPECT_EQ(seg.header.seq, h.seq);
    EXPECT_EQ(seg.header.ack, h.ack);
    EXPECT_EQ(seg.header.flags, h.flags);
    EXPECT_EQ(seg.header.window, h.window);
    EXPECT_EQ(seg.header.options, o);
    EXPECT_EQ(Bytes(seg.payload.begin(), seg.payload.end()), data);
  }
}

TEST(Tcp, SackBlocksBeyondTheOptionSpaceAreLeftOut) {
  TcpHeader h;
  h.options.timestamps = TcpTimestamps{1, 2};
  // Timestamps take 12 of the 40 option bytes, which leaves room for three blocks: 20 + 12 + 4 + 3
  // * 8 = 60. The fourth is left out and the first three keep their order.
  h.options.sack_count = 4;
  for (uint32_t i = 0; i < 4; ++i) h.options.sack[i] = {i * 100, i * 100 + 50};
  EXPECT_EQ(TcpHeaderSize(h.options), 60u);
  const Bytes p = testing::TcpPacket(kClient, kDest, h);
  auto seg = ParseBack(p);
  EXPECT_EQ(seg.header.options.sack_count, 3);
  EXPECT_EQ(seg.header.options.sack[2], h.options.sack[2]);
}

TEST(Tcp, DamagedSegmentsAreRejected) {
  TcpHeader h;
  h.flags = tcp_flag::kSyn;
  h.options = Syn();
  const Bytes good = testing::TcpPacket(kClient, kDest, h, Bytes{1, 2, 3});
  // Overwrites one byte of a good packet, counted from the start of the IPv4 header. The IPv4
  // checksum covers only its own header, so damage past byte 20 still gets through ParseIp and
  // reaches ParseTcp.
  auto reject = [&](size_t at, uint8_t value, ParseError want) {
    Bytes p = good;
    p[at] = value;
    auto ip = ParseIp(p);
    ASSERT_TRUE(ip);
    auto seg = ParseTcp(ip->payload, ip->src, ip->dst);
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error(), want) << at;
  };
  // The segment is 20 + 20 + 3 = 43 bytes. Offset 4 means 16 bytes, below the minimum, and 15
  // means 60, past the end. The TCP checksum is stale in both, so this also fixes that the offset
  // is checked before it.
  reject(20 + 12, 0x40, ParseError::kBadLength);  // data offset 4
  reject(20 + 12, 0xf0, ParseError::kTruncated);  // data offset 15, past the segment
  reject(static_cast<size_t>(good.size() - 1), 9, ParseError::kBadChecksum);
  // The checksum covers the pseudo header: the same bytes to another address fail.
  auto ip = ParseIp(good);
  EXPECT_EQ(ParseTcp(ip->payload, ip->src, Address::Parse("203.0.113.8")).error(), ParseError::kBadChecksum);
  EXPECT_EQ(ParseTcp(ip->payload.first(19), ip->src, ip->dst).error(), ParseError::kTruncated);
}

// A partial checksum holds the pseudo-header sum that a link finishes over the segment, and a
// trusted one is not looked at.
TEST(Tcp, PartialChecksumsFinishToTheFullOneAndTrustedOnesAreNotChecked) {
  TcpHeader h;
  // The ports are set here because WriteTcp is called directly below and takes them from the
  // header.
  h.src_port = kClient.port;
  h.dst_port = kDest.port;
  h.flags = tcp_flag::kAck;
  h.options.timestamps = TcpTimestamps{1, 2};
  // An odd payload size makes the checksum end on a single byte.
  Bytes full = testing::TcpPacket(kClient, kDest, h, Bytes(3001, 7));
  Bytes partial = full;
  // `ip->payload` views the bytes of `partial`, so the parses below see the header that WriteTcp
  // rewrites through `segment`.
  auto ip = ParseIp(partial);
  const size_t at = ip->header.size();
  std::span<uint8_t> segment(partial.data() + at, partial.size() - at);
  WriteTcp(segment, h, kClient.addr, kDest.addr, ChecksumFill::kPartial);
  EXPECT_EQ(ParseTcp(ip->payload, ip->src, ip->dst).error(), ParseError::kBadChecksum);
  auto trusted = ParseTcp(ip->payload, ip->src, ip->dst, Checksums::kTrusted);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->payload.size(), 3001u);
  // What the kernel does with it: sum from the TCP header on, the field included, and store it.
  const uint16_t finished = Checksum().Add(segment).Finish();
  // The checksum sits at offset 16 of the TCP header, high byte first. With it in place the whole
  // packet must equal the one written with a complete checksum, so no other byte may differ.
  partial[at + 16] = static_cast<uint8_t>(finished >> 8);
  partial[at + 17] = static_cast<uint8_t>(finished);
  EXPECT_EQ(partial, full);
}

}  // namespace
}  // namespace netstack::wire
