#include "profiles/parsed_proxy.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace trelk::profiles {
namespace {

ParsedProxy parsed(std::optional<ProxyKind> kind, std::string host, std::int64_t port,
                   std::string username = "", std::string password = "") {
  return ParsedProxy{kind, std::move(host), port, std::move(username), std::move(password)};
}

constexpr auto none = std::nullopt;
constexpr auto socks5 = ProxyKind::socks5;

struct ParseCase {
  std::string input;
  std::optional<ParsedProxy> expected;
};

TEST(ParsedProxy, Schemes) {
  const std::vector<ParseCase> cases = {
      {"socks5://10.0.0.2:1080", parsed(socks5, "10.0.0.2", 1080)},
      {"socks5h://10.0.0.2:1080", parsed(socks5, "10.0.0.2", 1080)},
      {"socks://10.0.0.2:1080", parsed(socks5, "10.0.0.2", 1080)},
      {"SOCKS5://10.0.0.2:1080", parsed(socks5, "10.0.0.2", 1080)},
      {"http://proxy.example.com:3128", parsed(ProxyKind::http, "proxy.example.com", 3128)},
      {"HTTPS://10.0.0.2:8443", parsed(ProxyKind::https, "10.0.0.2", 8443)},
      {" \n10.0.0.2:1080\u2028", parsed(none, "10.0.0.2", 1080)},
      {"socks4://10.0.0.2:1080", none},
      {"://10.0.0.2:1080", none},
      {"ftp://10.0.0.2:21", none},
      {"", none},
      {" \n ", none},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsedProxy::parse(c.input), c.expected) << c.input;
}

TEST(ParsedProxy, HostsAndPorts) {
  const std::vector<ParseCase> cases = {
      {"10.0.0.2:1080", parsed(none, "10.0.0.2", 1080)},
      {"[fd00::1]:1080", parsed(none, "fd00::1", 1080)},
      {"fd00::1", none},        // three pieces at ":"
      {"[fd00::1:1080", none},  // no closing bracket: one piece
      {"[]:80", none},          // too short to lose its brackets
      {"localhost:1080", parsed(none, "localhost", 1080)},
      {"LOCALHOST:1080", parsed(none, "LOCALHOST", 1080)},
      {"intranet:8080", none},
      {"my_host.example:80", none},
      {"b\u00FCcher.example:80", parsed(none, "b\u00FCcher.example", 80)},
      {"10.0.0.2:1080/", none},
      {"10.0.0.2:1080?x", none},
      {"socks5://10.0.0.2:1080/", none},
      {"10.0.0.2:", none},
      {"10.0.0.2:0", none},
      {"10.0.0.2:65535", parsed(none, "10.0.0.2", 65535)},
      {"10.0.0.2:65536", none},
      {"10.0.0.2:-1", none},
      {"10.0.0.2:+1080", parsed(none, "10.0.0.2", 1080)},
      {"10.0.0.2: 1080", none},  // pieces are not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(ParsedProxy::parse(c.input), c.expected) << c.input;
}

TEST(ParsedProxy, UserInfoForms) {
  const std::vector<ParseCase> cases = {
      {"user:pass@10.0.0.2:1080", parsed(none, "10.0.0.2", 1080, "user", "pass")},
      {"10.0.0.2:1080@user:pass", parsed(none, "10.0.0.2", 1080, "user", "pass")},
      {"socks5://user:pass@10.0.0.2:1080", parsed(socks5, "10.0.0.2", 1080, "user", "pass")},
      {"http://user:pass@[fd00::1]:8080", parsed(ProxyKind::http, "fd00::1", 8080, "user", "pass")},
      {"[fd00::1]:1080@user:pass", parsed(none, "fd00::1", 1080, "user", "pass")},
      {"user:p:a@ss@10.0.0.2:1080", parsed(none, "10.0.0.2", 1080, "user", "p:a@ss")},
      {"10.0.0.2:1080@user:p@ss",
       parsed(none, "10.0.0.2", 1080, "user", "p@ss")},  // first "@" after the last
      // Both "@" give a host and a port: the last is tried first.
      {"1.2.3.4:80@x@5.6.7.8:90", parsed(none, "5.6.7.8", 90, "1.2.3.4", "80@x")},
      {"user@10.0.0.2:1080", parsed(none, "10.0.0.2", 1080, "user", "")},
      {":@10.0.0.2:1080", parsed(none, "10.0.0.2", 1080, "", "")},
      {"us%40er:p%3A@10.0.0.2:1080", parsed(none, "10.0.0.2", 1080, "us%40er", "p%3A")},
      {"user:pass@10.0.0.2", none},
      {"a@b", none},
      {"10.0.0.2:1080:us@r:pw", none},  // an "@" rules out the colon forms
  };
  for (const auto& c : cases) EXPECT_EQ(ParsedProxy::parse(c.input), c.expected) << c.input;
}

TEST(ParsedProxy, ColonForms) {
  const std::vector<ParseCase> cases = {
      {"10.0.0.2:1080:user:pass", parsed(none, "10.0.0.2", 1080, "user", "pass")},
      {"user:pass:10.0.0.2:1080", parsed(none, "10.0.0.2", 1080, "user", "pass")},
      {"10.0.0.2:1080:user:pa:ss", parsed(none, "10.0.0.2", 1080, "user", "pa:ss")},
      {"user:pa:ss:10.0.0.2:1080", parsed(none, "10.0.0.2", 1080, "user", "pa:ss")},
      {"[fd00::1]:1080:user:pass", parsed(none, "fd00::1", 1080, "user", "pass")},
      {"10.0.0.2:1080:1.2.3.4:80", parsed(none, "10.0.0.2", 1080, "1.2.3.4", "80")},  // host first wins
      {"10.0.0.2:1080:user", none},
      {"user:pass:word", none},
      {"a:b:c:d", none},
      {"10.0.0.2:1080::", parsed(none, "10.0.0.2", 1080, "", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsedProxy::parse(c.input), c.expected) << c.input;
}

TEST(ParsedProxy, PlausibleHosts) {
  struct Case {
    std::string host;
    bool plausible;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"10.0.0.2", true},
      {"::1", true},
      {"fd00::1", true},
      {"LocalHost", true},
      {"a.b", true},
      {".a", true},
      {"-a.b", true},
      {"a..b", true},
      {"10.0.0.256", true},  // not an address, but digits and dots pass as a name
      {"\u4F8B\u3048.\u30C6\u30B9\u30C8", true},
      {"e\u0301.example", true},
      {"intranet", false},
      {"a_b.c", false},
      {"a b.c", false},
      {"a.b:80", false},
      {"[fd00::1]", false},
      {std::string("1.2.3.4\0x", 9), false},
      {"\xFF.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsedProxy::isPlausibleHost(c.host), c.plausible) << c.host;
}

TEST(ParsedProxy, SplitOutsideBrackets) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(ParsedProxy::splitOutsideBrackets("", ':'), Pieces{""});
  EXPECT_EQ(ParsedProxy::splitOutsideBrackets("a:b", ':'), (Pieces{"a", "b"}));
  EXPECT_EQ(ParsedProxy::splitOutsideBrackets("a::", ':'), (Pieces{"a", "", ""}));
  EXPECT_EQ(ParsedProxy::splitOutsideBrackets("[a:b]:c", ':'), (Pieces{"[a:b]", "c"}));
  EXPECT_EQ(ParsedProxy::splitOutsideBrackets("[[a]:b]:c", ':'), (Pieces{"[[a]:b]", "c"}));
  EXPECT_EQ(ParsedProxy::splitOutsideBrackets("]a:b[:c", ':'), (Pieces{"]a:b[", "c"}));
  EXPECT_EQ(ParsedProxy::splitOutsideBrackets("[a:b", ':'), Pieces{"[a:b"});
}

TEST(ParseDecimalInteger, SignDigitsAndRange) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"007", 7},
      {"+1080", 1080},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", none},
      {"", none},
      {"+", none},
      {"-", none},
      {"+-1", none},
      {" 1", none},
      {"1 ", none},
      {"0x10", none},
      {"1e3", none},
      {"\u0661\u0662", none},  // digits of another script
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInteger(c.text), c.value) << c.text;
}

TEST(ParsedProxy, AcceptedTextsKeepTheInvariants) {
  // Every combination of good and broken parts; whatever the parser accepts must be usable.
  const std::vector<std::string> schemes = {"", "socks5://", "HTTP://", "socks4://", "://"};
  const std::vector<std::string> logins = {"", "u:p@", "u@", ":@", "u:p:x@", "@", "u:p@@"};
  const std::vector<std::string> hosts = {
      "10.0.0.2", "[fd00::1]", "fd00::1", "a.b", "localhost", "intranet", "", "[", "]", "\u00E9.x", "\xFF.x"};
  const std::vector<std::string> ports = {":1080", ":0", ":65536", ":+1", "", ":", ":1080/", ":-1"};
  const std::vector<std::string> tails = {"", "@u:p", ":u:p", ":u", " ", ":u:p:q"};
  int accepted = 0;
  for (const auto& scheme : schemes)
    for (const auto& login : logins)
      for (const auto& host : hosts)
        for (const auto& port : ports)
          for (const auto& tail : tails) {
            const std::string input = scheme + login + host + port + tail;
            const auto result = ParsedProxy::parse(input);
            if (!result) continue;
            ++accepted;
            EXPECT_GE(result->port, 1) << input;
            EXPECT_LE(result->port, 65535) << input;
            EXPECT_TRUE(ParsedProxy::isPlausibleHost(result->host)) << input;
            EXPECT_EQ(result->kind.has_value(), !scheme.empty()) << input;
          }
  EXPECT_GT(accepted, 0);  // the combinations must reach the accepting paths
}

TEST(ParsedProxy, PrintingHidesThePassword) {
  std::ostringstream out;
  out << parsed(socks5, "h.example", 1080, "user", "hunter2");
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
  EXPECT_EQ(out.str().find("user"), std::string::npos);
}

}  // namespace
}  // namespace trelk::profiles
