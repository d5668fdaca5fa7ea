#include "appgroup/app_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace trelk::appgroup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "group.test.appgroup";

// Named by the first process, so that the death-test children, which run the tests again, write
// and name the same files.
fs::path folder() {
  static const fs::path path = [] {
    if (const char* inherited = std::getenv("TRELK_APP_GROUP_TEST_FOLDER")) return fs::path(inherited);
    const fs::path made = fs::temp_directory_path() / ("trelk-appgroup-" + std::to_string(::getpid()));
    ::setenv("TRELK_APP_GROUP_TEST_FOLDER", made.c_str(), 1);
    return made;
  }();
  return path;
}

fs::path writeList(const std::string& name, const std::string& json) {
  fs::create_directories(folder());
  const fs::path file = folder() / name;
  std::ofstream(file) << json;
  return file;
}

// Every test process, death-test children included, reads a list with a usable group unless a test
// points it elsewhere before the first use.
class InfoListEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const fs::path file =
        writeList("Info.json", std::string(R"({"CFBundleIdentifier": "net.example.trelk", "AppGroupID": ")") +
                                   kGroup + "\"}");
    ::setenv("TRELK_INFO_PLIST", file.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(folder()); }
};

const auto* const environment = testing::AddGlobalTestEnvironment(new InfoListEnvironment);

TEST(AppGroupTest, BothValuesAreMadeOnceAndTheSameEveryTime) {
  const std::optional<std::string>& id = appGroupID();
  EXPECT_EQ(id, kGroup);
  EXPECT_EQ(&appGroupID(), &id);
  defaults::UserDefaults& suite = appGroupDefaults();
  EXPECT_EQ(suite.name(), kGroup);
  EXPECT_EQ(&appGroupDefaults(), &suite);
  // A list changed later is not read again.
  ::setenv("TRELK_INFO_PLIST", writeList("Other.json", R"({"AppGroupID": "group.other"})").c_str(), 1);
  EXPECT_EQ(appGroupID(), kGroup);
  EXPECT_EQ(appGroupDefaults().name(), kGroup);
}

struct GroupCase {
  const char* name;
  const char* json;
  std::optional<std::string> id;
  const char* problem;  // the end of the stop line; none for a usable group
};

class AppGroupCaseTest : public testing::TestWithParam<GroupCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(AppGroupCaseTest, OpensTheSuiteOrGivesTheLineThatNamesKeyAndFile) {
  const GroupCase& c = GetParam();
  const fs::path file = writeList(std::string(c.name) + ".json", c.json);
  const auto info = bundle::InfoPlist::load(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->appGroupID(), c.id);
  const auto opened = openAppGroupSuite(*info, file);
  if (c.problem == nullptr) {
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->name(), c.id);
  } else {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "no application group: \"AppGroupID\" in " + file.string() + c.problem);
  }
}

// In a process of its own whose list is the case's: the identifier is read without stopping, and
// the suite's first use stops the process with exactly that one line, or opens the usable group.
TEST_P(AppGroupCaseTest, TheFirstUseOfTheSuiteStopsTheProcessWithOneLineUnlessTheGroupIsUsable) {
  const GroupCase& c = GetParam();
  const fs::path file = writeList(std::string(c.name) + ".json", c.json);
  EXPECT_EXIT(
      {
        ::setenv("TRELK_INFO_PLIST", file.c_str(), 1);
        std::_Exit(appGroupID() == c.id ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
  if (c.problem == nullptr) {
    EXPECT_EXIT(
        {
          ::setenv("TRELK_INFO_PLIST", file.c_str(), 1);
          std::_Exit(appGroupDefaults().name() == c.id ? 0 : 3);
        },
        testing::ExitedWithCode(0), testing::IsEmpty());
    return;
  }
  const std::string line = "no application group: \"AppGroupID\" in " + file.string() + c.problem + "\n";
  EXPECT_EXIT(
      {
        ::setenv("TRELK_INFO_PLIST", file.c_str(), 1);
        appGroupDefaults();
      },
      testing::KilledBySignal(SIGABRT), testing::Eq(line));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AppGroupCaseTest,
    testing::Values(
        GroupCase{"Usable", R"({"AppGroupID": "group.a"})", "group.a", nullptr},
        GroupCase{"Missing", R"({"CFBundleIdentifier": "net.example.trelk"})", std::nullopt,
                  " is missing, empty or not a text"},
        GroupCase{"Empty", R"({"AppGroupID": ""})", std::nullopt, " is missing, empty or not a text"},
        GroupCase{"Number", R"({"AppGroupID": 42})", std::nullopt, " is missing, empty or not a text"},
        GroupCase{"NoPlainName", R"({"AppGroupID": "group/../x"})", "group/../x",
                  " names no settings suite: a settings domain must have a plain name (not empty, "
                  "no \"/\", no \"..\", no NUL)"}),
    [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trelk::appgroup
