/*
 * Pins down the JSON form of tunnel log records, of the replies that carry them and of the
 * requests that ask for them. Texts written by hand are read and compared with expected values,
 * and values are written and read back, so a change on either side shows up. Reading has two
 * levels of tolerance: a record whose head is sound but whose event cannot be understood survives
 * as an unknown event, while a broken head fails the record and with it the whole reply. The
 * constants and the helpers that build entries and texts describe the same sample record and must
 * stay in step.
 */
#include "tunnel/tunnel_log.h"

#include <gtest/gtest.h>

#include <string>

#include "values/json_read.h"

namespace trelk::tunnel {
namespace {

using Event = TunnelLogEvent;

// The text built by record() spells this UUID out again, so a change here has to be made there
// too.
const values::Uuid session = *values::Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const values::Uuid profile = *values::Uuid::parse("5E7D0000-0000-4000-8000-00000000A1A1");
const char* const fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same check as checkJson below, once as a value and once as text. The fraction .5 has an
// exact binary form, so the times can be compared for equality.
const profiles::ProxyCheck check{profiles::IPInfoResult{.address = "203.0.113.7", .country = "Germany"},
                                 values::Date(787000000.5), true};
const char* const checkJson =
    R"({"info":{"address":"203.0.113.7","country":"Germany"},"checkedAt":787000000.5,)"
    R"("udp":true})";

// The defaults for seq and time equal those in record(), so a case names only what differs from
// the usual head.
TunnelLogEntry entry(Event event, std::uint64_t seq = 7, values::Date at = values::Date(788000000.25)) {
  return TunnelLogEntry{1, seq, session, at, std::move(event)};
}

// An unknown event keeps the type text and nothing of the body, which is why the expected values
// below name just the type.
Event unknown(std::string type) { return {Event::Unknown{std::move(type)}}; }

// A record with the usual head and the given tail of keys.
std::string record(const std::string& tail, const std::string& head = R"("v":1,"seq":7)") {
  // The caller can replace v and seq through the head, but session and time are fixed. Cases that
  // vary those two write out the whole object instead.
  return "{" + head + R"(,"session":"AAAAAAAA-0000-4000-8000-000000000001","at":788000000.25,)" + tail + "}";
}

// Text that does not parse and a record that is refused both come back as an error, so a case
// meant to test the record's own rules has to be well-formed JSON.
std::expected<TunnelLogEntry, std::string> readRecord(const std::string& text) {
  const auto json = values::json::parse(text);
  if (!json) return std::unexpected("not JSON");
  return TunnelLogEntry::fromJson(*json);
}

struct RecordCase {
  const char* name;
  std::string json;
  std::optional<TunnelLogEntry> expected;  // none: the record fails
};

// A body that does not fit its type gives an unknown event under the plain type name, such as
// "stopped" for a reason written as text. A version other than 1 gives an unknown event with the
// version in front, such as "v2 startCheck", even when the body would fit. Extra keys are ignored.
// A missing or mistyped v, seq, session, at or type fails the record.
TEST(TunnelLogEntryTest, ReadingHandWrittenRecords) {
  // Shared by the version 1 and version 2 cases, so the version alone explains why one reads as a
  // check and the other as unknown.
  const std::string checkBody =
      R"("body":{"profileID":"5E7D0000-0000-4000-8000-00000000A1A1","proxyFingerprint":")" +
      std::string(fingerprint) + R"(","check":)" + checkJson + "}";
  const RecordCase cases[] = {
      {"sessionStarted",
       record(R"("type":"sessionStarted","body":{"profileID":"5E7D0000-0000-4000-8000-00000000A1A1"})"),
       entry({Event::SessionStarted{profile}})},
      {"startCheck", record(R"("type":"startCheck",)" + checkBody),
       entry({Event::StartCheck{profile, fingerprint, check}})},
      {"failed", record(R"("type":"failed","body":{"stage":"core","reason":"engine refused"})"),
       entry({Event::Failed{FailureStage::core, "engine refused"}})},
      {"stopped", record(R"("type":"stopped","body":{"reason":2})"), entry({Event::Stopped{2}})},
      {"stopped with a text reason", record(R"("type":"stopped","body":{"reason":"2"})"),
       entry(unknown("stopped"))},
      {"stopped without body", record(R"("type":"stopped")"), entry(unknown("stopped"))},
      {"stopped with null body", record(R"("type":"stopped","body":null)"), entry(unknown("stopped"))},
      {"stopped with a list body", record(R"("type":"stopped","body":[2])"), entry(unknown("stopped"))},
      {"type the reader does not know", record(R"("type":"rotated")"), entry(unknown("rotated"))},
      {"type in other letter case", record(R"("type":"Stopped","body":{"reason":2})"),
       entry(unknown("Stopped"))},
      {"version 2 ignores its body", record(R"("type":"startCheck",)" + checkBody, R"("v":2,"seq":7)"),
       TunnelLogEntry{2, 7, session, values::Date(788000000.25), unknown("v2 startCheck")}},
      {"version 0", record(R"("type":"stopped","body":{"reason":2})", R"("v":0,"seq":7)"),
       TunnelLogEntry{0, 7, session, values::Date(788000000.25), unknown("v0 stopped")}},
      {"negative version", record(R"("type":"stopped")", R"("v":-3,"seq":7)"),
       TunnelLogEntry{-3, 7, session, values::Date(788000000.25), unknown("v-3 stopped")}},
      {"stage in capitals", record(R"("type":"failed","body":{"stage":"Core","reason":"x"})"),
       entry(unknown("failed"))},
      {"startCheck without check",
       record(R"("type":"startCheck","body":{"profileID":"5E7D0000-0000-4000-8000-00000000A1A1",)"
              R"("proxyFingerprint":"ab"})"),
       entry(unknown("startCheck"))},
      {"startCheck whose check has no address",
       record(R"("type":"startCheck","body":{"profileID":"5E7D0000-0000-4000-8000-00000000A1A1",)"
              R"("proxyFingerprint":"ab","check":{"info":{},"checkedAt":1}})"),
       entry(unknown("startCheck"))},
      {"sessionStarted with a profile that is no UUID",
       record(R"("type":"sessionStarted","body":{"profileID":"main"})"), entry(unknown("sessionStarted"))},
      {"extra keys everywhere", record(R"("type":"stopped","body":{"reason":2,"note":"x"},"extra":[1])"),
       entry({Event::Stopped{2}})},
      {"whole seconds",
       R"({"v":1,"seq":7,"session":"AAAAAAAA-0000-4000-8000-000000000001","at":5,"type":"x"})",
       entry(unknown("x"), 7, values::Date(5))},
      {"far future time stays exact",
       R"({"v":1,"seq":7,"session":"AAAAAAAA-0000-4000-8000-000000000001","at":1e300,"type":"x"})",
       entry(unknown("x"), 7, values::Date(1e300))},
      {"lower-case session",
       R"({"v":1,"seq":7,"session":"aaaaaaaa-0000-4000-8000-000000000001",)"
       R"("at":788000000.25,"type":"x"})",
       entry(unknown("x"))},
      {"largest seq", record(R"("type":"x")", R"("v":1,"seq":18446744073709551615)"),
       entry(unknown("x"), 18446744073709551615u)},
      // Failures of the record itself.
      {"no session", R"({"v":1,"seq":7,"at":1,"type":"x"})", std::nullopt},
      {"session no UUID", R"({"v":1,"seq":7,"session":"nope","at":1,"type":"x"})", std::nullopt},
      {"negative seq", record(R"("type":"x")", R"("v":1,"seq":-1)"), std::nullopt},
      {"fractional seq", record(R"("type":"x")", R"("v":1,"seq":1.5)"), std::nullopt},
      {"seq beyond 64 bits", record(R"("type":"x")", R"("v":1,"seq":18446744073709551616)"), std::nullopt},
      {"null seq", record(R"("type":"x")", R"("v":1,"seq":null)"), std::nullopt},
      {"version as text", record(R"("type":"x")", R"("v":"1","seq":7)"), std::nullopt},
      {"version beyond signed 64 bits", record(R"("type":"x")", R"("v":9223372036854775808,"seq":7)"),
       std::nullopt},
      {"no version", record(R"("type":"x")", R"("seq":7)"), std::nullopt},
      {"time as text",
       R"({"v":1,"seq":7,"session":"AAAAAAAA-0000-4000-8000-000000000001","at":"1","type":"x"})",
       std::nullopt},
      {"no type", record(R"("body":{})"), std::nullopt},
      {"type a number", record(R"("type":3)"), std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  for (const auto& k : cases) {
    const auto read = readRecord(k.json);
    // The failing cases end here, because the lines below dereference both the expected entry and
    // the one read.
    if (!k.expected) {
      EXPECT_FALSE(read.has_value()) << k.name << " read as " << *read;
      continue;
    }
    // ASSERT rather than EXPECT: reading on without a value would dereference an empty result. A
    // failure here ends the test, so the remaining cases do not run.
    ASSERT_TRUE(read.has_value()) << k.name << ": " << read.error();
    EXPECT_EQ(*read, *k.expected) << k.name << " read as " << *read;
  }
}

TEST(TunnelLogEntryTest, FailureNamesTheKey) {
  const auto read = readRecord(record(R"("type":"x")", R"("v":1,"seq":-1)"));
  ASSERT_FALSE(read.has_value());
  // The quotes are part of the search, so the message has to name the key as it is spelled in
  // JSON.
  EXPECT_NE(read.error().find("\"seq\""), std::string::npos) << read.error();
}

// The unknown event is written with its type and no body key, since the body was not kept when it
// was read.
TEST(TunnelLogEntryTest, WritingGivesTheWireFormAndReadsBack) {
  const struct {
    TunnelLogEntry entry;
    std::string json;
  } cases[] = {
      {entry({Event::Stopped{2}}), record(R"("type":"stopped","body":{"reason":2})")},
      {entry({Event::Failed{FailureStage::settings, "dns"}}),
       record(R"("type":"failed","body":{"stage":"settings","reason":"dns"})")},
      {entry({Event::SessionStarted{profile}}),
       record(R"("type":"sessionStarted","body":{"profileID":"5E7D0000-0000-4000-8000-00000000A1A1"})")},
      {entry({Event::StartCheck{profile, fingerprint, check}}),
       record(R"("type":"startCheck","body":{"profileID":"5E7D0000-0000-4000-8000-00000000A1A1",)"
              R"("proxyFingerprint":")" +
              std::string(fingerprint) + R"(","check":)" + checkJson + "}")},
      {entry(unknown("rotated")), record(R"("type":"rotated")")},
  };
  for (const auto& k : cases) {
    const auto written = k.entry.toJson();
    // The comparison is between JSON values, so the expected text is parsed first and must itself
    // be valid.
    EXPECT_EQ(written, *values::json::parse(k.json)) << written.dump();
    EXPECT_EQ(TunnelLogEntry::fromJson(written), k.entry) << written.dump();
  }
}

