/*
 * Exercises settings domains against real files and the real environment. Fixture tests point
 * XDG_CONFIG_HOME at a new temporary folder, write through one UserDefaults object and check the
 * result through that object, a second one or the file system. The name test runs without that
 * folder and so stays with calls that write nothing. Because the environment belongs to the whole
 * process, these tests must run one after another within it.
 */
#include "defaults/defaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace trelk::defaults {
namespace {

namespace fs = std::filesystem;

// Each test gets a configuration folder of its own.
class DefaultsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in the string's own buffer, so `pattern` holds the real path
  // afterwards. The "config" folder inside is deliberately not created: the first write has to
  // make it, and the permission test checks the mode it gets.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trelk-defaults.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  // The variable is unset rather than put back, so a later test in this process cannot count on a
  // value set from outside.
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  // ASSERT macros work only in functions returning void, so a refused name is recorded here and
  // the dereference still follows. Pass plain names only.
  static UserDefaults suite(std::string_view name) {
    auto defaults = UserDefaults::suite(name);
    EXPECT_TRUE(defaults.has_value());
    return *defaults;
  }

  // The mask drops the file type and keeps the permission and special bits: a regular file with
  // mode 0100600 gives 0600. When stat fails, the zeroed struct gives 0.
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path root_;
};

TEST(PlainName, OnlyPlainNamesNameADomain) {
  struct Case {
    std::string name;
    bool plain;
  };
  // ".." is refused anywhere in a name, so "a..b" fails as well. The NUL case passes its length, 3
  // + 1 + 6 = 10, because a string built from the bare literal would end at "nul", which is a
  // plain name.
  const std::vector<Case> cases = {
      {"group.org.trelk.proxy", true},
      {"org.trelk.proxy", true},
      {"name with spaces", true},
      {".hidden", true},
      {"", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"..", false},
      {"../outside", false},
      {"a..b", false},
      {std::string("nul\0inside", 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlainName(c.name), c.plain) << c.name;
    EXPECT_EQ(UserDefaults::suite(c.name).has_value(), c.plain) << c.name;
    EXPECT_EQ(UserDefaults::standard(c.name).has_value(), c.plain) << c.name;
    // Removal is tried for refused names only. No temporary folder is set up here, so removing a
    // plain name would act on the user's real configuration folder.
    if (!c.plain) {
      EXPECT_FALSE(removePersistentDomain(c.name).has_value()) << c.name;
    }
  }
}

TEST_F(DefaultsTest, SettingsFolderFollowsTheXdgRules) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(settingsFolder(), root_ / "config" / "trelk-proxy");
  // A relative value counts as unset, so this case and the next one must give the same folder
  // under the home.
  setenv("XDG_CONFIG_HOME", "relative/path", 1);
  EXPECT_EQ(settingsFolder(), fs::path(home) / ".config" / "trelk-proxy");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(settingsFolder(), fs::path(home) / ".config" / "trelk-proxy");
  EXPECT_EQ(suite("group.x").file(), fs::path(home) / ".config" / "trelk-proxy" / "group.x.json");
}

TEST_F(DefaultsTest, TypedValuesReadBackOnlyAsTheirType) {
  UserDefaults defaults = suite("group.test");
  EXPECT_EQ(defaults.data("missing"), std::nullopt);
  EXPECT_EQ(defaults.boolean("missing"), std::nullopt);
  EXPECT_EQ(defaults.text("missing"), std::nullopt);

  // The length 4 keeps the leading NUL. The byte 0xff is never valid in UTF-8, so these bytes
  // could not be kept as plain JSON text.
  ASSERT_TRUE(defaults.setData("blob", std::string("\x00\xff{}", 4)).has_value());
  // False is the telling value: a stored false must read back as an optional holding false, not as
  // none.
  ASSERT_TRUE(defaults.setBoolean("flag", false).has_value());
  ASSERT_TRUE(defaults.setText("word", "h\u00e9llo").has_value());

  EXPECT_EQ(defaults.data("blob"), std::string("\x00\xff{}", 4));
  EXPECT_EQ(defaults.boolean("flag"), false);
  EXPECT_EQ(defaults.text("word"), "h\u00e9llo");
  EXPECT_EQ(defaults.text("blob"), std::nullopt);
  EXPECT_EQ(defaults.data("word"), std::nullopt);
  EXPECT_EQ(defaults.boolean("word"), std::nullopt);
  EXPECT_EQ(defaults.text("flag"), std::nullopt);
}

