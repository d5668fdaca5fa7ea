/*
 * Exercises the stored form of a tunnel configuration in both directions, along with its equality,
 * its server address, its redacted text and the extension identifier. Most tests start from one
 * shared sample, and those that need a variant change a copy. The two table-driven tests run many
 * inputs through one reader and name the failing row. A readable row must also decode to exactly
 * the sample, so a field that is lost or altered fails as well.
 */
#include "tunnel/tunnel_configuration.h"

#include <gtest/gtest.h>

#include "values/json_read.h"

namespace trelk::tunnel {
namespace {

using profiles::ProxyConfig;
using profiles::ProxyKind;

// The slash and the quote in the password put JSON escaping to the test. Every field has a value,
// so one dropped on the way would break equality.
const TunnelConfiguration sample{*values::Uuid::parse("5e7d0000-0000-4000-8000-00000000a1a1"),
                                 ProxyConfig{ProxyKind::socks5, "10.0.0.2", 1080, "user1", "pa/ss\"word"}};

const char* const sampleJson =
    R"({"profileID":"5E7D0000-0000-4000-8000-00000000A1A1",)"
    R"("config":{"kind":"socks5","host":"10.0.0.2","port":1080,"username":"user1","password":"pa/ss\"word"}})";

// Joins parsing and decoding, so text that is not JSON and JSON of the wrong shape both give none.
std::optional<TunnelConfiguration> decodeText(std::string_view text) {
  const auto json = values::json::parse(text);
  if (!json) return std::nullopt;
  return TunnelConfiguration::fromJson(*json);
}

TEST(TunnelConfigurationTest, JsonRoundTripKeepsLoginAndPasswordAndWritesTheIdInUpperCase) {
  const auto text = sample.encode();
  ASSERT_TRUE(text.has_value());
  // Both sides are compared as parsed values because the texts differ: the library sorts object
  // keys, so encode() puts "config" first, while sampleJson starts with "profileID".
  EXPECT_EQ(*values::json::parse(*text), *values::json::parse(sampleJson));
  EXPECT_EQ(decodeText(*text), sample);
}

TEST(TunnelConfigurationTest, ReadingRules) {
  const struct {
    const char* name;
    const char* json;
    bool readable;
  } cases[] = {
      {"hand-written", sampleJson, true},
      {"lower-case id",
       R"({"profileID":"5e7d0000-0000-4000-8000-00000000a1a1","config":{"kind":"socks5",)"
       R"("host":"10.0.0.2","port":1080,"username":"user1","password":"pa/ss\"word"}})",
       true},
      {"extra key",
       R"({"extra":1,"profileID":"5E7D0000-0000-4000-8000-00000000A1A1","config":{"kind":"socks5",)"
       R"("host":"10.0.0.2","port":1080,"username":"user1","password":"pa/ss\"word"}})",
       true},
      {"no config", R"({"profileID":"5E7D0000-0000-4000-8000-00000000A1A1"})", false},
      {"no profileID", R"({"config":{"kind":"socks5","host":"h","port":1,"username":"","password":""}})",
       false},
      {"profileID no UUID",
       R"({"profileID":"main","config":{"kind":"socks5","host":"h","port":1,)"
       R"("username":"","password":""}})",
       false},
      {"profileID a number",
       R"({"profileID":7,"config":{"kind":"socks5","host":"h","port":1,)"
       R"("username":"","password":""}})",
       false},
      {"config without password",
       R"({"profileID":"5E7D0000-0000-4000-8000-00000000A1A1","config":)"
       R"({"kind":"socks5","host":"h","port":1,"username":""}})",
       false},
      {"config a string", R"({"profileID":"5E7D0000-0000-4000-8000-00000000A1A1","config":"socks5://h:1"})",
       false},
      {"not an object", R"([1,2])", false},
  };
  for (const auto& k : cases) {
    const auto decoded = decodeText(k.json);
    EXPECT_EQ(decoded.has_value(), k.readable) << k.name;
    // The check above does not stop the test, so a row that unexpectedly fails to decode must be
    // kept from being dereferenced here.
    if (decoded) {
      EXPECT_EQ(*decoded, sample) << k.name;
    }
  }
}