// Each stage must survive the trip to text and back. The reverse direction neither trims nor folds
// case: "Core" and " core" are refused, and in a record such a stage turns the whole event into an
// unknown one.
TEST(FailureStageTest, OnlyTheThreeExactWords) {
  for (auto stage : {FailureStage::configuration, FailureStage::core, FailureStage::settings}) {
    EXPECT_EQ(failureStageFromText(text(stage)), stage);
  }
  for (const char* other : {"Core", "CORE", " core", "", "network"}) {
    EXPECT_EQ(failureStageFromText(other), std::nullopt) << other;
  }
}

// The outer object is strict: all three keys must be present with the right type, so 0 does not
// pass for false nor "true" for true. Additional keys such as "more" do no harm. The time 1e400
// fails because the largest double is about 1.8e308.
TEST(TunnelLogReadTest, ReadingReplies) {
  const std::string good = record(R"("type":"stopped","body":{"reason":2})");
  // A negative seq breaks the record's head. An odd type alone would not do for this case, as it
  // would read as an unknown event and the reply would succeed.
  const std::string bad = record(R"("type":"x")", R"("v":1,"seq":-5)");
  const struct {
    const char* name;
    std::string bytes;
    std::optional<TunnelLogRead> expected;
  } cases[] = {
      {"empty", R"({"entries":[],"hasGap":false,"wasReset":false})", TunnelLogRead{}},
      {"records and flags", R"({"entries":[)" + good + R"(],"hasGap":true,"wasReset":true,"more":1})",
       TunnelLogRead{{entry({Event::Stopped{2}})}, true, true}},
      {"no hasGap", R"({"entries":[],"wasReset":false})", std::nullopt},
      {"no wasReset", R"({"entries":[],"hasGap":false})", std::nullopt},
      {"no entries", R"({"hasGap":false,"wasReset":false})", std::nullopt},
      {"flag as number", R"({"entries":[],"hasGap":0,"wasReset":false})", std::nullopt},
      {"flag as text", R"({"entries":[],"hasGap":false,"wasReset":"true"})", std::nullopt},
      {"entries an object", R"({"entries":{},"hasGap":false,"wasReset":false})", std::nullopt},
      {"one bad record among good ones",
       R"({"entries":[)" + good + "," + bad + "," + good + R"(],"hasGap":false,"wasReset":false})",
       std::nullopt},
      {"time beyond a double",
       R"({"entries":[{"v":1,"seq":1,"session":"AAAAAAAA-0000-4000-8000-000000000001",)"
       R"("at":1e400,"type":"x"}],"hasGap":false,"wasReset":false})",
       std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"trailing data", R"({"entries":[],"hasGap":false,"wasReset":false} x)", std::nullopt},
      {"a list", "[]", std::nullopt},
  };
  for (const auto& k : cases) {
    const auto read = TunnelLogRead::read(k.bytes);
    // Success is compared first, and the values only when both sides have one, so a mismatch is
    // reported without dereferencing an empty result.
    EXPECT_EQ(read.has_value(), k.expected.has_value()) << k.name;
    if (read && k.expected) {
      EXPECT_EQ(*read, *k.expected) << k.name;
    }
  }
}

