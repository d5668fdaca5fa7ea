/*
 * Pins down how configuration text is read, defaulted and turned into settings, including exact
 * error texts and which error wins when there are several. The decoding tests look at the raw
 * record, where absent keys stay zero. The preparation tests mostly start from a small valid
 * configuration, break one or two values and check the first failure reported. The last test
 * covers the dialer settings of the three proxy kinds on their own.
 */
#include "config.h"

#include <gtest/gtest.h>

namespace trelk {
namespace {

// Checks the full message of each decoding error, so a change of wording, key order or byte
// position shows up here.
TEST(DecodeConfig, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Positions count from 1 and mark where reading had got to. For a text or a key that is its
  // closing quote: in {"mtu":"1500"} the value fills bytes 8 to 13, so 13 is reported. A number
  // ends only when the next character is seen, so -1 at bytes 8 and 9 is reported at byte 10. An
  // opening bracket is reported at its own byte, and input that stops early at one past its end.
  // 4294967296 and 9223372036854775808 are each one above the largest value of their field.
  const Case cases[] = {
      {"",
       "invalid JSON at byte 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', "
       "or a literal"},
      {"{\"mtu\":1400,}",
       "invalid JSON at byte 13: syntax error while parsing object key - unexpected '}'; expected "
       "string literal"},
      {"{} {}", "unexpected data after the JSON value"},
      {"{}x", "unexpected data after the JSON value"},
      {"null null", "unexpected data after the JSON value"},
      {"[]", "invalid configuration at byte 1: expected a JSON object, not a list"},
      {"5", "invalid configuration at byte 1: expected a JSON object, not a number"},
      {"\"x\"", "invalid configuration at byte 3: expected a JSON object, not a text"},
      {"{\"mtu\":1400,\"bogus\":1}",
       "invalid configuration at byte 19: an unknown key in the top-level object (expected \"mtu\", "
       "\"proxy\", "
       "\"proxy_dial_hosts\", \"ipv6\", \"fake_ipv4\", \"fake_ipv6\", \"fake_pool_size\", "
       "\"fake_generation\", "
       "\"dns_listen\", \"tcp_sndbuf\", \"tcp_rcvbuf\", \"max_conns\", \"gomemlimit\", \"gc_percent\" or "
       "\"trace_udp\")"},
      {"{\"proxy\":{\"kind\":\"socks5\",\"pass\":\"x\"}}",
       "invalid configuration at byte 32: an unknown key in \"proxy\" (expected \"kind\", \"host\", "
       "\"port\", "
       "\"username\" or \"password\")"},
      {"{\"mtu\":\"1500\"}",
       "invalid configuration at byte 13: \"mtu\" takes an unsigned 32-bit integer, not a text"},
      {"{\"mtu\":-1}",
       "invalid configuration at byte 10: \"mtu\" takes an unsigned 32-bit integer, not a negative "
       "number"},
      {"{\"mtu\":1.5}",
       "invalid configuration at byte 11: \"mtu\" takes an unsigned 32-bit integer, not a number with "
       "a fraction or exponent"},
      {"{\"mtu\":4294967296}",
       "invalid configuration at byte 18: \"mtu\" takes an unsigned 32-bit integer, not a "
       "number out of its range"},
      {"{\"max_conns\":9223372036854775808}",
       "invalid configuration at byte 33: \"max_conns\" takes a signed 64-bit integer, not a number out of "
       "its range"},
      {"{\"max_conns\":99999999999999999999}",
       "invalid configuration at byte 34: \"max_conns\" takes a signed 64-bit integer, not a number out of "
       "its range"},
      {"{\"proxy\":\"x\"}", "invalid configuration at byte 12: \"proxy\" takes an object, not a text"},
      {"{\"proxy\":{\"port\":\"1080\"}}",
       "invalid configuration at byte 23: \"proxy.port\" takes a signed 64-bit integer, not a text"},
      {"{\"proxy_dial_hosts\":[1]}",
       "invalid configuration at byte 23: \"proxy_dial_hosts\" takes a list of texts, not one holding a "
       "number"},
      {"{\"proxy_dial_hosts\":\"10.0.0.1\"}",
       "invalid configuration at byte 30: \"proxy_dial_hosts\" takes a list of texts, not a text"},
      {"{\"trace_udp\":1}",
       "invalid configuration at byte 15: \"trace_udp\" takes true or false, not a number"},
      {"{\"ipv6\":true}", "invalid configuration at byte 12: \"ipv6\" takes a text, not a Boolean"},
      {"{\"ipv6\":[]}", "invalid configuration at byte 9: \"ipv6\" takes a text, not a list"},
      // The whole value is read first, so a syntax error comes before an earlier type error.
      {"{\"mtu\":\"x\",",
       "invalid JSON at byte 12: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      // The first error in document order wins over the trailing data.
      {"{\"bogus\":1} {}",
       "invalid configuration at byte 8: an unknown key in the top-level object (expected \"mtu\", "
       "\"proxy\", "
       "\"proxy_dial_hosts\", \"ipv6\", \"fake_ipv4\", \"fake_ipv6\", \"fake_pool_size\", "
       "\"fake_generation\", "
       "\"dns_listen\", \"tcp_sndbuf\", \"tcp_rcvbuf\", \"max_conns\", \"gomemlimit\", \"gc_percent\" or "
       "\"trace_udp\")"},
  };
  for (const Case& c : cases) {
    const flow::Result<Config> got = decodeConfig(c.json);
    // Stops the test on an unexpected success, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Message(), c.error) << c.json;
  }
}

// Messages may name known keys and byte positions, but must not repeat text from the input, which
// can contain a password.
TEST(DecodeConfig, ErrorTextsNeverShowInput) {
  const std::string secret = "hunter2-S3cret";
  // The same word is placed where different errors arise: as a bare value, in an unclosed string,
  // before and after trailing data, as an inner and an outer key, beside a raw newline, which JSON
  // strings do not allow, and as a value of the wrong type. The last case has just its first four
  // letters.
  const std::string cases[] = {
      "{\"proxy\":{\"password\":" + secret + "}}",
      "{\"proxy\":{\"password\":\"" + secret,
      "{\"proxy\":{\"password\":\"" + secret + "\"}} " + secret,
      "{\"proxy\":{\"" + secret + "\":1}}",
      "{\"" + secret + "\":\"" + secret + "\"}",
      "{\"proxy\":{\"password\":\"" + secret + "\n\"}}",
      "{\"proxy\":{\"port\":\"" + secret + "\"}}",
      "{\"proxy\":{\"password\":" + secret.substr(0, 4) + "}}",
  };
  for (const std::string& json : cases) {
    const flow::Result<Config> got = decodeConfig(json);
    ASSERT_FALSE(got) << json;
    // Searches for the first four letters only, so a message that echoes a shortened piece of the
    // input fails too.
    EXPECT_EQ(got.error().Message().find("hunt"), std::string::npos) << got.error().Message();
  }
}

TEST(DecodeConfig, DocumentOrderAndCase) {
  struct Case {
    std::string json;
    std::uint32_t mtu;
  };
  // Keys match regardless of case, and the later of two equal keys wins whichever way it is
  // written. A null leaves the field as it was, so 1400 survives the null after it, and a null
  // document decodes like an empty object.
  const Case cases[] = {
      {"{\"mtu\":1400,\"MTU\":1500}", 1500},
      {"{\"MTU\":1500,\"mtu\":1400}", 1400},
      {"{\"Mtu\":1300}", 1300},
      {"{\"mtu\":1400,\"mtu\":null}", 1400},
      {"null", 0},
      {"{}", 0},
      {" {\"mtu\":9000} \n\t ", 9000},
  };
  for (const Case& c : cases) {
    const flow::Result<Config> got = decodeConfig(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
    EXPECT_EQ(got->mtu, c.mtu) << c.json;
  }
}

// Gives each key a value other than its zero value, so a key missing from the table or tied to the
// wrong member is noticed. Two keys are written in other cases, and "proxy" appears twice.
TEST(DecodeConfig, EveryKey) {
  const flow::Result<Config> got = decodeConfig(R"({
    "mtu": 1400,
    "PROXY": {"Kind": "socks5", "host": "proxy.test", "port": 1080, "username": "u", "passWord": "p"},
    "proxy_dial_hosts": ["10.0.0.1", null, "2001:db8::1"],
    "ipv6": "off", "fake_ipv4": "198.18.0.0/15", "fake_ipv6": "fd00::/64",
    "fake_pool_size": 100, "fake_generation": 3, "dns_listen": ["10.0.0.53"],
    "tcp_sndbuf": -1, "tcp_rcvbuf": 65536, "max_conns": 1, "gomemlimit": 1048576, "gc_percent": 50,
    "trace_udp": true,
    "proxy": {"port": 1081}
  })");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->mtu, 1400u);
  EXPECT_EQ(got->proxy.kind, "socks5");  // a later "proxy" object fills the same record
  EXPECT_EQ(got->proxy.host, "proxy.test");
  // Only the port comes from the second object; the other members keep what the first one set.
  EXPECT_EQ(got->proxy.port, 1081);
  EXPECT_EQ(got->proxy.username, "u");
  EXPECT_EQ(got->proxy.password, "p");
  // A null inside a list keeps its place as an empty text, so the list still has three entries.
  EXPECT_EQ(got->proxy_dial_hosts, (std::vector<std::string>{"10.0.0.1", "", "2001:db8::1"}));
  EXPECT_EQ(got->ipv6, "off");
  EXPECT_EQ(got->fake_ipv4, "198.18.0.0/15");
  EXPECT_EQ(got->fake_ipv6, "fd00::/64");
  EXPECT_EQ(got->fake_pool_size, 100u);
  EXPECT_EQ(got->fake_generation, 3u);
  EXPECT_EQ(got->dns_listen, std::vector<std::string>{"10.0.0.53"});
  // Decoding checks the type and its range, not the meaning, so a negative buffer size passes
  // through.
  EXPECT_EQ(got->tcp_sndbuf, -1);
  EXPECT_EQ(got->tcp_rcvbuf, 65536);
  EXPECT_EQ(got->max_conns, 1);
  EXPECT_EQ(got->gomemlimit, 1048576);
  EXPECT_EQ(got->gc_percent, 50);
  EXPECT_TRUE(got->trace_udp);
}

// Lists behave unlike the nested proxy record: the second one replaces the first and nothing is
// appended, even with the key in another case.
TEST(DecodeConfig, LaterListReplacesTheEarlierOne) {
  const flow::Result<Config> got = decodeConfig(R"({"dns_listen":["a","b"],"DNS_LISTEN":["c"]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dns_listen, std::vector<std::string>{"c"});
}

TEST(Config, Defaults) {
  Config zero;
  zero.applyDefaults();
  EXPECT_EQ(zero.mtu, 1500u);
  EXPECT_EQ(zero.ipv6, "on");
  EXPECT_EQ(zero.fake_ipv4, "198.19.0.0/16");
  EXPECT_EQ(zero.fake_ipv6, "fd12:3456:789b::/96");
  EXPECT_EQ(zero.fake_pool_size, 8192u);
  // Zero is a usable generation, so no default takes its place.
  EXPECT_EQ(zero.fake_generation, 0u);
  EXPECT_TRUE(zero.dns_listen.empty());
  EXPECT_EQ(zero.tcp_sndbuf, 32768);
  EXPECT_EQ(zero.tcp_rcvbuf, 32768);
  EXPECT_EQ(zero.max_conns, 200);
  // 32 shifted left by 20 bits, that is 32 times 1048576.
  EXPECT_EQ(zero.gomemlimit, 33554432);
  EXPECT_EQ(zero.gc_percent, 20);
  EXPECT_FALSE(zero.trace_udp);
  EXPECT_TRUE(zero.proxy_dial_hosts.empty());

  // Values that are not zero must survive, negative ones included, because only the zero value
  // counts as not given.
  Config set;
  set.mtu = 9000;
  set.max_conns = 1;
  set.tcp_sndbuf = -5;
  set.gc_percent = -1;
  set.ipv6 = "off";
  set.applyDefaults();
  EXPECT_EQ(set.mtu, 9000u);
  EXPECT_EQ(set.max_conns, 1);
  EXPECT_EQ(set.tcp_sndbuf, -5);
  EXPECT_EQ(set.gc_percent, -1);
  EXPECT_EQ(set.ipv6, "off");
}

// The smallest configuration that prepare accepts: a SOCKS5 proxy with a port and one address to
// dial, the rest from the defaults. Callers change the copy after the defaults are in, so a value
// they clear is not filled in again.
Config Valid() {
  Config c;
  c.proxy = {"socks5", "", 1080, "", ""};
  c.proxy_dial_hosts = {"127.0.0.1"};
  c.applyDefaults();
  return c;
}

// Fixes the order of the checks in prepare as well as their texts. Cases with two faults show
// which one is found first, so reordering the checks breaks them even if each message stays the
// same.
TEST(Prepare, FailuresInTheirOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing and convert to
    // it.
    void (*change)(Config&);
    std::string error;
  };
  const Case cases[] = {
      {"ipv6 in capitals", [](Config& c) { c.ipv6 = "ON"; },
       "IPv6 mode \"ON\" is neither \"on\" nor \"off\""},
      {"ipv6 before the port",
       [](Config& c) {
         // Both values are bad, and the error names the mode, which is checked before the dialer
         // is built.
         c.ipv6 = "yes";
         c.proxy.port = 0;
       },
       "IPv6 mode \"yes\" is neither \"on\" nor \"off\""},
      {"port 0", [](Config& c) { c.proxy.port = 0; }, "the proxy port is out of range: 0"},
      {"port 65536", [](Config& c) { c.proxy.port = 65536; }, "the proxy port is out of range: 65536"},
      {"negative port", [](Config& c) { c.proxy.port = -1; }, "the proxy port is out of range: -1"},
      {"name as dial host",
       [](Config& c) {
         // The first address is valid, which shows that the check goes on past the first entry.
         c.proxy_dial_hosts = {"10.0.0.1", "proxy.test"};
       },
       "the proxy address to dial is not an IP (\"proxy.test\"): \"proxy.test\" is not an IP address"},
      {"no dial host", [](Config& c) { c.proxy_dial_hosts.clear(); }, "the proxy has no address to dial"},
      {"https without host", [](Config& c) { c.proxy.kind = "https"; },
       "https: the proxy host is required to verify its certificate"},
      {"kind in capitals", [](Config& c) { c.proxy.kind = "SOCKS5"; }, "unknown proxy type: \"SOCKS5\""},
      {"kind after the port",
       [](Config& c) {
         // The kind is compared only after the candidates are built, so the port error hides the
         // unknown kind.
         c.proxy.kind = "SOCKS5";
         c.proxy.port = 0;
       },
       "the proxy port is out of range: 0"},
      {"kind after the dial hosts",
       [](Config& c) {
         // An empty host list is also noticed before the kind is looked at.
         c.proxy.kind = "ftp";
         c.proxy_dial_hosts.clear();
       },
       "the proxy has no address to dial"},
      {"fake v4", [](Config& c) { c.fake_ipv4 = "198.19.0.0"; },
       "fake-IP v4 pool: \"198.19.0.0\" is not a prefix: it has no \"/\" and bit count"},
      {"fake v6", [](Config& c) { c.fake_ipv6 = "fd12::/200"; },
       "fake-IP v6 pool: \"fd12::/200\" is not a prefix: the bit count \"200\" is not a number from 0 to "
       "128"},
      {"pool over its v4 prefix", [](Config& c) { c.fake_ipv4 = "10.1.2.0/24"; },
       "fake-IP pool: 10.1.2.0/24 cannot hold 8192 addresses"},
      {"pool over its v6 prefix",
       [](Config& c) {
         // A /120 leaves 8 bits, exactly 256 addresses, and a pool of 256 is still refused, so a
         // prefix needs more addresses than the pool holds. The same pool fits easily in the
         // default IPv4 prefix, which leaves the IPv6 one as the cause.
         c.fake_ipv6 = "fd00::/120";
         c.fake_pool_size = 256;
       },
       "fake-IP pool: fd00::/120 cannot hold 256 addresses"},
      {"v6 prefix in the v4 place", [](Config& c) { c.fake_ipv4 = "fd00::/96"; },
       "fake-IP pool: fd00::/96 is not an IPv4 prefix"},
      {"pool before dns listen",
       [](Config& c) {
         // A /16 has 65536 addresses, fewer than 70000. The resolver name is invalid too, but it
         // is read only after the pool is created.
         c.fake_pool_size = 70000;
         c.dns_listen = {"dns.test"};
       },
       "fake-IP pool: 198.19.0.0/16 cannot hold 70000 addresses"},
      {"dns listen",
       [](Config& c) {
         // A resolver must be given as an address; the valid first entry does not hide the bad
         // second one.
         c.dns_listen = {"10.0.0.53", "dns.test"};
       },
       "resolver address: \"dns.test\" is not an IP address"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh configuration, so no change carries over to the next.
    Config config = Valid();
    c.change(config);
    const flow::Result<Prepared> got = prepare(config);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

// Follows the order a start uses: decode, apply defaults, prepare. The defaults supply a valid
// IPv6 mode, so the first thing left to fail is the port, which has no default and is still 0.
TEST(Prepare, EmptyObjectFailsOnThePortAfterTheDefaults) {
  flow::Result<Config> config = decodeConfig("{}");
  ASSERT_TRUE(config);
  config->applyDefaults();
  const flow::Result<Prepared> got = prepare(*config);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the proxy port is out of range: 0");
}

TEST(Prepare, Values) {
  Config config = Valid();
  config.ipv6 = "off";
  config.dns_listen = {"10.0.0.53", "fd00::53"};
  // With a pool of 8192 addresses, generation 1 starts 8192 addresses into the prefix. That is 32
  // times 256, which moves the third octet from 0 to 32, and the first name gets the address
  // ending in 1.
  config.fake_generation = 1;
  const flow::Result<Prepared> got = prepare(config);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->allowIPv6);
  EXPECT_EQ(got->fakeV4.String(), "198.19.0.0/16");
  EXPECT_EQ(got->fakeV6.String(), "fd12:3456:789b::/96");
  ASSERT_TRUE(got->fake);
  EXPECT_EQ(got->fake->Addresses("a.test")->v4.to_string(), "198.19.32.1");  // the second segment
  EXPECT_EQ(got->dnsListen, (std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.53"),
                                                            asio::ip::make_address("fd00::53")}));
  // The defaulted mode is "on", the opposite of the value set above, so both branches of the mode
  // check are covered.
  EXPECT_TRUE(prepare(Valid())->allowIPv6);
}

TEST(NewDialer, Settings) {
  // The list mixes an IPv4 address, an IPv6 one, a repeat and a zoned address. The candidates keep
  // this order and the repeat, and only the IPv6 texts gain brackets.
  const std::vector<std::string> hosts = {"10.0.0.1", "2001:db8::1", "10.0.0.1", "fe80::1%eth0"};
  const flow::Result<DialerSettings> socks = newDialer({"socks5", "", 1080, "user", "pw"}, hosts);
  ASSERT_TRUE(socks) << socks.error().Message();
  EXPECT_EQ(socks->kind, ProxyKind::kSocks5);
  EXPECT_EQ(socks->candidates, (std::vector<std::string>{"10.0.0.1:1080", "[2001:db8::1]:1080",
                                                         "10.0.0.1:1080", "[fe80::1%eth0]:1080"}));
  // The first candidate, so the order of the configured hosts decides which address is shown.
  EXPECT_EQ(socks->address, "10.0.0.1:1080");
  EXPECT_EQ(socks->udpRefusalTTL, std::chrono::seconds(60));
  EXPECT_FALSE(socks->tls);
  EXPECT_EQ(socks->username, "user");
  EXPECT_EQ(socks->password, "pw");

  // With a single IPv6 host, the shown address carries the brackets as well.
  const flow::Result<DialerSettings> http = newDialer({"http", "", 3128, "", ""}, {"2001:db8::1"});
  ASSERT_TRUE(http);
  EXPECT_EQ(http->kind, ProxyKind::kHTTP);
  EXPECT_EQ(http->address, "[2001:db8::1]:3128");
  EXPECT_FALSE(http->tls);

  const flow::Result<DialerSettings> https = newDialer({"https", "proxy.test", 443, "", ""}, {"10.0.0.2"});
  ASSERT_TRUE(https);
  EXPECT_EQ(https->kind, ProxyKind::kHTTPS);
  // The server name comes from the proxy's host, while the address to dial comes from the separate
  // host list.
  EXPECT_EQ(https->tls, TLSSettings{"proxy.test"});
}

}  // namespace
}  // namespace trelk
