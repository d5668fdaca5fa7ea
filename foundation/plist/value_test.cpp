/*
 * Checks that a value keeps its kind, its payload and its equality rules, and that printing hides
 * data and text. A parameterised test runs each sample through the six accessors; the plain tests
 * then cover contents, comparison and the printed form.
 */
#include "plist/value.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trelk::plist {
namespace {

struct KindCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of characters
  // GoogleTest accepts there.
  const char* name;
  Value value;
  Value::Kind kind;
};

class ValueKindTest : public ::testing::TestWithParam<KindCase> {};

// A value answers only to the accessor of its own kind.
TEST_P(ValueKindTest, ReadsBackOnlyAsItsOwnKind) {
  const auto& c = GetParam();
  const Value& v = c.value;
  EXPECT_EQ(v.kind(), c.kind);
  // Each line compares whether the pointer is set with whether the kind matches, so one accessor
  // must answer and the other five must give null.
  EXPECT_EQ(v.asData() != nullptr, c.kind == Value::Kind::data);
  EXPECT_EQ(v.asText() != nullptr, c.kind == Value::Kind::text);
  EXPECT_EQ(v.asNumber() != nullptr, c.kind == Value::Kind::number);
  EXPECT_EQ(v.asBoolean() != nullptr, c.kind == Value::Kind::boolean);
  EXPECT_EQ(v.asList() != nullptr, c.kind == Value::Kind::list);
  EXPECT_EQ(v.asDictionary() != nullptr, c.kind == Value::Kind::dictionary);
}

// Data and text share the bytes "{}", so only the kind tells them apart. Empty data and a false
// flag show that a non-null pointer means the kind matches, whatever the payload holds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValueKindTest,
    ::testing::Values(KindCase{"data", Value::data(std::string_view("{}")), Value::Kind::data},
                      KindCase{"emptyData", Value::data(Data{}), Value::Kind::data},
                      KindCase{"text", Value::text("{}"), Value::Kind::text},
                      KindCase{"number", Value::number(1), Value::Kind::number},
                      KindCase{"boolean", Value::boolean(false), Value::Kind::boolean},
                      KindCase{"list", Value::list({Value::data(Data{1})}), Value::Kind::list},
                      KindCase{"dictionary", Value::dictionary({{"k", Value::text("v")}}),
                               Value::Kind::dictionary}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueTest, PayloadsComeBackAsWritten) {
  EXPECT_EQ(*Value::data(std::string_view("ab")).asData(), (Data{'a', 'b'}));
  EXPECT_EQ(*Value::text("ab").asText(), "ab");
  EXPECT_EQ(*Value::number(2.5).asNumber(), 2.5);
  EXPECT_TRUE(*Value::boolean(true).asBoolean());
  // Two levels deep, to show that a nested list survives being moved into the dictionary.
  const auto nested = Value::dictionary({{"inner", Value::list({Value::number(1)})}});
  EXPECT_EQ(nested.asDictionary()->at("inner"), Value::list({Value::number(1)}));
}

TEST(ValueTest, EqualityNeedsTheSameKindAndPayload) {
  EXPECT_EQ(Value::data(std::string_view("x")), Value::data(Data{'x'}));
  EXPECT_NE(Value::data(std::string_view("x")), Value::text("x"));
  // In plain C++ 0 == false holds; here the variants hold different alternatives, so they differ
  // before any payload is compared.
  EXPECT_NE(Value::number(0), Value::boolean(false));
  EXPECT_NE(Value::dictionary({{"a", Value::number(1)}}), Value::dictionary({{"a", Value::number(2)}}));
  EXPECT_NE(Value::dictionary({{"a", Value::number(1)}}), Value::dictionary({{"b", Value::number(1)}}));
}

// Provider configurations carry passwords inside data: the printed form must not show bytes.
TEST(ValueTest, PrintedFormShowsNoContent) {
  std::ostringstream out;
  out << Value::dictionary(
      {{"configuration", Value::data(std::string_view("secret-pw"))}, {"note", Value::text("hidden-pw")}});
  // Both passwords have nine characters, and "configuration" sorts before "note".
  EXPECT_EQ(out.str(), "dictionary(configuration: data(9 bytes), note: text(9 bytes))");
}

}  // namespace
}  // namespace trelk::plist