TEST_F(DefaultsTest, DataOfEveryLengthRoundTrips) {
  UserDefaults defaults = suite("group.test");
  std::string bytes;
  // Starts with empty data and ends with the seven bytes F0 to F6. Lengths 0 to 7 cover every
  // remainder of grouping by three or four, where an encoding with padding has its edge cases.
  for (int length = 0; length <= 7; ++length) {
    ASSERT_TRUE(defaults.setData("d", bytes).has_value());
    EXPECT_EQ(defaults.data("d"), bytes) << length;
    bytes.push_back(static_cast<char>(0xF0 + length));
  }
  // Data that is itself JSON must come back byte for byte, not as part of the file's structure.
  ASSERT_TRUE(defaults.setData("json", R"({"selectedProfileID":"A"})").has_value());
  EXPECT_EQ(defaults.data("json"), R"({"selectedProfileID":"A"})");
}

TEST_F(DefaultsTest, WritesReplaceOneValueAndKeepTheOthers) {
  UserDefaults defaults = suite("group.test");
  ASSERT_TRUE(defaults.setText("a", "1").has_value());
  ASSERT_TRUE(defaults.setText("b", "2").has_value());
  // A key holds one value of one type, so the Boolean takes the place of the text "1" and reading
  // "a" as text gives none.
  ASSERT_TRUE(defaults.setBoolean("a", true).has_value());
  EXPECT_EQ(defaults.boolean("a"), true);
  EXPECT_EQ(defaults.text("a"), std::nullopt);
  EXPECT_EQ(defaults.text("b"), "2");
  ASSERT_TRUE(defaults.removeValue("a").has_value());
  ASSERT_TRUE(defaults.removeValue("never-set").has_value());
  EXPECT_EQ(defaults.boolean("a"), std::nullopt);
  EXPECT_EQ(defaults.text("b"), "2");
}

TEST_F(DefaultsTest, EveryReadSeesTheFileAsItIsNow) {
  // The two objects share nothing but the name, so the value can reach `second` only through the
  // file.
  UserDefaults first = suite("group.shared");
  UserDefaults second = suite("group.shared");
  UserDefaults other = suite("group.other");
  ASSERT_TRUE(first.setText("k", "from first").has_value());
  EXPECT_EQ(second.text("k"), "from first");
  EXPECT_EQ(other.text("k"), std::nullopt);
}

TEST_F(DefaultsTest, FilesAreForTheOwnerOnlyAndNoTemporaryFileStays) {
  UserDefaults defaults = suite("group.test");
  ASSERT_TRUE(defaults.setText("k", "v").has_value());
  // The second write covers replacing an existing file, after the first has created it.
  ASSERT_TRUE(defaults.setText("k", "w").has_value());
  EXPECT_EQ(modeOf(root_ / "config"), 0700u);
  EXPECT_EQ(modeOf(*settingsFolder()), 0700u);
  EXPECT_EQ(modeOf(defaults.file()), 0600u);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(*settingsFolder()))
    files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"group.test.json"});
}

TEST_F(DefaultsTest, UnreadableFileReadsAsEmptyAndIsReplacedOnWrite) {
  UserDefaults defaults = suite("group.test");
  // The cases go from outside in: no JSON, JSON that is not an object, an entry without a type, a
  // number where text belongs, and data that cannot be decoded.
  for (const std::string garbage : {"not json at all", "[1,2]", R"({"k": "bare text"})",
                                    R"({"k": {"text": 5}})", R"({"k": {"data": "!!!!"}})"}) {
    fs::create_directories(*settingsFolder());
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the reads below.
    std::ofstream(defaults.file()) << garbage;
    EXPECT_EQ(defaults.text("k"), std::nullopt) << garbage;
    EXPECT_EQ(defaults.data("k"), std::nullopt) << garbage;
  }
  // The file still holds the last bad entry at this point, and the write must succeed over it.
  ASSERT_TRUE(defaults.setText("k", "v").has_value());
  EXPECT_EQ(defaults.text("k"), "v");
}

