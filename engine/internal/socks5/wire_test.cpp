/*
 * Checks the SOCKS5 encoding and decoding and the choice of relay address with tables of literal
 * inputs and expected results. The wire tests compare exact bytes, offsets and error texts. The
 * relay tests also capture the log through a sink, so the wording of those messages is part of
 * what they fix. Nothing here opens a socket.
 */
#include "socks5/wire.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "socks5/relay.h"

namespace trelk::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Throws on malformed text, so a mistyped address in a table fails the test instead of passing as
// some other address.
asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

// Each expected array ends with the port in two bytes, high byte first: 443 is 01 BB, 80 is 00 50
// and 53 is 00 35. The comparison covers just the n bytes reported as written, so a wrong count
// fails as well as a wrong byte.
TEST(Wire, AppendAddress) {
  const struct {
    flow::Target target;
    Bytes want;
  } cases[] = {
      {flow::Target::OfName("a.test", 443), {0x03, 6, 'a', '.', 't', 'e', 's', 't', 0x01, 0xBB}},
      {flow::Target::OfAddr(A("10.1.2.3"), 80), {0x01, 10, 1, 2, 3, 0x00, 0x50}},
      {flow::Target::OfAddr(A("2001:db8::1"), 53),
       {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35}},
      // A mapped address keeps its 16-byte form.
      {flow::Target::OfAddr(A("::ffff:10.0.0.1"), 1),
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kMaxAddress> out{};
    const std::size_t n = AppendAddress(out, c.target);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.want) << c.target.String();
  }
  // The longest allowed name fills the array exactly: 1 type byte, 1 length byte, 255 name bytes
  // and 2 port bytes make 259. Its length byte is then 0xFF, the largest value it can hold.
  std::array<std::uint8_t, kMaxAddress> out{};
  EXPECT_EQ(AppendAddress(out, flow::Target::OfName(std::string(255, 'n'), 1)), kMaxAddress);
  EXPECT_EQ(out[1], 0xFF);
}

TEST(Wire, ReplyTexts) {
  EXPECT_EQ(ReplyText(0x01), "general failure");
  EXPECT_EQ(ReplyText(0x05), "connection refused");
  EXPECT_EQ(ReplyText(0x08), "address type not supported");
  // 0x09 is the first code past the known ones and 0xFF the last possible, so both ends of the
  // default branch are covered.
  EXPECT_EQ(ReplyText(0x09), "unassigned");
  EXPECT_EQ(ReplyText(0xFF), "unassigned");
}

