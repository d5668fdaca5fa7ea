/*
 * Pins down the wire format of the helper protocol from both ends: what the encoders write, and
 * which input the decoders refuse and with what reason. Most round trips go through real JSON
 * text, so a value that survives only in memory would fail. Base64 comes first, then tagged
 * property-list values, then configuration records built from them, then the line reader and
 * parseLine. The size, depth and value limits are tested at the bound and one step past it, with
 * inputs computed from the header's constants so that they follow a change of those.
 */
#include "vpn/helper_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelk::vpn::helper {
namespace {

plist::Data bytes(std::string_view text) { return plist::Data(text.begin(), text.end()); }

// What LineReader::next gave, as one text: the line, "(incomplete)" or "(too large)".
std::string next(LineReader& reader) {
  // The result has two layers, a line that may not be there yet and, inside it, a line or an
  // error. The outer one has to be tested first, since reading an empty optional is undefined.
  auto line = reader.next();
  if (!line) return "(incomplete)";
  if (!*line) return "(too large)";
  return **line;
}

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  // The first rows cover every padding length: one byte left over gives "==", two give "=", none
  // gives no padding. The last row needs its explicit length because a literal would end at the
  // zero byte, and its 63s have to come out as "/", which tells the standard alphabet from the URL
  // one.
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
  // "Zh==" has a stray bit set: "h" is 33 (100001) and only its top two bits belong to the byte,
  // so it would read as "f" just like "Zg==". "Zm9=" is the same case with two leftover bits. The
  // others lack padding, carry it too early, or use characters outside the standard alphabet.
  for (std::string_view bad :
       {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9", "Zm9v\n", "=Zm9", "Zg==Zm9v", "Zm-_"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

// "configuration" and "name" hold the same seven characters, once as data and once as text. Only
// the tag tells them apart, so an encoding that dropped it would fail the comparison.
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
  // Each row breaks one rule: a bare value, no tag, two tags, a wrong type under a known tag, an
  // unknown tag. The list and dictionary rows show that one bad item refuses the whole container.
  // A 1 is not taken for a boolean.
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
  // Each level opened two brackets, so each closes two: Nested(1, true) is
  // {"list":[{"text":"end"}]}.
  for (std::size_t i = 0; i < levels; ++i) text += lists ? "]}" : "}}";
  return text;
}

// With kMaxPlistDepth at 32, 31 containers put the text on level 32, which is read; 32 containers
// put it on level 33, which is refused.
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
  // Leaves identifier, status and the optional protocol fields unset, and takes the "other"
  // protocol type, so the second pass covers the paths the full record does not.
  ConfigurationRecord bare;
  bare.protocol = ProtocolRecord{};
  bare.protocol->tunnelProvider = false;
  for (const auto& record : {full, bare}) {
    EXPECT_EQ(ConfigurationRecord::fromJson(Json::parse(record.toJson().dump())), record);
  }
  // An unset field has to be left out, not written as null; the round trip alone would not show
  // which of the two happened.
  EXPECT_FALSE(bare.toJson().contains("identifier"));
}

TEST(ConfigurationRecordTest, RefusesMissingOrMistypedFields) {
  // The description and the enabled flag are both required, and the flag must be a real boolean.
  // The last two rows show that a bad protocol refuses the whole record: an unknown type, and a
  // provider configuration that is valid plist JSON but no dictionary.
  for (const char* bad : {R"({"enabled": true})", R"({"localizedDescription": "a"})",
                          R"({"localizedDescription": "a", "enabled": 1})",
                          R"({"localizedDescription": "a", "enabled": true, "protocol": {"type": "ipsec"}})",
                          R"({"localizedDescription": "a", "enabled": true,
                              "protocol": {"type": "tunnelProvider", "providerConfiguration": {"text": "a"}}})"}) {
    EXPECT_EQ(ConfigurationRecord::fromJson(Json::parse(bad)), std::nullopt) << bad;
  }
}

TEST(LineReaderTest, SplitsLinesAcrossReadsAndCapsTheirSize) {
  // The first append ends in the middle of the second line, so the reader has to hand out the
  // whole line and keep the rest until more bytes arrive.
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
  // Sixteen bytes with no line break cannot become a line of at most 16, so the reader reports it
  // at once and does not wait for the break.
  reader.append(std::string(16, 'y'));
  EXPECT_EQ(next(reader), "(too large)");

  // A fresh reader is used because the other has already failed. Here the break arrives in the
  // same append, and the line of 17 bytes is still refused.
  LineReader whole(16);
  whole.append(std::string(16, 'z') + "\n");
  EXPECT_EQ(next(whole), "(too large)");
}

TEST(ParseLineTest, TellsRequestsRepliesAndEventsApart) {
  // encodeLine leaves "\n" at the end, which parseLine takes as JSON whitespace, so these lines
  // need no trimming.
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
  // The reasons are compared in full, so a change of wording in parseLine has to be made here too.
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
    EXPECT_EQ(parsed.error().reason, reason) << line;
    // No id is reported for a malformed line, even where it named one, as in {"id": 1, "op": 5}.
    // Only refusals for depth or value count carry it.
    EXPECT_EQ(parsed.error().id, std::nullopt) << line;
  }
}

