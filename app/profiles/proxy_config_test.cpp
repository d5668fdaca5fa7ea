#include "profiles/proxy_config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "values/json_read.h"
#include "values/sha256.h"

namespace trelk::profiles {
namespace {

ProxyConfig make(ProxyKind kind, std::string host, std::int64_t port, std::string username = "",
                 std::string password = "") {
  return ProxyConfig{kind, std::move(host), port, std::move(username), std::move(password)};
}

TEST(ProxyKind, RawValuesAreExact) {
  EXPECT_EQ(proxyKindFromRaw("socks5"), ProxyKind::socks5);
  EXPECT_EQ(proxyKindFromRaw("http"), ProxyKind::http);
  EXPECT_EQ(proxyKindFromRaw("https"), ProxyKind::https);
  for (const char* raw : {"SOCKS5", "socks4", "Http", "", "https "})
    EXPECT_FALSE(proxyKindFromRaw(raw)) << raw;
  EXPECT_EQ(displayLabel(ProxyKind::socks5), "SOCKS5");
  EXPECT_EQ(displayLabel(ProxyKind::http), "HTTP");
  EXPECT_EQ(displayLabel(ProxyKind::https), "HTTPS");
}

TEST(ProxyConfig, NormalizedTrimsHostAndLoginOnly) {
  const auto n = make(ProxyKind::http, "  10.0.0.2\n", 8080, "\u00A0user\u2028", " pass ").normalized();
  EXPECT_EQ(n, make(ProxyKind::http, "10.0.0.2", 8080, "user", " pass "));
}

TEST(ProxyConfig, ValidationOrderAndTexts) {
  struct Case {
    ProxyConfig config;
    std::optional<ProxyConfigError> error;
    std::string text;
  };
  const auto invalidPort = ProxyConfigError::invalidPort;
  const std::vector<Case> cases = {
      {make(ProxyKind::socks5, "", 0), ProxyConfigError::emptyHost(), "Enter the proxy address"},
      {make(ProxyKind::socks5, " \n ", 1080, "", "pw"), ProxyConfigError::emptyHost(),
       "Enter the proxy address"},
      {make(ProxyKind::socks5, "h", 0), invalidPort(0), "Port 0 is outside the range 1\u201365535"},
      {make(ProxyKind::socks5, "h", 65536), invalidPort(65536),
       "Port 65536 is outside the range 1\u201365535"},
      {make(ProxyKind::socks5, "h", -1), invalidPort(-1), "Port -1 is outside the range 1\u201365535"},
      {make(ProxyKind::socks5, "h", 70000, "", "pw"), invalidPort(70000),
       "Port 70000 is outside the range 1\u201365535"},
      {make(ProxyKind::socks5, "h", 1080, "   ", "pw"), ProxyConfigError::passwordWithoutUsername(),
       "Password is set without a login"},
      {make(ProxyKind::socks5, "h", 1), std::nullopt, ""},
      {make(ProxyKind::socks5, "h", 65535), std::nullopt, ""},
      {make(ProxyKind::https, "h", 443, "user", ""), std::nullopt, ""},
      {make(ProxyKind::http, "h", 8080, "user", "   "), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto result = c.config.validated();
    if (c.error) {
      ASSERT_FALSE(result) << c.config;
      EXPECT_EQ(result.error(), *c.error) << c.config;
      EXPECT_EQ(result.error().description(), c.text) << c.config;
    } else {
      ASSERT_TRUE(result) << c.config << ": " << result.error();
      EXPECT_EQ(*result, c.config.normalized());
    }
  }
}

TEST(ProxyConfig, ValidatedGivesTheTrimmedValue) {
  const auto result = make(ProxyKind::socks5, "  10.0.0.2\n", 1080, " u ", " p ").validated();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->host, "10.0.0.2");
  EXPECT_EQ(result->username, "u");
  EXPECT_EQ(result->password, " p ");
}

TEST(ProxyConfigError, EqualityComparesThePortOfInvalidPortOnly) {
  EXPECT_EQ(ProxyConfigError::invalidPort(0), ProxyConfigError::invalidPort(0));
  EXPECT_NE(ProxyConfigError::invalidPort(0), ProxyConfigError::invalidPort(1));
  EXPECT_NE(ProxyConfigError::emptyHost(), ProxyConfigError::passwordWithoutUsername());
  EXPECT_EQ(ProxyConfigError::emptyHost(), ProxyConfigError::emptyHost());
}

TEST(ProxyConfig, TextForms) {
  struct Case {
    ProxyConfig config;
    std::string url;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {make(ProxyKind::socks5, "10.0.0.2", 1080, "user1", "secret"), "socks5://user1:secret@10.0.0.2:1080",
       "socks5://u\u2026@10.0.0.2:1080"},
      {make(ProxyKind::http, "fd00::1", 8080), "http://[fd00::1]:8080", "http://[fd00::1]:8080"},
      {make(ProxyKind::https, "[fd00::1]", 443), "https://[[fd00::1]]:443", "https://[[fd00::1]]:443"},
      {make(ProxyKind::socks5, "h", 1080, "", "secret"), "socks5://h:1080", "socks5://h:1080"},
      {make(ProxyKind::socks5, "h", 1080, "user", ""), "socks5://user@h:1080", "socks5://u\u2026@h:1080"},
      {make(ProxyKind::socks5, "h", -1), "socks5://h:-1", "socks5://h:-1"},
      {make(ProxyKind::http, "h", 80, "\U0001F1E9\U0001F1EAberlin", "pw"),
       "http://\U0001F1E9\U0001F1EAberlin:pw@h:80", "http://\U0001F1E9\U0001F1EA\u2026@h:80"},
      {make(ProxyKind::http, "h", 80, "e\u0301mile", "pw"), "http://e\u0301mile:pw@h:80",
       "http://e\u0301\u2026@h:80"},
      {make(ProxyKind::http, "h", 80, "a b%20", "p@ss/w:rd"), "http://a b%20:p@ss/w:rd@h:80",
       "http://a\u2026@h:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.urlString(), c.url);
    EXPECT_EQ(c.config.redactedDescription(), c.redacted);
  }
}

TEST(ProxyConfig, PrintingNeverShowsThePassword) {
  std::ostringstream out;
  out << make(ProxyKind::socks5, "h", 1080, "user", "hunter2");
  EXPECT_EQ(out.str(), "socks5://u\u2026@h:1080");
}

TEST(ProxyConfig, FingerprintHashesTheCompactSortedJson) {
  struct Case {
    ProxyConfig config;
    std::string text;  // the exact bytes hashed
  };
  const std::vector<Case> cases = {
      {make(ProxyKind::socks5, "10.0.0.2", 1080, "user1", "secret"),
       R"({"host":"10.0.0.2","kind":"socks5","password":"secret","port":1080,"username":"user1"})"},
      {make(ProxyKind::http, " host\n", 8080, "\u2028u ", ""),
       R"({"host":"host","kind":"http","password":"","port":8080,"username":"u"})"},
      {make(ProxyKind::https, "h", -5, "u", "a/b"),
       R"({"host":"h","kind":"https","password":"a\/b","port":-5,"username":"u"})"},
      {make(ProxyKind::socks5, "h", 1, "u", "q\"b\\s"),
       R"({"host":"h","kind":"socks5","password":"q\"b\\s","port":1,"username":"u"})"},
      {make(ProxyKind::socks5, "h", 1, "u", "\b\f\n\r\t\x01\x1f\x7f"),
       R"({"host":"h","kind":"socks5","password":"\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(","port":1,"username":"u"})"},
      {make(ProxyKind::socks5, "h\u00E9", 1, "\u00E9", "caf\u00E9 \U0001F600"),
       "{\"host\":\"h\u00E9\",\"kind\":\"socks5\",\"password\":\"caf\u00E9 \U0001F600\",\"port\":1,"
       "\"username\":\"\u00E9\"}"},
      {make(ProxyKind::socks5, "[fd00::1]", 0, "", ""),
       R"({"host":"[fd00::1]","kind":"socks5","password":"","port":0,"username":""})"},
  };
  for (const auto& c : cases) {
    const std::string fingerprint = c.config.fingerprint();
    EXPECT_EQ(fingerprint, values::sha256Hex(c.text)) << c.text;
    EXPECT_EQ(fingerprint.size(), 64u);
  }
  // The whole chain against a digest computed outside this code.
  EXPECT_EQ(make(ProxyKind::socks5, "10.0.0.2", 1080, "user1", "secret").fingerprint(),
            "fea97b74d7dcac78515c7de51aa99f1205ba97a4142af9fdb6f601d1922da99b");
}

TEST(ProxyConfig, FingerprintFollowsTheNormalizedForm) {
  const auto base = make(ProxyKind::socks5, "10.0.0.2", 1080, "user", "pass");
  EXPECT_EQ(make(ProxyKind::socks5, "  10.0.0.2\n", 1080, " user\u00A0", "pass").fingerprint(),
            base.fingerprint());
  EXPECT_NE(make(ProxyKind::socks5, "10.0.0.2", 1080, "user", "pa ss").fingerprint(),
            make(ProxyKind::socks5, "10.0.0.2", 1080, "user", "pa  ss").fingerprint());
  EXPECT_NE(make(ProxyKind::http, "10.0.0.2", 1080, "user", "pass").fingerprint(), base.fingerprint());
}

TEST(ProxyConfig, JsonRoundTripKeepsEveryField) {
  const auto config = make(ProxyKind::https, "[fd00::1]", 8443, "u\u00E9", "p/\"w");
  const auto json = config.toJson();
  EXPECT_EQ(json.size(), 5u);
  EXPECT_EQ(json.at("kind"), "https");
  EXPECT_EQ(json.at("password"), "p/\"w");
  const auto reread = values::json::parse(json.dump());
  ASSERT_TRUE(reread);
  EXPECT_EQ(ProxyConfig::fromJson(*reread), config);
  EXPECT_EQ(make(ProxyKind::socks5, "", -1).toJson().dump(),
            R"({"host":"","kind":"socks5","password":"","port":-1,"username":""})");
}

TEST(ProxyConfig, JsonReading) {
  struct Case {
    const char* text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"socks5","host":"h","port":1080,"username":"","password":""})", true},
      {R"({"kind":"http","host":"h","port":-1,"username":"u","password":"p","extra":true})", true},
      {R"({"kind":"SOCKS5","host":"h","port":1080,"username":"","password":""})", false},
      {R"({"kind":"socks4","host":"h","port":1080,"username":"","password":""})", false},
      {R"({"kind":"socks5","host":"h","port":1080,"username":""})", false},
      {R"({"kind":"socks5","host":"h","port":"1080","username":"","password":""})", false},
      {R"({"kind":"socks5","host":"h","port":1080.5,"username":"","password":""})", false},
      {R"({"kind":"socks5","host":null,"port":1080,"username":"","password":""})", false},
      {R"("socks5://h:1080")", false},
  };
  for (const auto& c : cases) {
    const auto parsed = values::json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(ProxyConfig::fromJson(*parsed).has_value(), c.readable) << c.text;
  }
}

}  // namespace
}  // namespace trelk::profiles
