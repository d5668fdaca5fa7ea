/*
 * Checks parseFeed from both sides: feeds that must be read, with the values they give, and
 * malformed ones, with the exact sentence each must produce. The malformed cases are rows of one
 * table that share a single test body, so a new rule needs only a new row.
 */
#include "updates/feed.h"

#include <gtest/gtest.h>

namespace trelk::updates {
namespace {

// The \n stands inside a raw string, so it reaches the parser as a JSON escape and must come out
// as a real line break.
TEST(Feed, ReadsEveryKey) {
  const auto feed =
      parseFeed(R"({"version": "1.4.2", "build": "57", "downloadPage": "https://trelk.net/download?v=1.4.2",)"
                R"( "notes": "Faster checks.\nFewer prompts."})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(*feed,
            (Feed{{"1.4.2", "57"}, "https://trelk.net/download?v=1.4.2", "Faster checks.\nFewer prompts."}));
}

TEST(Feed, NotesMayBeEmpty) {
  const auto feed =
      parseFeed(R"({"version":"2","build":"1","downloadPage":"https://x.example/","notes":""})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->notes, "");
}

// The extra key holds an object, so this also shows that the type of an unknown key does not
// matter.
TEST(Feed, KeysOfALaterFeedAreLeftAlone) {
  const auto feed = parseFeed(
      R"({"version": "3", "build": "9", "downloadPage": "https://a.example", "notes": "", "sha256": {"deb": "00"}})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->newest, (Release{"3", "9"}));
}

// `why` is only the inner part of the message; the test adds the fixed opening and the full stop.
struct MalformedCase {
  const char* name;
  std::string text;
  std::string why;
};

class MalformedFeed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedFeed, SaysWhatIsWrong) {
  const auto feed = parseFeed(GetParam().text);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "The update feed is malformed: " + GetParam().why + ".");
}

// The arguments are pieces of JSON text, so a string needs its own escaped quotes; this is what
// lets a row pass a bare 1.4 or null. All arguments must be string literals, as they are joined by
// the preprocessor's output standing side by side.
#define FEED(version, build, page, notes) \
  R"({"version": )" version R"(, "build": )" build R"(, "downloadPage": )" page R"(, "notes": )" notes "}"

// Each row breaks one rule and keeps what is checked before it valid, since only the first problem
// is reported. In "twice" both versions are well formed, so nothing but the repetition can fail.
// In "trailing" a second object follows a complete feed, and the byte 0xff in "invalidUtf8" cannot
// occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFeed,
    ::testing::Values(
        MalformedCase{"empty", "", "it is not valid JSON"},
        MalformedCase{"html", "<html>Not found</html>", "it is not valid JSON"},
        MalformedCase{"truncated", R"({"version": "1.4.2", "build")", "it is not valid JSON"},
        MalformedCase{"trailing", FEED("\"1\"", "\"1\"", "\"https://a.example\"", "\"\"") " {}",
                      "it is not valid JSON"},
        MalformedCase{"invalidUtf8", FEED("\"1\"", "\"1\"", "\"https://a.example\"", "\"\xff\""),
                      "it is not valid JSON"},
        MalformedCase{"array", R"([{"version": "1"}])", "it is not a JSON object"},
        MalformedCase{"missingVersion", R"({"build": "1", "downloadPage": "https://a.example", "notes": ""})",
                      "\"version\" is missing"},
        MalformedCase{"missingNotes",
                      R"({"version": "1", "build": "1", "downloadPage": "https://a.example"})",
                      "\"notes\" is missing"},
        MalformedCase{"numberVersion", FEED("1.4", "\"1\"", "\"https://a.example\"", "\"\""),
                      "\"version\" is not a text"},
        MalformedCase{"nullBuild", FEED("\"1\"", "null", "\"https://a.example\"", "\"\""),
                      "\"build\" is not a text"},
        MalformedCase{"twice",
                      R"({"version": "9", "version": "1", "build": "1", "downloadPage": "https://a.example",)"
                      R"( "notes": ""})",
                      "\"version\" appears twice"},
        MalformedCase{"badVersion", FEED("\"1.4-beta\"", "\"1\"", "\"https://a.example\"", "\"\""),
                      "its version \"1.4-beta\" is not a version number"},
        MalformedCase{"badBuild", FEED("\"1.4\"", "\"\"", "\"https://a.example\"", "\"\""),
                      "its build \"\" is not a version number"},
        MalformedCase{"plainHttpPage", FEED("\"1\"", "\"1\"", "\"http://a.example\"", "\"\""),
                      "its download page is not an https address"},
        MalformedCase{"noHost", FEED("\"1\"", "\"1\"", "\"https:///path\"", "\"\""),
                      "its download page is not an https address"},
        MalformedCase{"spaceInPage", FEED("\"1\"", "\"1\"", "\"https://a.example/x y\"", "\"\""),
                      "its download page is not an https address"},
        MalformedCase{"otherScheme", FEED("\"1\"", "\"1\"", "\"file:///etc/passwd\"", "\"\""),
                      "its download page is not an https address"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelk::updates