// A request whose "x" holds `inner`.
std::string requestHolding(const std::string& inner) { return R"({"id":9,"op":"ping","x":)" + inner + "}"; }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseLineTest, RefusesWhatNestsDeeperOrHoldsMoreThanAMessage) {
  // The request object is one level and one value, "id" and "op" two more values.
  const std::size_t deepest = kMaxMessageDepth - 1;
  // The four values set aside are the request object, its "id", its "op" and the array in "x". An
  // array of `most` items therefore fills the bound exactly, and one more item passes it.
  const std::size_t most = kMaxMessageValues - 4;
  const std::string deeper = "nests deeper than " + std::to_string(kMaxMessageDepth) + " levels";
  const std::string more = "holds more than " + std::to_string(kMaxMessageValues) + " values";
  const std::vector<std::pair<std::string, std::string>> table = {
      {requestHolding(repeated("[", deepest) + repeated("]", deepest)), ""},
      {requestHolding(repeated("[", deepest + 1) + repeated("]", deepest + 1)), deeper},
      {requestHolding(repeated(R"({"a":)", deepest + 1) + "0" + repeated("}", deepest + 1)), deeper},
      // Never closed, and far too long for its depth to be built: refused for the depth all the same.
      {R"({"id":9,"op":"ping","x":)" + std::string(kMaxMessageBytes - 30, '['), deeper},
      {requestHolding("[" + repeated("0,", most - 1) + "0]"), ""},
      {requestHolding("[" + repeated("0,", most) + "0]"), more},
      {requestHolding("[" + repeated("{},", most) + "{}]"), more},
      // Refused at the value past the bound, before the fault further on is read.
      {requestHolding("[" + repeated("0,", most) + "0,x]"), more},
  };
  for (const auto& [line, reason] : table) {
    // Some of these lines are megabytes long, so a failure shows only their start.
    SCOPED_TRACE(line.substr(0, 60));
    auto parsed = parseLine(line);
    if (reason.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().reason;
      EXPECT_EQ(parsed->name, "ping");
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().reason, reason);
      // "id" stands before "x" in the text, so it has been read by the time the limit is hit.
      EXPECT_EQ(parsed.error().id, 9u) << "the request named it before it was refused";
    }
  }
  // A request is held to fewer values.
  const std::string request = requestHolding("[" + repeated("0,", kMaxRequestValues - 5) + "0]");
  EXPECT_TRUE(parseLine(request, kMaxRequestValues));
  const std::string over = requestHolding("[" + repeated("0,", kMaxRequestValues - 4) + "0]");
  EXPECT_EQ(parseLine(over, kMaxRequestValues).error().reason,
            "holds more than " + std::to_string(kMaxRequestValues) + " values");
}

// The bounds leave room for the largest messages: a save of a configuration as large as the helper
// keeps, and a loadAll reply of as many of them as it keeps, made of the densest property-list
// values nested as deep as they may.
TEST(ParseLineTest, TakesTheLargestMessagesOfTheProtocol) {
  // "pad" is the second level of the provider configuration, its items the third.
  plist::Value deep = plist::Value::text("");
  // Wraps the text in 29 lists, for levels 3 to 31, which puts the text itself on level 32, the
  // deepest allowed.
  for (std::size_t level = 3; level < kMaxPlistDepth; ++level) deep = plist::Value::list({deep});
  ConfigurationRecord record;
  record.identifier = "5E7D0000-0000-4000-8000-00000000A1A1";
  record.localizedDescription = "Work";
  record.enabled = true;
  record.protocol = ProtocolRecord{};
  // Rebuilds the provider configuration in `record` with the given number of items, the first of
  // them the deep one, and returns the record's size as JSON. The record keeps the last size asked
  // for.
  const auto padded = [&](std::size_t items) {
    plist::List pad(1, deep);
    pad.resize(items, plist::Value::text(""));
    record.protocol->providerConfiguration = plist::Dictionary{{"pad", plist::Value::list(std::move(pad))}};
    return record.toJson().dump().size();
  };
  const std::size_t one = padded(1), perItem = padded(2) - one;
  // Each further item adds 12 bytes, ,{"text":""}, so the division gives the most items that still
  // fit in 64 KiB. The call also leaves the record at that size for the rest of the test. At two
  // values an item it holds about 10,900, under the 16384 of a request.
  ASSERT_LE(padded(1 + (kMaxConfigurationBytes - one) / perItem), kMaxConfigurationBytes);
  ASSERT_EQ(ConfigurationRecord::fromJson(record.toJson()), record) << "within the property-list depth";
  const std::string save = request(3, op::save, {{"configuration", record.toJson()}}).dump();
  auto saved = parseLine(save, kMaxRequestValues);
  ASSERT_TRUE(saved) << saved.error().reason;
  EXPECT_EQ(ConfigurationRecord::fromJson(saved->body["configuration"]), record);

  Json list = Json::array();
  for (std::size_t i = 0; i < kMaxConfigurations; ++i) list.push_back(record.toJson());
  const std::string line = encodeLine(okReply(3, {{"configurations", list}}));
  // Drops the "\n" so that parseLine gets the line as LineReader would hand it over.
  auto parsed = parseLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(parsed) << parsed.error().reason;
  EXPECT_EQ(parsed->body["configurations"].size(), kMaxConfigurations);
}

TEST(LineReaderTest, TakesANewLimitFromTheNextLineOn) {
  for (const bool raised : {false, true}) {
    LineReader reader(8);
    // Both lines are buffered before the limit changes, as when a peer sends its next request
    // right behind "hello". The second takes 11 bytes with its break: over 8, within 16.
    reader.append("{}\n0123456789\n");
    EXPECT_EQ(next(reader), "{}");
    if (raised) reader.setLimit(16);
    EXPECT_EQ(reader.limit(), raised ? 16u : 8u);
    EXPECT_EQ(next(reader), raised ? "0123456789" : "(too large)");
  }
}

TEST(EncodeLineTest, IsOneLineEvenWithLineBreaksInTexts) {
  const std::string line = encodeLine({{"text", "a\nb"}});
  // The first line break found is the last character, so the one inside the text was escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace trelk::vpn::helper