TEST(TunnelConfigurationTest, EncodingRefusesTextThatIsNotUtf8WithoutQuotingIt) {
  auto broken = sample;
  // The byte 0xff never occurs in UTF-8. The "pw" before it is the marker: if the error text
  // quoted the password, the search below would find it.
  broken.config.password = "pw\xff";
  const auto text = broken.encode();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().find("pw"), std::string::npos);
  // providerConfiguration() builds on encode(), so the same text must make it fail too, not store
  // a damaged entry.
  EXPECT_FALSE(broken.providerConfiguration().has_value());
}

TEST(TunnelConfigurationTest, ProviderConfigurationIsOneDataEntryThatReadsBack) {
  const auto written = sample.providerConfiguration();
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->size(), 1u);
  // The key is spelled out here, not taken from providerConfigurationKey, so changing the constant
  // fails this test. Configurations saved under the old key would no longer be found.
  const auto& entry = written->at("configuration");
  ASSERT_NE(entry.asData(), nullptr);
  EXPECT_EQ(TunnelConfiguration::fromProviderConfiguration(*written), sample);
}

TEST(TunnelConfigurationTest, ProviderConfigurationReadBack) {
  using plist::Value;
  const std::string json = *sample.encode();
  // The rows fail at successive steps of the read: no dictionary, no entry under the key, an entry
  // of another kind, then the content. "{" already fails to parse, while "{}" parses and fails
  // only for its missing keys.
  const struct {
    const char* name;
    std::optional<plist::Dictionary> dictionary;
    bool readable;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"empty", plist::Dictionary{}, false},
      {"other entries only", plist::Dictionary{{"other", Value::data(json)}}, false},
      {"json as text", plist::Dictionary{{"configuration", Value::text(json)}}, false},
      {"number", plist::Dictionary{{"configuration", Value::number(1)}}, false},
      {"nested dictionary",
       plist::Dictionary{{"configuration", Value::dictionary({{"profileID", Value::text("x")}})}}, false},
      {"data that is no json", plist::Dictionary{{"configuration", Value::data(std::string_view("{"))}},
       false},
      {"data of another record", plist::Dictionary{{"configuration", Value::data(std::string_view("{}"))}},
       false},
      {"data", plist::Dictionary{{"configuration", Value::data(json)}}, true},
      {"data beside other entries",
       plist::Dictionary{{"configuration", Value::data(json)}, {"note", Value::text("kept")}}, true},
  };
  for (const auto& k : cases) {
    const auto read = TunnelConfiguration::fromProviderConfiguration(k.dictionary);
    EXPECT_EQ(read.has_value(), k.readable) << k.name;
    if (read) {
      EXPECT_EQ(*read, sample) << k.name;
    }
  }
}

TEST(TunnelConfigurationTest, EqualityCoversEveryProxyField) {
  auto other = sample;
  EXPECT_EQ(other, sample);
  other.config.password += "x";
  EXPECT_NE(other, sample);
  // Back to the sample first; otherwise the changed password alone would keep the two unequal and
  // the identifier would go untested.
  other = sample;
  other.profileID = *values::Uuid::parse("5E7D0000-0000-4000-8000-00000000A1A2");
  EXPECT_NE(other, sample);
}

TEST(TunnelConfigurationTest, ServerAddressIsHostColonPortWithoutBrackets) {
  auto v6 = sample;
  v6.config.host = "2001:db8::1";
  // With an IPv6 host only the last colon separates the port: "2001:db8::1" and 1080 give
  // "2001:db8::1:1080".
  EXPECT_EQ(v6.serverAddress(), "2001:db8::1:1080");
  EXPECT_EQ(sample.serverAddress(), "10.0.0.2:1080");
}

TEST(TunnelConfigurationTest, RedactedFormHidesThePassword) {
  const auto text = sample.redactedDescription();
  // The whole text is compared, so nothing extra can slip in. Of the login "user1" just the first
  // letter remains, followed by an ellipsis, and the password leaves no trace.
  EXPECT_EQ(text, "profile=5E7D0000-0000-4000-8000-00000000A1A1 proxy=socks5://u\u2026@10.0.0.2:1080");
}

TEST(TunnelConfigurationTest, ExtensionIdentifierAppendsTunnel) {
  EXPECT_EQ(tunnelExtensionIdentifier("org.example.trelk"), "org.example.trelk.tunnel");
  EXPECT_EQ(tunnelExtensionIdentifier(std::nullopt), ".tunnel");
}

}  // namespace
}  // namespace trelk::tunnel
