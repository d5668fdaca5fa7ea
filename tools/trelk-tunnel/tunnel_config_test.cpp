/*
 * Checks the decoding of tunnel configurations, the exact JSON given to the engine, the descriptor
 * limit, numeric host resolution and the cutting of logins in log lines. Most checks compare whole
 * strings, so a changed key order, default or error text shows up here. One password runs through
 * the decoding, JSON and wiping tests. No test starts the engine or needs a name server; the limit
 * test changes a setting of the whole process and puts it back.
 */
#include "trelk-tunnel/tunnel_config.h"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelk::tunnelconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tunsetup::IpAddress;

// The quote in the middle must be escaped in JSON, so this password also shows that escaping works
// in both directions.
constexpr const char* kPassword = "Pa55/w0rd\"secret";

TEST(DecodeTunnelConfiguration, ReadsEveryField) {
  // The unknown key "extra" must be ignored, not refused.
  const auto decoded = DecodeTunnelConfiguration(
      R"({"profileID":"5E7D0000-0000-4000-8000-00000000A1A1","config":{"kind":"https","host":"proxy.example",)"
      R"("port":8443,"username":"user1","password":"Pa55/w0rd\"secret"},"extra":[1]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->profileID.string(), "5E7D0000-0000-4000-8000-00000000A1A1");
  EXPECT_EQ(decoded->config,
            (profiles::ProxyConfig{profiles::ProxyKind::https, "proxy.example", 8443, "user1", kPassword}));
}

// A broken input and the complete error text expected for it.
struct BadCase {
  const char* json;
  const char* error;
};

class DecodeFailure : public ::testing::TestWithParam<BadCase> {};

// Every case carries the password; no error text may show it, nor any other byte of the input.
TEST_P(DecodeFailure, NamesTheProblemWithoutTheInput) {
  const auto decoded = DecodeTunnelConfiguration(GetParam().json);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), GetParam().error);
  // Guards the expected texts themselves: should a case ever be written with input in its error,
  // this still fails.
  EXPECT_THAT(decoded.error(), Not(HasSubstr("Pa55")));
}

// String literals as macros, so that they join with their neighbours into one literal at compile
// time. They are undefined again after the table.
#define ID R"("profileID":"5E7D0000-0000-4000-8000-00000000A1A1")"
#define SECRET R"("password":"Pa55/w0rd\"secret")"
// One text covers every input that is valid JSON of the wrong shape: it lists what is needed and
// does not say which part was wrong.
constexpr const char* kShape =
    "the tunnel configuration needs \"profileID\" (a UUID) and \"config\" with \"kind\" (socks5, http or "
    "https), "
    "\"host\", \"port\", \"username\" and \"password\"";
// The first three cases break the syntax, the others the shape. In the first, the comma after 1080
// is missing and the parser notices at byte 76, the closing quote of "host"; in the second, byte
// 96 is the "P" after the complete object. The shape cases are an array as root, a missing and a
// malformed profileID, a missing config, a kind in capitals, a port given as a string and a
// missing password.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFailure,
    ::testing::Values(
        BadCase{R"({"config":{"kind":"socks5",)" SECRET R"(,"port":1080 "host":"h"}})",
                "the tunnel configuration is not valid JSON (at byte 76)"},
        BadCase{"{" ID R"(,"config":{)" SECRET R"(}} Pa55)",
                "the tunnel configuration is not valid JSON (at byte 96)"},
        BadCase{"", "the tunnel configuration is not valid JSON (at byte 1)"}, BadCase{R"(["Pa55"])", kShape},
        BadCase{R"({"config":{"kind":"http","host":"h","port":1,"username":"u",)" SECRET "}}", kShape},
        BadCase{R"({"profileID":"Pa55","config":{"kind":"http","host":"h","port":1,"username":"u",)" SECRET
                "}}",
                kShape},
        BadCase{"{" ID "," SECRET "}", kShape},
        BadCase{"{" ID R"(,"config":{"kind":"SOCKS5","host":"h","port":1,"username":"u",)" SECRET "}}",
                kShape},
        BadCase{"{" ID R"(,"config":{"kind":"http","host":"h","port":"1080","username":"u",)" SECRET "}}",
                kShape},
        BadCase{"{" ID R"(,"config":{"kind":"http","host":"h","port":1,"username":"u"}})", kShape}));
#undef ID
#undef SECRET

TEST(EngineConfiguration, WritesTheProxyItsAddressesAndTheTunnelSettings) {
  const profiles::ProxyConfig proxy{profiles::ProxyKind::socks5, "proxy.example", 1080, "user1", kPassword};
  // The options are filled by position. The dial hosts and the DNS addresses have the same type,
  // so swapping those two fields in EngineOptions would still compile; the different addresses
  // here would reveal it.
  const std::string json =
      EngineConfiguration(proxy, {1500,
                                  {*IpAddress::Parse("10.0.0.1"), *IpAddress::Parse("2001:db8::1")},
                                  {*IpAddress::Parse("198.18.0.2"), *IpAddress::Parse("fd54:726c:6b00::2")},
                                  true});
  // The outer keys keep the order they are written in, while the proxy's come alphabetically. The
  // sizes are worked out: 256 * 1024 = 262144, 128 * 1024 = 131072 and 30 * 1048576 = 31457280.
  EXPECT_EQ(json,
            R"({"mtu":1500,"proxy":{"host":"proxy.example","kind":"socks5","password":"Pa55/w0rd\"secret",)"
            R"("port":1080,"username":"user1"},"proxy_dial_hosts":["10.0.0.1","2001:db8::1"],"ipv6":"on",)"
            R"("dns_listen":["198.18.0.2","fd54:726c:6b00::2"],"tcp_sndbuf":262144,"tcp_rcvbuf":131072,)"
            R"("gomemlimit":31457280,"max_conns":4096})");
}

