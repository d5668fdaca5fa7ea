/*
 * Runs the store against a fresh folder per test and checks both what its calls return and what
 * lies on disk: modes, leftover files, links and broken contents. The fixture makes the folder and
 * sample records. Several tests reach behind the store and change its files directly, so they pin
 * the file layout as well: a folder named by user id, holding the application's list and, with
 * ".tunnel-log" added, its log mark.
 */
#include "trelk-tunneld/configuration_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace trelk::tunneld {
namespace {

namespace fs = std::filesystem;
using vpn::helper::ProtocolRecord;

// Put into the sample records and the broken file, so a test can search an error text for it.
constexpr const char* kPassword = "St0re-secret";

class ConfigurationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/trelk-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
  }
  void TearDown() override { fs::remove_all(top_); }

  // Equal arguments give equal records, which lets the tests compare whole lists with ==.
  static ConfigurationRecord Record(const std::string& identifier, const std::string& description) {
    ConfigurationRecord record;
    record.identifier = identifier;
    record.localizedDescription = description;
    record.enabled = true;
    ProtocolRecord protocol;
    protocol.providerBundleIdentifier = "net.example.app.tunnel";
    protocol.serverAddress = "10.0.0.1:1080";
    const std::string json = std::string("{\"password\":\"") + kPassword + "\"}";
    protocol.providerConfiguration =
        plist::Dictionary{{"configuration", plist::Value::data(plist::Data(json.begin(), json.end()))}};
    record.protocol = protocol;
    return record;
  }

  // Uses lstat, so a link would show its own mode and not its target's. The mask drops the file
  // type bits and keeps the set-id and sticky bits, so 0600 means exactly that. The zeroed struct
  // gives mode 0 if lstat fails.
  static mode_t Mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path top_;
};

TEST_F(ConfigurationStoreTest, KeepsEachUsersListOwnerOnlyAndInOrder) {
  // This folder does not exist yet, so the store has to make the root as well as the user's
  // folder.
  ConfigurationStore store(top_ / "state");
  // "B" comes before "A" on purpose: a store that sorted by identifier would fail the comparison
  // below.
  const std::vector<ConfigurationRecord> list{Record("B", "second"), Record("A", "first")};
  ASSERT_TRUE(store.Store(1000, "net.example.app", list));
  ConfigurationRecord withStatus = Record("C", "other user");
  withStatus.status = 3;
  ASSERT_TRUE(store.Store(1001, "net.example.app", {withStatus}));

  EXPECT_EQ(store.Load(1000, "net.example.app").value(), list);
  const auto other = store.Load(1001, "net.example.app").value();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].status) << "a status is not stored";
  EXPECT_TRUE(store.Load(1000, "net.example.other").value().empty());

  const fs::path file = store.FileOf(1000, "net.example.app");
  EXPECT_EQ(Mode(top_ / "state"), 0700u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  // The file written beside the real one must be gone after the rename.
  EXPECT_FALSE(fs::exists(fs::path(file).concat(".new")));
}

TEST_F(ConfigurationStoreTest, ReplacesTheWholeListAndForgetsIt) {
  ConfigurationStore store(top_);
  ASSERT_TRUE(store.Store(7, "app", {Record("A", "one"), Record("B", "two")}));
  // The second list lacks "A", so merging it into the old one instead of replacing that would
  // show.
  ASSERT_TRUE(store.Store(7, "app", {Record("B", "two")}));
  EXPECT_EQ(store.Load(7, "app").value(), std::vector<ConfigurationRecord>{Record("B", "two")});
  ASSERT_TRUE(store.Forget(7, "app"));
  EXPECT_TRUE(store.Load(7, "app").value().empty());
  EXPECT_TRUE(store.Forget(7, "app")) << "forgetting nothing is no error";
}

TEST_F(ConfigurationStoreTest, AFolderMadeTooOpenIsClosedAgain) {
  ConfigurationStore store(top_);
  fs::create_directories(top_ / "7");
  // Set by chmod because the mode given by create_directories depends on the umask of the test
  // run.
  chmod((top_ / "7").c_str(), 0755);
  ASSERT_TRUE(store.Store(7, "app", {Record("A", "one")}));
  EXPECT_EQ(Mode(top_ / "7"), 0700u);
}

