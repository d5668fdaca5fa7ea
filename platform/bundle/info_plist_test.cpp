/*
 * Checks the lookups on lists parsed from literals, then loading through real files and the
 * environment variable. The file tests share a fixture that gives each test its own path and
 * clears the variable afterwards. The process-wide list can be filled only once, so a single test
 * covers it.
 */
#include "bundle/info_plist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace trelk::bundle {
namespace {

// Uses EXPECT rather than ASSERT, since a fatal assertion returns no value and cannot stand in a
// function that must return one. The message, and so error(), is evaluated only when parsing
// failed.
InfoPlist parsed(std::string_view json) {
  auto list = InfoPlist::parse(json);
  EXPECT_TRUE(list) << list.error();
  return list ? *list : InfoPlist();
}

struct OptionalCase {
  std::string name;
  std::string json;
  // Holds the getter under test, so one test body serves different keys.
  std::function<std::optional<std::string>(const InfoPlist&)> read;
  std::optional<std::string> expected;
};

class OptionalKeyTest : public testing::TestWithParam<OptionalCase> {};

TEST_P(OptionalKeyTest, ReadsTextAndTreatsOtherTypesAsMissing) {
  EXPECT_EQ(GetParam().read(parsed(GetParam().json)), GetParam().expected);
}

const auto group = [](const InfoPlist& l) { return l.appGroupID(); };
const auto level = [](const InfoPlist& l) { return l.logLevel(); };

INSTANTIATE_TEST_SUITE_P(
    Keys, OptionalKeyTest,
    testing::Values(OptionalCase{"GroupText", R"({"AppGroupID": "group.a"})", group, "group.a"},
                    OptionalCase{"GroupEmpty", R"({"AppGroupID": ""})", group, std::nullopt},
                    OptionalCase{"GroupNumber", R"({"AppGroupID": 42})", group, std::nullopt},
                    OptionalCase{"GroupMissing", R"({})", group, std::nullopt},
                    OptionalCase{"LevelKeptAsWritten", R"({"TrelkLogLevel": " Debug\n"})", level, " Debug\n"},
                    OptionalCase{"LevelEmpty", R"({"TrelkLogLevel": ""})", level, ""},
                    OptionalCase{"LevelBoolean", R"({"TrelkLogLevel": true})", level, std::nullopt},
                    OptionalCase{"LevelList", R"({"TrelkLogLevel": ["debug"]})", level, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(InfoPlistTest, VersionsFallBackToAnEmDash) {
  const InfoPlist full = parsed(R"({"CFBundleShortVersionString": "1.4", "CFBundleVersion": "57"})");
  EXPECT_EQ(full.appVersion(), "1.4");
  EXPECT_EQ(full.appBuildNumber(), "57");
  // The number 1.4 is not converted to a text, and the build number is absent; both routes end at
  // the dash.
  const InfoPlist numeric = parsed(R"({"CFBundleShortVersionString": 1.4})");
  EXPECT_EQ(numeric.appVersion(), "\u2014");
  EXPECT_EQ(numeric.appBuildNumber(), "\u2014");
}

TEST(InfoPlistTest, BundleIdentifierIsEmptyWithoutAText) {
  EXPECT_EQ(parsed(R"({"CFBundleIdentifier": "net.example.app"})").bundleIdentifier(), "net.example.app");
  EXPECT_EQ(parsed(R"({"CFBundleIdentifier": 7})").bundleIdentifier(), "");
  EXPECT_EQ(InfoPlist().bundleIdentifier(), "");
}

TEST(InfoPlistTest, RefusesTextThatIsNotOneObject) {
  // The cases cover no value at all, other JSON types, an object cut short and a second object
  // after the first.
  for (std::string_view bad : {"", "[]", "\"x\"", "{\"a\": 1", "{} {}"}) {
    EXPECT_FALSE(InfoPlist::parse(bad)) << bad;
  }
}

class InfoPlistFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process number and test name keep tests that run side by side from sharing a file.
    path_ = std::filesystem::temp_directory_path() /
            ("trelk-info-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
  }
  void TearDown() override {
    // Removing a file that was never written is not an error, so tests need not create one.
    std::filesystem::remove(path_);
    unsetenv("TRELK_INFO_PLIST");
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  void write(std::string_view text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::filesystem::path path_;
};

TEST_F(InfoPlistFileTest, LoadNamesTheFileInItsErrors) {
  // Nothing has been written yet, so this is the path of a file that cannot be opened.
  auto missing = InfoPlist::load(path_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(path_.string()), std::string::npos);
  write("{not json");
  auto malformed = InfoPlist::load(path_);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().find(path_.string()), std::string::npos);
  write(R"({"AppGroupID": "g"})");
  auto good = InfoPlist::load(path_);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->appGroupID(), "g");
}

TEST_F(InfoPlistFileTest, PathOverrideWinsAndTheDefaultSitsBesideTheExecutable) {
  // Clears a value inherited from the caller's environment, which would otherwise hide the default
  // path.
  unsetenv("TRELK_INFO_PLIST");
  EXPECT_EQ(infoPlistPath().filename(), "Info.json");
  EXPECT_EQ(infoPlistPath().parent_path().filename(), "trelk-proxy");
  setenv("TRELK_INFO_PLIST", path_.c_str(), 1);
  EXPECT_EQ(infoPlistPath(), path_);
}

TEST_F(InfoPlistFileTest, MainBundleIsReadOncePerProcess) {
  write(R"({"CFBundleIdentifier": "net.example.first"})");
  setenv("TRELK_INFO_PLIST", path_.c_str(), 1);
  // This must be the first mainBundle call in the process, since that call fixes the content for
  // good.
  EXPECT_EQ(mainBundle().bundleIdentifier(), "net.example.first");
  write(R"({"CFBundleIdentifier": "net.example.second"})");
  EXPECT_EQ(mainBundle().bundleIdentifier(), "net.example.first");
  EXPECT_EQ(&mainBundle(), &mainBundle());
}

}  // namespace
}  // namespace trelk::bundle