TEST(EngineConfiguration, TurnsIpv6OffWithoutIt) {
  const std::string json = EngineConfiguration({profiles::ProxyKind::http, "", 3128, "", ""},
                                               {1400, {*IpAddress::Parse("127.0.0.1")}, {}, false});
  // Empty values are written, not left out: a proxy without a login keeps both keys, and no DNS
  // address gives an empty array.
  EXPECT_EQ(json, R"({"mtu":1400,"proxy":{"host":"","kind":"http","password":"","port":3128,"username":""},)"
                  R"("proxy_dial_hosts":["127.0.0.1"],"ipv6":"off","dns_listen":[],"tcp_sndbuf":262144,)"
                  R"("tcp_rcvbuf":131072,"gomemlimit":31457280,"max_conns":4096})");
}

// The soft limit rises toward what is wanted, never past the hard limit, and never falls.
TEST(RaiseDescriptorLimit, RaisesTheSoftLimitWithinTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto hard = static_cast<std::int64_t>(saved.rlim_max);
  // An unlimited hard limit is all ones on Linux, which turns into -1 as a signed number, so it is
  // skipped here too.
  if (hard < 128) GTEST_SKIP() << "the hard limit leaves no room to test";
  // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again.
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The calls build on each other: 64 rises to 100, a wish for 80 leaves 100, and a wish beyond
  // the hard limit stops at it.
  EXPECT_EQ(RaiseDescriptorLimit(100), 100);
  EXPECT_EQ(RaiseDescriptorLimit(80), 100);
  EXPECT_EQ(RaiseDescriptorLimit(hard + 1000), hard);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(static_cast<std::int64_t>(now.rlim_cur), hard);
  // The limit belongs to the process, so tests that run later in it would inherit a changed one.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(ResolveProxyHost, KeepsNumericHosts) {
  for (const char* host : {"10.0.0.1", "2001:db8::1", "::ffff:10.1.2.3"}) {
    const auto resolved = ResolveProxyHost(host);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    // A numeric host must give a single entry, not one for each socket type.
    ASSERT_EQ(resolved->size(), 1u) << host;
    EXPECT_EQ(resolved->front(), *IpAddress::Parse(host));
  }
}

TEST(ResolveProxyHost, NamesTheHostThatDoesNotResolve) {
  const auto resolved = ResolveProxyHost("");
  ASSERT_FALSE(resolved.has_value());
  // The reason after the colon is the C library's wording, so it is left unchecked.
  EXPECT_THAT(resolved.error(), HasSubstr("could not resolve the proxy host \"\": "));
}

TEST(EngineLogLine, NamesTheLevelAndClampsTheOnesBeyond) {
  // -1 and 3 lie just outside the known levels and must take the nearest name.
  const std::pair<int, const char*> cases[] = {
      {-1, "engine debug: text"},  {0, "engine debug: text"},   {1, "engine info: text"},
      {2, "engine warning: text"}, {3, "engine warning: text"},
  };
  for (const auto& [level, line] : cases) EXPECT_EQ(EngineLogLine(level, "text"), line) << level;
}

TEST(EngineLogLine, CutsTheProxyLoginAsTheRedactedDescriptionDoes) {
  // The text on both sides of the login must survive, including the address and what follows it.
  EXPECT_EQ(EngineLogLine(1, "stack is up: mtu=1500 upstream=socks5://user1@10.0.0.2:1080 buffers=1/2"),
            "engine info: stack is up: mtu=1500 upstream=socks5://u\u2026@10.0.0.2:1080 buffers=1/2");
}

TEST(ShortenedLogins, CutsEveryLoginBeforeANumericAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"check via http://user1@10.0.0.2:8080, 4 services",
       "check via http://u\u2026@10.0.0.2:8080, 4 services"},
      {"https://\xC3\xA9mile@[fd00::1]:8443", "https://\xC3\xA9\u2026@[fd00::1]:8443"},
      // A flag is one character of two code points.
      {"socks5://\U0001F1E9\U0001F1EAberlin@10.0.0.2:1", "socks5://\U0001F1E9\U0001F1EA\u2026@10.0.0.2:1"},
      // A login may hold "@", spaces and "://" of its own: it ends at the "@" an address follows.
      {"socks5://a b@c://d@10.0.0.2:1080 and socks5://x@10.0.0.3:1",
       "socks5://a\u2026@10.0.0.2:1080 and socks5://x\u2026@10.0.0.3:1"},
      // No login, or no address after an "@": nothing to cut.
      {"upstream=socks5://10.0.0.2:1080 user@10.0.0.3:5", "upstream=socks5://10.0.0.2:1080 user@10.0.0.3:5"},
      {"http://[fd00::1]:8080", "http://[fd00::1]:8080"},
      {"socks5://user@proxy.example:1080", "socks5://user@proxy.example:1080"},
      {"socks5://user@10.0.0.2", "socks5://user@10.0.0.2"},
      {"ftp://user@10.0.0.2:21", "ftp://user@10.0.0.2:21"},
      {"socks5://@10.0.0.2:1080", "socks5://@10.0.0.2:1080"},
      {"socks5://", "socks5://"},
      {"", ""},
  };
  for (const auto& [message, shortened] : cases) EXPECT_EQ(ShortenedLogins(message), shortened) << message;
}

TEST(Wipe, ClearsTheText) {
  std::string text = kPassword;
  // Clearing keeps the string's buffer, so this pointer can still be read after the wipe.
  const char* storage = text.data();
  Wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(storage[0], '\0');
}

}  // namespace
}  // namespace trelk::tunnelconfig
