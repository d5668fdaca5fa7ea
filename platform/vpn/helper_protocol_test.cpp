#include "vpn/helper_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelk::vpn::helper {
namespace {

plist::Data bytes(std::string_view text) { return plist::Data(text.begin(), text.end()); }

// What LineReader::next gave, as one text: the line, "(incomplete)" or "(too large)".
std::string next(LineReader& reader) {
  auto line = reader.next();
  if (!line) return "(incomplete)";
  if (!*line) return "(too large)";
  return **line;
}

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : table) {
    EXPECT_EQ(base64Encode(bytes(plain)), encoded) << plain;
    EXPECT_EQ(base64Decode(encoded), bytes(plain)) << encoded;
  }
}

TEST(Base64Test, RefusesTextsWithMoreThanOneReadingOrForeignCharacters) {
  for (std::string_view bad :
       {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9", "Zm9v\n", "=Zm9", "Zg==Zm9v", "Zm-_"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(PlistJsonTest, KeepsEveryKindApartThroughARoundTrip) {
  const auto value = plist::Value::dictionary({
      {"configuration", plist::Value::data(std::string_view("{\"a\":1}"))},
      {"name", plist::Value::text("{\"a\":1}")},
      {"n", plist::Value::number(1.5)},
      {"b", plist::Value::boolean(false)},
      {"l", plist::Value::list({plist::Value::number(0), plist::Value::dictionary({})})},
  });
  const Json json = plistToJson(value);
  EXPECT_EQ(json["dictionary"]["configuration"], Json({{"data", "eyJhIjoxfQ=="}}));
  EXPECT_EQ(plistFromJson(Json::parse(json.dump())), value);
}

TEST(PlistJsonTest, RefusesUntaggedOrMistypedValues) {
  for (const char* bad :
       {R"("text")", R"({})", R"({"text": "a", "number": 1})", R"({"text": 1})", R"({"data": "not base64!"})",
        R"({"number": "1"})", R"({"boolean": 1})", R"({"list": [{"text": "a"}, 2]})",
        R"({"dictionary": {"k": "v"}})", R"({"date": 0})"}) {
    EXPECT_EQ(plistFromJson(Json::parse(bad)), std::nullopt) << bad;
  }
}

// `levels` dictionaries (or lists), each holding the next, around a text; built as a text so
// that the test itself never walks the nesting recursively.
std::string Nested(std::size_t levels, bool lists = false) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += lists ? R"({"list":[)" : R"({"dictionary":{"k":)";
  text += R"({"text":"end"})";
  for (std::size_t i = 0; i < levels; ++i) text += lists ? "]}" : "}}";
  return text;
}

TEST(PlistJsonTest, ReadsNestingUpToTheLimitAndRefusesDeeper) {
  for (const bool lists : {false, true}) {
    // The innermost text is one level below the last container.
    EXPECT_TRUE(plistFromJson(Json::parse(Nested(kMaxPlistDepth - 1, lists)))) << lists;
    EXPECT_EQ(plistFromJson(Json::parse(Nested(kMaxPlistDepth, lists))), std::nullopt) << lists;
    // Deep enough to run out of stack were it read recursively all the way down.
    EXPECT_EQ(plistFromJson(Json::parse(Nested(20000, lists))), std::nullopt) << lists;
  }
}

TEST(ConfigurationRecordTest, RoundTripsWithAndWithoutOptionalParts) {
  ConfigurationRecord full{
      .identifier = "7F3A",
      .localizedDescription = "Work",
      .enabled = true,
      .protocol =
          ProtocolRecord{.tunnelProvider = true,
                         .providerBundleIdentifier = "net.example.app.tunnel",
                         .serverAddress = "2001:db8::1:1080",
                         .providerConfiguration =
                             plist::Dictionary{{"configuration", plist::Value::data(std::string_view("x"))}}},
      .status = 3,
  };
  ConfigurationRecord bare;
  bare.protocol = ProtocolRecord{};
  bare.protocol->tunnelProvider = false;
  for (const auto& record : {full, bare}) {
    EXPECT_EQ(ConfigurationRecord::fromJson(Json::parse(record.toJson().dump())), record);
  }
  EXPECT_FALSE(bare.toJson().contains("identifier"));
}

TEST(ConfigurationRecordTest, RefusesMissingOrMistypedFields) {
  for (const char* bad : {R"({"enabled": true})", R"({"localizedDescription": "a"})",
                          R"({"localizedDescription": "a", "enabled": 1})",
                          R"({"localizedDescription": "a", "enabled": true, "protocol": {"type": "ipsec"}})",
                          R"({"localizedDescription": "a", "enabled": true,
                              "protocol": {"type": "tunnelProvider", "providerConfiguration": {"text": "a"}}})"}) {
    EXPECT_EQ(ConfigurationRecord::fromJson(Json::parse(bad)), std::nullopt) << bad;
  }
}