TEST_F(DefaultsTest, FailedWritesAreErrorsAndChangeNothing) {
  UserDefaults defaults = suite("group.test");
  EXPECT_FALSE(defaults.setText("k", "bad \xff text").has_value());
  EXPECT_FALSE(defaults.setText("bad \xff key", "v").has_value());
  EXPECT_FALSE(fs::exists(defaults.file()));

  // The settings folder's place is taken by a file.
  fs::create_directories(root_ / "config");
  // A regular file where the folder belongs makes the write fail for root too, which removing
  // permissions would not.
  std::ofstream(*settingsFolder()) << "in the way";
  const auto written = defaults.setText("k", "v");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message.find("trelk-proxy"), std::string::npos) << written.error().message;
}

TEST_F(DefaultsTest, RemovingADomainDropsEveryValueInIt) {
  UserDefaults defaults = suite("group.test");
  UserDefaults other = suite("org.trelk.proxy");
  ASSERT_TRUE(defaults.setText("a", "1").has_value());
  ASSERT_TRUE(defaults.setBoolean("b", true).has_value());
  ASSERT_TRUE(other.setText("a", "kept").has_value());

  ASSERT_TRUE(removePersistentDomain("group.test").has_value());
  EXPECT_EQ(defaults.text("a"), std::nullopt);
  EXPECT_EQ(defaults.boolean("b"), std::nullopt);
  EXPECT_FALSE(fs::exists(defaults.file()));
  EXPECT_EQ(other.text("a"), "kept");
  // The domain is already gone here, and the next one never existed; both count as success.
  EXPECT_TRUE(removePersistentDomain("group.test").has_value());
  EXPECT_TRUE(removePersistentDomain("never.created").has_value());
}

// What the uninstall cleared stays cleared: no write of this process brings a retired domain back,
// whichever object makes it; other domains and other places are still written.
TEST_F(DefaultsTest, ARetiredDomainIsGoneAndNeverWrittenAgain) {
  UserDefaults retired = suite("group.test");
  UserDefaults other = suite("org.trelk.proxy");
  ASSERT_TRUE(retired.setText("a", "1").has_value());
  // Retirement lasts for the rest of the process. Other tests can still use the name "group.test"
  // because their folder, and so their file, is a different one.
  ASSERT_TRUE(retirePersistentDomain("group.test").has_value());
  EXPECT_FALSE(fs::exists(retired.file()));

  // Covers each setter, a removal, and a setter on an object made after the retirement, which
  // shows that the block does not live in the old object.
  const struct {
    const char* name;
    std::function<std::expected<void, DefaultsError>()> write;
  } writes[] = {
      {"text", [&] { return retired.setText("a", "2"); }},
      {"Boolean", [&] { return retired.setBoolean("b", true); }},
      {"data", [&] { return retired.setData("c", "bytes"); }},
      {"removal of a value", [&] { return retired.removeValue("a"); }},
      {"a new object", [&] { return suite("group.test").setText("a", "3"); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const auto written = w.write();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "the settings of group.test were removed for good");
    EXPECT_FALSE(fs::exists(retired.file()));
  }
  EXPECT_EQ(retired.text("a"), std::nullopt);
  EXPECT_TRUE(retirePersistentDomain("group.test").has_value()) << "retiring again finds nothing to do";
  EXPECT_TRUE(other.setText("a", "written").has_value());

  // The same name in another configuration folder is another file.
  setenv("XDG_CONFIG_HOME", (root_ / "elsewhere").c_str(), 1);
  EXPECT_TRUE(suite("group.test").setText("a", "4").has_value());
}

}  // namespace
}  // namespace trelk::defaults
