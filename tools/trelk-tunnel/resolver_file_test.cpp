#include "trelk-tunnel/resolver_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

namespace trelk::tunsetup {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class ResolverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("trelk-resolver-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  const std::vector<IpAddress> servers_{*IpAddress::Parse("198.18.0.2"),
                                        *IpAddress::Parse("fd54:726c:6b00::2")};
  const std::string expected_ =
      "# Written by trelk-tunnel while its tunnel runs; the previous file returns when it stops.\n"
      "nameserver 198.18.0.2\nnameserver fd54:726c:6b00::2\n";
  fs::path root_;
};

TEST_F(ResolverFileTest, MakesTheFileAndItsFoldersAndRemovesThemAgain) {
  const auto path = root_ / "netns" / "ns1" / "resolv.conf";
  auto file = ResolverFile::Replace(path, servers_);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(Read(path), expected_);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // every program must read it

  ASSERT_TRUE(file->Restore().has_value());
  EXPECT_FALSE(fs::exists(root_ / "netns"));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_TRUE(file->Restore().has_value());  // a second restore changes nothing
}

TEST_F(ResolverFileTest, PutsThePreviousFileBack) {
  const auto path = root_ / "resolv.conf";
  Write(path, "nameserver 10.0.0.53\n");
  {
    auto file = ResolverFile::Replace(path, servers_);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(Read(path), expected_);
  }  // the destructor restores
  EXPECT_EQ(Read(path), "nameserver 10.0.0.53\n");
  EXPECT_FALSE(fs::exists(ResolverFile::SavedPath(path)));
}

TEST_F(ResolverFileTest, KeepsASymbolicLinkALink) {
  const auto target = root_ / "stub.conf";
  const auto path = root_ / "resolv.conf";
  Write(target, "nameserver 127.0.0.53\n");
  fs::create_symlink(target, path);
  auto file = ResolverFile::Replace(path, servers_);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(Read(target), "nameserver 127.0.0.53\n");  // written beside the link, never through it
  ASSERT_TRUE(file->Restore().has_value());
  ASSERT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), target);
}

TEST_F(ResolverFileTest, RecoversTheFileThatAnInterruptedRunSavedAside) {
  const auto path = root_ / "resolv.conf";
  Write(ResolverFile::SavedPath(path), "nameserver 10.0.0.53\n");
  Write(path, "nameserver 198.18.0.2\n");  // what the interrupted run wrote
  auto file = ResolverFile::Replace(path, servers_);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(Read(path), expected_);
  ASSERT_TRUE(file->Restore().has_value());
  EXPECT_EQ(Read(path), "nameserver 10.0.0.53\n");
  EXPECT_FALSE(fs::exists(ResolverFile::SavedPath(path)));
}

TEST_F(ResolverFileTest, FailsWithoutTouchingAnything) {
  const auto blocker = root_ / "not-a-folder";
  Write(blocker, "x");
  const auto file = ResolverFile::Replace(blocker / "resolv.conf", servers_);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("could not write"), std::string::npos) << file.error();
  EXPECT_EQ(Read(blocker), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace trelk::tunsetup