TEST(LineReaderTest, SplitsLinesAcrossReadsAndCapsTheirSize) {
  LineReader reader(16);
  reader.append("{\"a\":1}\n{\"b\"");
  EXPECT_EQ(next(reader), "{\"a\":1}");
  EXPECT_EQ(next(reader), "(incomplete)");
  reader.append(":2}\n");
  EXPECT_EQ(next(reader), "{\"b\":2}");
  EXPECT_EQ(next(reader), "(incomplete)");

  // Exactly at the limit with its line break passes; one byte more does not.
  reader.append(std::string(15, 'x') + "\n");
  EXPECT_EQ(next(reader), std::string(15, 'x'));
  reader.append(std::string(16, 'y'));
  EXPECT_EQ(next(reader), "(too large)");

  LineReader whole(16);
  whole.append(std::string(16, 'z') + "\n");
  EXPECT_EQ(next(whole), "(too large)");
}

TEST(ParseLineTest, TellsRequestsRepliesAndEventsApart) {
  auto requestLine = parseLine(encodeLine(request(7, op::start, {{"identifier", "A"}})));
  ASSERT_TRUE(requestLine);
  EXPECT_EQ(requestLine->kind, Message::Kind::request);
  EXPECT_EQ(requestLine->id, 7u);
  EXPECT_EQ(requestLine->name, "start");
  EXPECT_EQ(requestLine->body["identifier"], "A");

  auto failure = parseLine(encodeLine(errorReply(7, {"NEVPNErrorDomain", 1, "no configuration"})));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Message::Kind::reply);
  EXPECT_FALSE(failure->ok);
  EXPECT_EQ(failure->error, (ErrorInfo{"NEVPNErrorDomain", 1, "no configuration"}));

  auto success = parseLine(encodeLine(okReply(8, {{"status", 3}})));
  ASSERT_TRUE(success);
  EXPECT_TRUE(success->ok);
  EXPECT_EQ(success->body["status"], 3);

  auto statusChange = parseLine(encodeLine(statusEvent("A", 2)));
  ASSERT_TRUE(statusChange);
  EXPECT_EQ(statusChange->kind, Message::Kind::event);
  EXPECT_EQ(statusChange->name, "status");
  EXPECT_EQ(statusChange->id, std::nullopt);
}

TEST(ParseLineTest, RefusesMalformedLinesWithAReason) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"{", "not a JSON text"},
      {"[1]", "not a JSON object"},
      {R"({"op": "start"})", "a request without \"id\""},
      {R"({"id": -1, "op": "start"})", "\"id\" is not an unsigned number"},
      {R"({"id": 1, "op": 5})", "\"op\" is not a text"},
      {R"({"id": 1, "ok": false})", "a failed reply without \"error\""},
      {R"({"id": 1, "ok": false, "error": {"code": 1}})", "an unreadable \"error\""},
      {R"({"ok": true})", "a reply without \"id\""},
      {R"({"id": 1, "event": "status"})", "an event with \"id\""},
      {R"({"id": 1})", "neither request, reply nor event"},
  };
  for (const auto& [line, reason] : table) {
    auto parsed = parseLine(line);
    ASSERT_FALSE(parsed) << line;
    EXPECT_EQ(parsed.error(), reason) << line;
  }
}

TEST(EncodeLineTest, IsOneLineEvenWithLineBreaksInTexts) {
  const std::string line = encodeLine({{"text", "a\nb"}});
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace trelk::vpn::helper