TEST(TunnelLogReadTest, WritingAlwaysHasAllThreeKeys) {
  const TunnelLogRead reply{{entry({Event::Stopped{2}}), entry(unknown("x"), 8)}, false, true};
  const auto json = reply.toJson();
  EXPECT_EQ(json.at("hasGap"), false);
  EXPECT_EQ(json.at("wasReset"), true);
  EXPECT_EQ(TunnelLogRead::read(json.dump()), reply);
  // False flags are written out rather than left off, because the reader refuses a reply that
  // lacks either of them.
  EXPECT_EQ(TunnelLogRead{}.toJson().dump(), R"({"entries":[],"hasGap":false,"wasReset":false})");
}

TEST(TunnelLogRequestTest, WireForm) {
  // No cursor is written as a missing key. On reading, a missing key and an explicit null both
  // mean no cursor.
  EXPECT_EQ(TunnelLogMessage::Request{}.encode(), "{}");
  EXPECT_EQ(TunnelLogMessage::Request{41}.encode(), R"({"after":41})");
  // The number has to stay an unsigned 64-bit integer all the way; passing through a double would
  // round it up to 18446744073709551616.
  EXPECT_EQ(TunnelLogMessage::Request{18446744073709551615u}.encode(), R"({"after":18446744073709551615})");

  const struct {
    const char* bytes;
    std::optional<TunnelLogMessage::Request> expected;
  } cases[] = {
      {"{}", TunnelLogMessage::Request{}},
      {R"({"after":null})", TunnelLogMessage::Request{}},
      {R"({"after":41})", TunnelLogMessage::Request{41}},
      {R"({"after":41,"other":true})", TunnelLogMessage::Request{41}},
      {R"({"after":-1})", std::nullopt},
      {R"({"after":"41"})", std::nullopt},
      {R"({"after":4.5})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  // Empty input is refused, whereas "{}" is a valid request without a cursor.
  for (const auto& k : cases) {
    EXPECT_EQ(TunnelLogMessage::Request::read(k.bytes), k.expected) << k.bytes;
  }
}

TEST(TunnelLogNotificationTest, NameFollowsTheGroup) {
  // The suffix is joined to the group with a dot; without a group there is no name at all rather
  // than a bare suffix.
  EXPECT_EQ(tunnelLogNotificationName("group.org.example.trelk"), "group.org.example.trelk.tunnel-log");
  EXPECT_EQ(tunnelLogNotificationName(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace trelk::tunnel
