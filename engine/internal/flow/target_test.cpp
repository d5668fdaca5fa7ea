/*
 * Tests the parsers and the text form of destinations, with literal inputs and exact error texts.
 * The ParseTarget table covers names, addresses and malformed input; the last test uses similar
 * inputs on ParseAddrPort to show where the two differ, in zones, mapped addresses and hosts that
 * are not numeric.
 */
#include "flow/target.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace trelk::flow {
namespace {

// Only the IPv6 address gains brackets, since its own colons would hide where the port begins.
TEST(Target, String) {
  EXPECT_EQ(Target::OfName("mail.host.test", 443).String(), "mail.host.test:443");
  EXPECT_EQ(Target::OfAddr(asio::ip::make_address("2001:db8::1"), 53).String(), "[2001:db8::1]:53");
  EXPECT_EQ(Target::OfAddr(asio::ip::make_address("10.0.0.1"), 80).String(), "10.0.0.1:80");
  EXPECT_TRUE(Target::OfName("a", 1).IsName());
  EXPECT_FALSE(Target::OfAddr(asio::ip::make_address("10.0.0.1"), 1).IsName());
}

TEST(Target, Parse) {
  struct Case {
    std::string text;
    std::optional<Target> want;
    std::string error;
  };
  const auto addr = [](const char* a, std::uint16_t p) {
    return Target::OfAddr(asio::ip::make_address(a), p);
  };
  // A row without a target expects the error in its last field. The rows "host:0" and "host:65535"
  // are the ends of the port range. "[]:80" has a well-formed shape, so it is refused for its
  // empty host and not for its brackets.
  const Case cases[] = {
      {"mail.host.test:443", Target::OfName("mail.host.test", 443), ""},
      {"Mail.Host.TEST.:25", Target::OfName("Mail.Host.TEST.", 25), ""},
      {"10.0.0.1:80", addr("10.0.0.1", 80), ""},
      {"[2001:db8::1]:53", addr("2001:db8::1", 53), ""},
      {"[::ffff:10.0.0.1]:80", addr("10.0.0.1", 80), ""},
      {"[fe80::1%eth0]:22", addr("fe80::1", 22), ""},
      {"host:0", Target::OfName("host", 0), ""},
      {"host:65535", Target::OfName("host", 65535), ""},
      {":80", std::nullopt, "no host in \":80\""},
      {"[]:80", std::nullopt, "no host in \"[]:80\""},
      {"host:99999", std::nullopt, "the port is not a number from 0 to 65535: \"99999\""},
      {"host:", std::nullopt, "the port is not a number from 0 to 65535: \"\""},
      {"host:-1", std::nullopt, "the port is not a number from 0 to 65535: \"-1\""},
      {"host:8x", std::nullopt, "the port is not a number from 0 to 65535: \"8x\""},
      {"host", std::nullopt, "address host: missing port in address"},
      {"2001:db8::1:53", std::nullopt, "address 2001:db8::1:53: too many colons in address"},
      {"[2001:db8::1", std::nullopt, "address [2001:db8::1: missing ']' in address"},
      {"[2001:db8::1]", std::nullopt, "address [2001:db8::1]: missing port in address"},
  };
  for (const Case& c : cases) {
    const Result<Target> got = ParseTarget(c.text);
    if (c.want) {
      // The streamed message is evaluated only when the assertion fails, which is when got holds
      // an error to read.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
}

TEST(Target, NormalizeName) {
  // "a.." keeps one of its dots, as a single one is removed, and "." becomes empty, so a caller
  // can get an empty name from input that was not.
  const std::pair<std::string, std::string> cases[] = {
      {"Mail.Host.TEST.", "mail.host.test"}, {"a..", "a."}, {"", ""}, {".", ""}, {"plain", "plain"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeName(in), want) << in;
}

TEST(Target, ParseAddr) {
  // Asio compares the scope along with the address bytes, so equality with an address that has no
  // zone shows that the zone is gone.
  EXPECT_EQ(*ParseAddr("fe80::1%eth0"), asio::ip::make_address("fe80::1"));
  EXPECT_EQ(*ParseAddr("10.0.0.1"), asio::ip::make_address("10.0.0.1"));
  EXPECT_EQ(ParseAddr("example.test").error().Message(), "\"example.test\" is not an IP address");
  EXPECT_FALSE(ParseAddr("10.0.0.1%eth0"));
  EXPECT_FALSE(ParseAddr(""));
}

TEST(Target, ParseAddrPortKeepsTheZoneAndTheMappedForm) {
  const Result<AddrPort> zoned = ParseAddrPort("[fe80::1%lo]:1080");
  ASSERT_TRUE(zoned) << zoned.error().Message();
  // The expected index is looked up because interface numbers belong to the machine the test runs
  // on.
  EXPECT_EQ(zoned->Addr.to_v6().scope_id(), if_nametoindex("lo"));
  EXPECT_EQ(zoned->Port, 1080);
  const Result<AddrPort> numbered = ParseAddrPort("[fe80::1%7]:1");
  ASSERT_TRUE(numbered);
  // A zone that names no interface is read as a number.
  EXPECT_EQ(numbered->Addr.to_v6().scope_id(), 7u);
  const Result<AddrPort> mapped = ParseAddrPort("[::ffff:10.0.0.1]:80");
  ASSERT_TRUE(mapped);
  // ParseTarget turns the same text into an IPv4 address; here the mapped form has to survive.
  EXPECT_TRUE(mapped->Addr.is_v6());
  const Result<AddrPort> plain = ParseAddrPort("10.0.0.1:80");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Addr, asio::ip::make_address("10.0.0.1"));
  // ParseTarget would accept this as a name, but here the host must be numeric.
  EXPECT_EQ(ParseAddrPort("host:80").error().Message(), "\"host\" is not an IP address");
  EXPECT_EQ(ParseAddrPort("10.0.0.1:99999").error().Message(),
            "the port is not a number from 0 to 65535: \"99999\"");
  // Without a port the text already fails in the split, though the address itself is valid.
  EXPECT_FALSE(ParseAddrPort("10.0.0.1"));
}

}  // namespace
}  // namespace trelk::flow
