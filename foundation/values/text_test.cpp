#include "values/text.h"

#include <gtest/gtest.h>

namespace trelk::values::text {
namespace {

struct TrimCase {
  std::string input;
  std::string withNewlines;  // trimmed of white space and line breaks
  std::string spacesOnly;    // trimmed of white space alone
};

TEST(Text, Trimming) {
  const std::vector<TrimCase> cases = {
      {"", "", ""},
      {"  10.0.0.2\n", "10.0.0.2", "10.0.0.2\n"},
      {"\r\n\v\f a b \x0c", "a b", "\r\n\v\f a b \x0c"},
      {"\u00A0host\u3000", "host", "host"},              // no-break and ideographic space (Zs)
      {"\u2028host\u2029", "host", "\u2028host\u2029"},  // line and paragraph separators (Zl, Zp)
      {"\u0085host", "host", "\u0085host"},
      {"\thost\t", "\thost\t", "host"},            // tab is white space, but not in the line-break set
      {"\u200Bhost", "\u200Bhost", "\u200Bhost"},  // zero-width space is a format character
      {"   ", "", ""},
      {"\xFF a \xFF", "\xFF a \xFF", "\xFF a \xFF"},  // invalid bytes are kept and stop trimming
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.input), c.withNewlines) << c.input;
    EXPECT_EQ(trimmingWhitespace(c.input), c.spacesOnly) << c.input;
  }
  EXPECT_TRUE(isBlank(" \n\u2028"));
  EXPECT_FALSE(isBlank(" x "));
}

TEST(Text, CharactersAreGraphemeClusters) {
  struct Case {
    std::string input;
    std::size_t count;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"user1", 5, "u"},
      {"\U0001F1FA\U0001F1F8x", 2, "\U0001F1FA\U0001F1F8"},  // flag: two scalars
      {"e\u0301tienne", 7, "e\u0301"},                       // combining accent
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", 2, "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"\r\nx", 2, "\r\n"},
      {"\xFFx", 2, "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characterCount(c.input), c.count) << c.input;
    EXPECT_EQ(firstCharacter(c.input), c.first) << c.input;
  }
}

TEST(Text, UppercasingUsesFullMappingInTheRootLocale) {
  EXPECT_EQ(uppercased("us"), "US");
  EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(uppercased("i"), "I");  // not the Turkish dotted capital
  EXPECT_EQ(uppercased("\u00E9"), "\u00C9");
  EXPECT_EQ(uppercased(""), "");
}

TEST(Text, CategoriesAndScalars) {
  EXPECT_TRUE(isLetterMarkOrNumber(U'a'));
  EXPECT_TRUE(isLetterMarkOrNumber(U'\u0436'));  // Cyrillic letter
  EXPECT_TRUE(isLetterMarkOrNumber(U'\u0301'));  // combining mark
  EXPECT_TRUE(isLetterMarkOrNumber(U'\u0663'));  // Arabic-Indic digit
  EXPECT_FALSE(isLetterMarkOrNumber(U'_'));
  EXPECT_FALSE(isLetterMarkOrNumber(U'-'));
  EXPECT_FALSE(isLetterMarkOrNumber(U'\U0001F600'));
  EXPECT_EQ(scalars("a\u00E9\xFF"), U"a\u00E9\uFFFD");
  std::string out;
  appendUtf8(out, U'\U0001F1E6');
  EXPECT_EQ(out, "\U0001F1E6");
}

TEST(Text, EscapedForLogLeavesNoControlCharacter) {
  struct Case {
    std::string input;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain host.example:1080", "plain host.example:1080"},
      {"", ""},
      {"a\nrefused process 1 of user 0", "a\\nrefused process 1 of user 0"},
      {"a\r\nb", "a\\r\\nb"},
      {"\tcol", "\\tcol"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"next\u0085line", "next\\u0085line"},  // C1 control, valid UTF-8
      {"b\u00FCcher \u0436 \U0001F600 \u2028", "b\u00FCcher \u0436 \U0001F600 \u2028"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},           // a sequence cut short at the end
      {"cut\xe2\x82x", "cut\\xe2\\x82x"},         // ...and before an ASCII byte
      {"over\xc0\xaf", "over\\xc0\\xaf"},         // overlong "/"
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(escapedForLog(c.input), c.escaped) << c.input;
}

}  // namespace
}  // namespace trelk::values::text