TEST_F(ConfigurationStoreTest, ABrokenFileIsAnErrorThatQuotesNothingOfIt) {
  ConfigurationStore store(top_);
  ASSERT_TRUE(store.Store(7, "app", {Record("A", "one")}));
  // The temporary stream is closed at the end of this statement, so the cut-off JSON is on disk
  // before Load reads it.
  std::ofstream(store.FileOf(7, "app"), std::ios::trunc) << "[{\"password\":\"" << kPassword << "\"";
  const auto loaded = store.Load(7, "app");
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error(), ::testing::HasSubstr("is not a list of configurations"));
  EXPECT_THAT(loaded.error(), ::testing::Not(::testing::HasSubstr(kPassword)));
}

TEST_F(ConfigurationStoreTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  ConfigurationStore store(top_);
  ASSERT_TRUE(store.Store(7, "app", {}));
  // The target is a valid empty list, so Load would succeed if it followed the link.
  std::ofstream(top_ / "elsewhere") << "[]";
  fs::remove(store.FileOf(7, "app"));
  fs::create_symlink(top_ / "elsewhere", store.FileOf(7, "app"));
  EXPECT_FALSE(store.Load(7, "app"));
}

TEST_F(ConfigurationStoreTest, KeepsTheLogMarkBesideTheListAndForgetsBoth) {
  ConfigurationStore store(top_);
  EXPECT_EQ(store.LoadLogMark(7, "app").value(), 0u) << "none given out yet";
  ASSERT_TRUE(store.StoreLogMark(7, "app", 41));
  ASSERT_TRUE(store.Store(7, "app", {Record("A", "one")}));
  EXPECT_EQ(store.LoadLogMark(7, "app").value(), 41u);
  EXPECT_EQ(store.LoadLogMark(7, "other").value(), 0u);
  EXPECT_EQ(store.LoadLogMark(8, "app").value(), 0u);
  EXPECT_EQ(store.Applications(7).value(), std::vector<std::string>{"app"}) << "the mark is no application";
  // The largest 64-bit value, which a signed or floating-point step on the way would spoil.
  ASSERT_TRUE(store.StoreLogMark(7, "app", 18446744073709551615u));
  EXPECT_EQ(store.LoadLogMark(7, "app").value(), 18446744073709551615u);

  ASSERT_TRUE(store.Forget(7, "app"));
  EXPECT_EQ(store.LoadLogMark(7, "app").value(), 0u);
  EXPECT_TRUE(store.Load(7, "app").value().empty());
  // The list and the mark are both gone, while the user's folder itself stays.
  EXPECT_TRUE(fs::is_empty(top_ / "7"));
}

TEST_F(ConfigurationStoreTest, ABrokenLogMarkIsAnError) {
  ConfigurationStore store(top_);
  ASSERT_TRUE(store.StoreLogMark(7, "app", 3));
  // A mark is one unsigned number ended by a line break: "3" without it fails, as does a second
  // line. The last case has twenty nines, above the 64-bit maximum of 18446744073709551615.
  for (const char* broken : {"", "x\n", "3", "-3\n", "3\n4\n", "99999999999999999999\n"}) {
    std::ofstream(top_ / "7" / "app.tunnel-log", std::ios::trunc) << broken;
    EXPECT_FALSE(store.LoadLogMark(7, "app")) << broken;
  }
}

TEST_F(ConfigurationStoreTest, ListsTheApplicationsThatHaveAFile) {
  ConfigurationStore store(top_);
  EXPECT_TRUE(store.Applications(7).value().empty()) << "no folder yet";
  ASSERT_TRUE(store.Store(7, "b.app", {}));
  ASSERT_TRUE(store.Store(7, "a.app", {Record("A", "one")}));
  ASSERT_TRUE(store.Store(8, "c.app", {}));
  auto applications = store.Applications(7).value();
  // Sorted here so that the test does not depend on the order in which the store lists files.
  std::sort(applications.begin(), applications.end());
  EXPECT_EQ(applications, (std::vector<std::string>{"a.app", "b.app"}));
}

TEST(ApplicationName, TakesOnlyNamesThatStayOneFile) {
  for (const char* good : {"net.trelk.proxy", "a", "App_1-x"}) EXPECT_TRUE(IsApplicationName(good)) << good;
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "../x", "a b", "a\nb"})
    EXPECT_FALSE(IsApplicationName(bad)) << bad;
  // One more than the 255 characters allowed.
  EXPECT_FALSE(IsApplicationName(std::string(256, 'a')));
}

}  // namespace
}  // namespace trelk::tunneld
