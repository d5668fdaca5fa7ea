/*
 * Checks the strict readers through a small record that uses required and optional keys. Each text
 * goes through `parse` and then Sample::fromJson, where one bad field makes the whole record
 * absent. Further tests compare the values read and check which texts `parse` itself refuses.
 */
#include "values/json_read.h"

#include <gtest/gtest.h>

namespace trelk::values::json {
namespace {

// A small record in the shape every application record takes.
struct Sample {
  std::string name;
  std::int64_t count;
  std::optional<std::uint64_t> cursor;
  std::optional<bool> flag;
  std::optional<Uuid> id;

  static std::optional<Sample> fromJson(const Json& value) {
    return decode(value, [](const Json& o) {
      // The first reader that throws abandons the whole Sample, so no partly filled record gets
      // out.
      return Sample{requireString(o, "name"), requireInt64(o, "count"), optionalUInt64(o, "cursor"),
                    optionalBool(o, "flag"), optionalUuid(o, "id")};
    });
  }
};

TEST(JsonRead, MissingOrMistypedFieldsMakeTheRecordUnreadable) {
  struct Case {
    const char* text;
    bool readable;
  };
  // The numbers sit at the limits: -9223372036854775808 is the smallest int64 and
  // 18446744073709551615 the largest uint64, while 9223372036854775808 is one more than int64
  // holds.
  const std::vector<Case> cases = {
      {R"({"name":"a","count":1})", true},
      {R"({"name":"a","count":-9223372036854775808,"extra":[1]})", true},
      {R"({"name":"a","count":1,"cursor":18446744073709551615})", true},
      {R"({"name":"a","count":1,"cursor":null,"flag":null,"id":null})", true},
      {R"({"name":"a","count":1,"id":"5e7d0000-0000-4000-8000-00000000a1a1"})", true},
      {R"({"count":1})", false},
      {R"({"name":null,"count":1})", false},
      {R"({"name":1,"count":1})", false},
      {R"({"name":"a","count":"1"})", false},
      {R"({"name":"a","count":1.0})", false},
      {R"({"name":"a","count":9223372036854775808})", false},
      {R"({"name":"a","count":1,"cursor":-1})", false},
      {R"({"name":"a","count":1,"flag":1})", false},
      {R"({"name":"a","count":1,"id":"not-a-uuid"})", false},
      {R"(["name","a"])", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    // Every text here is well-formed JSON, so a refusal below comes from the readers and not from
    // the parser.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(Sample::fromJson(*parsed).has_value(), c.readable) << c.text;
  }
}

TEST(JsonRead, ReadsTheValues) {
  const auto sample = Sample::fromJson(*parse(
      R"({"name":"a","count":-3,"cursor":7,"flag":true,"id":"5e7d0000-0000-4000-8000-00000000a1a1"})"));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->name, "a");
  EXPECT_EQ(sample->count, -3);
  EXPECT_EQ(sample->cursor, 7u);
  EXPECT_EQ(sample->flag, true);
  // The id was given in lower case; string() writes upper case.
  EXPECT_EQ(sample->id->string(), "5E7D0000-0000-4000-8000-00000000A1A1");
}

TEST(JsonRead, ParseRefusesMalformedText) {
  // Two texts carry something after a complete value, and the last holds the byte FF, which is
  // never valid in UTF-8.
  for (const char* text : {"", "{", R"({"a":1} x)", R"({"a":1}{})", "{\"a\":\"\xFF\"}"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  EXPECT_TRUE(parse(" {\"a\":1}\n"));
}

}  // namespace
}  // namespace trelk::values::json
