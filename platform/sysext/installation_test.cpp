/*
 * Checks the path comparison, the search for the helper and the judgement of the running program
 * against real files and links. The fixture gives each test an empty temporary folder and removes
 * it afterwards; tests fill it through file().
 */
#include "sysext/installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace trelk::sysext {
namespace {

namespace fs = std::filesystem;

class InstallationTest : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("trelk-installation-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a folder of the same name, since process ids come
    // round again.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates the missing parent folders too, so a test only has to name the file it wants.
  fs::path file(const fs::path& relative) {
    const auto path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  fs::path root;
};

TEST_F(InstallationTest, AnExecutableLiesInsideThePrefixOnlyOnceLinksAndDotsAreResolved) {
  file("prefix/bin/app");
  file("prefixx/app");
  file("outside/app");
  fs::create_directory_symlink(root / "prefix", root / "link");
  fs::create_symlink(root / "outside/app", root / "prefix/bin/alias");
  struct Case {
    std::string executable;
    std::string prefix;
    bool inside;
  };
  // A link on either side is resolved before comparing, so "link" and "prefix" are the same
  // folder. "prefix/bin/alias" stands inside but leads to outside/app, so it is outside; "prefixx"
  // shares letters with "prefix" but not a whole component.
  for (const auto& c : {
           Case{"prefix/bin/app", "prefix", true},
           Case{"prefix/bin/app", "prefix/", true},
           Case{"link/bin/app", "prefix", true},
           Case{"prefix/bin/app", "link", true},
           Case{"prefixx/app", "prefix", false},
           Case{"prefix/bin/alias", "prefix", false},
           Case{"prefix/../outside/app", "prefix", false},
           Case{"prefix", "prefix", false},
           Case{"outside/app", "prefix", false},
       }) {
    EXPECT_EQ(liesInside(root / c.executable, root / c.prefix), c.inside)
        << c.executable << " in " << c.prefix;
  }
}

TEST_F(InstallationTest, TheHelperCountsAsInstalledByItsUnitOrItsSocket) {
  const Installation installation{
      .prefix = root,
      .helperUnits = {root / "etc/trelk-tunneld.service", root / "lib/trelk-tunneld.service"},
      .helperSocket = root / "run/tunneld.sock"};
  EXPECT_FALSE(helperInstalled(installation));
  file("lib/trelk-tunneld.service");
  EXPECT_TRUE(helperInstalled(installation)) << "a unit in the second folder";
  fs::remove(root / "lib/trelk-tunneld.service");
  // An ordinary file will do for the socket, because only its presence is looked at. The unit was
  // removed above, so the socket alone decides.
  file("run/tunneld.sock");
  EXPECT_TRUE(helperInstalled(installation)) << "a socket without a unit found";
}

TEST_F(InstallationTest, TheRunningProgramIsJudgedByItsOwnPath) {
  // The program's own folder serves as a prefix that surely holds it, wherever the test was built.
  const auto executable = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(
      runsFromInstalledLocation({.prefix = executable.parent_path(), .helperUnits = {}, .helperSocket = {}}));
  EXPECT_FALSE(runsFromInstalledLocation({.prefix = root, .helperUnits = {}, .helperSocket = {}}));
}

}  // namespace
}  // namespace trelk::sysext