// Several cases sit on a boundary. The port bytes 1, 0 must give 256, which a swapped byte order
// would turn into 1. Ten bytes of IPv4 decode with an empty payload and nine fail. The truncated
// IPv6 case has 21 of the 22 bytes needed, and the truncated name case has 15 where a 9-byte name
// needs 9 + 7 = 16.
TEST(Wire, DecodeUDPReply) {
  const struct {
    Bytes datagram;
    std::string error;                                   // empty: decodes
    std::optional<asio::ip::udp::endpoint> source = {};  // when it decodes
    std::size_t payloadOffset = 0;
  } cases[] = {
      {{0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, "", asio::ip::udp::endpoint(A("127.0.0.1"), 53), 10},
      {{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'x'}, "", asio::ip::udp::endpoint(A("127.0.0.1"), 53), 10},
      // The reserved bytes are not examined.
      {{9, 9, 0, 1, 1, 2, 3, 4, 1, 0}, "", asio::ip::udp::endpoint(A("1.2.3.4"), 256), 10},
      {{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 7},
       "",
       asio::ip::udp::endpoint(A("10.0.0.1"), 7),
       22},
      {{0, 0, 0, 3, 1, 'h', 0, 80, 'p', 'q'}, "", std::nullopt, 8},
      {{0, 0, 0, 1, 127, 0, 0, 1, 0}, "datagram is shorter than the SOCKS5 header"},
      {{0, 0, 1, 1, 127, 0, 0, 1, 0, 53}, "fragmented datagrams are not supported"},
      {{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "datagram is truncated"},
      {{0, 0, 0, 3, 9, 'h', 0, 80, 0, 0, 0, 0, 0, 0, 0}, "datagram is truncated"},
      {{0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, "unexpected address type 0x02 in the reply"},
  };
  for (const auto& c : cases) {
    const flow::Result<UDPReply> got = DecodeUDPReply(c.datagram);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, because the lines after it read a value that a failed
      // decode does not have.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->source, c.source);
      EXPECT_EQ(got->payloadOffset, c.payloadOffset);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The proxies listen on 1080 and the relays on 40000, so a result that took the wrong port shows
// up. The cases follow the order of the rules: unspecified relay, non-public relay, embedded IPv4,
// then the same or a different host. In the NAT64 case c633:6409 is the bytes 198, 51, 100, 9,
// which is the relay's address.
TEST(Relay, Choice) {
  const auto ep = [](const char* a, std::uint16_t p) { return asio::ip::udp::endpoint(A(a), p); };
  const struct {
    asio::ip::udp::endpoint relay, proxy, want;
    std::string line;  // logged at debug level, if anything
  } cases[] = {
      {ep("0.0.0.0", 40000), ep("203.0.113.5", 1080), ep("203.0.113.5", 40000), ""},
      {ep("::", 40000), ep("2001:db8::5", 1080), ep("2001:db8::5", 40000), ""},
      {ep("10.0.0.7", 40000), ep("203.0.113.5", 1080), ep("203.0.113.5", 40000),
       "proxy returned a non-public relay 10.0.0.7:40000; sending to the proxy address 203.0.113.5 instead"},
      {ep("100.64.1.1", 40000), ep("203.0.113.5", 1080), ep("203.0.113.5", 40000),
       "proxy returned a non-public relay 100.64.1.1:40000; sending to the proxy address 203.0.113.5 "
       "instead"},
      {ep("10.0.0.7", 40000), ep("192.168.1.2", 1080), ep("10.0.0.7", 40000),
       "proxy returned a relay on a different address (10.0.0.7:40000 instead of 192.168.1.2)"},
      {ep("198.51.100.9", 40000), ep("64:ff9b::c633:6409", 1080), ep("64:ff9b::c633:6409", 40000),
       "proxy returned its IPv4 relay 198.51.100.9:40000 behind NAT64; sending to 64:ff9b::c633:6409 "
       "instead"},
      {ep("198.51.100.9", 40000), ep("203.0.113.5", 1080), ep("198.51.100.9", 40000),
       "proxy returned a relay on a different address (198.51.100.9:40000 instead of 203.0.113.5)"},
      {ep("127.0.0.1", 40000), ep("127.0.0.1", 1080), ep("127.0.0.1", 40000), ""},
      // A mapped proxy address is compared as IPv4.
      {ep("10.0.0.7", 40000), ep("::ffff:203.0.113.5", 1080), ep("::ffff:203.0.113.5", 40000),
       "proxy returned a non-public relay 10.0.0.7:40000; sending to the proxy address ::ffff:203.0.113.5 "
       "instead"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // The sink holds a reference to lines, so it has to be reset before this pass of the loop ends
    // and the vector goes away.
    log::SetSink(log::kDebug, [&lines](int level, std::string_view text) {
      EXPECT_EQ(level, log::SinkLevel(log::kDebug));
      lines.emplace_back(text);
    });
    EXPECT_EQ(ResolveRelay(c.relay, c.proxy), c.want) << c.relay << " " << c.proxy;
    log::Reset();
    // Compares the whole list, so an extra message fails the case, as does any message where none
    // is expected.
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }

  // A link-local proxy's zone is kept when the relay is the proxy's own address.
  asio::ip::address_v6 zoned = A("fe80::1").to_v6();
  // The relay below has no zone. It still has to match the proxy by its address bytes, and the
  // result must then carry the proxy's zone 3 with the relay's port 5000.
  zoned.scope_id(3);
  const asio::ip::udp::endpoint got = ResolveRelay(ep("fe80::1", 5000), {zoned, 1080});
  EXPECT_EQ(got.address().to_v6().scope_id(), 3u);
  EXPECT_EQ(got.port(), 5000);
}

TEST(Relay, IsPublic) {
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.5", true}, {"2001:db8::1", true},  {"10.1.1.1", false},   {"172.16.0.1", false},
      {"172.32.0.1", true},  {"192.168.0.1", false}, {"100.64.0.1", false}, {"100.128.0.1", true},
      {"127.0.0.1", false},  {"169.254.1.1", false}, {"224.0.0.1", false},  {"255.255.255.255", false},
      {"0.0.0.0", false},    {"::1", false},         {"fe80::1", false},    {"fd00::1", false},
      {"fc00::1", false},    {"ff02::1", false},     {"::", false},         {"::ffff:10.0.0.1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsPublic(A(text)), want) << text;
}

}  // namespace
}  // namespace trelk::socks5
