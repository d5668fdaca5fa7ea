/*
 * Runs ResolverFile on real files, in a fresh temporary folder for each test, and compares
 * content, mode, owner and link state before and after Restore. The fixture keeps the servers and
 * the exact text they must produce side by side, so the two have to change together. Checks that
 * need another user or owner are skipped without root.
 */
#include "trelk-tunnel/resolver_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <optional>
#include <sstream>

namespace trelk::tunsetup {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with the wanted text
// fails in the ordinary way.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller goes on.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// What a process of another user (nobody) reads of the file, or none when it may not.
std::optional<std::string> ReadAsAnotherUser(const fs::path& path) {
  // Giving up root cannot be undone, so a forked child does it and sends the text back through a
  // pipe. Its exit code is 1 when the file does not open, 2 when it could not change user and 3
  // when the pipe write falls short; the parent turns each of them into none.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  // Empties the stdio buffers so that the child does not inherit pending output.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    constexpr uid_t kNobody = 65534;
    // The user changes last: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    std::ifstream in(path);
    if (!in) _exit(1);
    std::stringstream text;
    text << in.rdbuf();
    const std::string read = text.str();
    // _exit ends the child at once, without running the exit handlers or test code it inherited.
    _exit(write(pipe_fds[1], read.data(), read.size()) == static_cast<ssize_t>(read.size()) ? 0 : 3);
  }
  // The parent's copy of the write end must go, or the loop below would never see the end of the
  // data and would block.
  close(pipe_fds[1]);
  std::string read;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    read.append(buffer, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child writing more than the pipe holds would
  // otherwise never finish.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return read;
}

// The mask keeps the permission bits plus setuid, setgid and sticky. A missing file gives 0, which
// matches none of the modes expected here.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Sets the process's umask for as long as it lives.
class Umask {
 public:
  // umask returns the mask it replaces, which is what the destructor sets again.
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

class ResolverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep concurrent runs apart; remove_all clears what an earlier
    // run with the same id may have left.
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
  // Both netns and ns1 were made by Replace and go again, while the root folder was there before
  // and stays.
  EXPECT_FALSE(fs::exists(root_ / "netns"));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_TRUE(file->Restore().has_value());  // a second restore changes nothing
}

// A service runs under umask 0077, root's shell may have 027: the file and the folders made for it
// are everybody's to read all the same.
TEST_F(ResolverFileTest, EveryUserReadsTheFileWhateverTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
  // The other user has to pass through this folder too, and it was created under whatever umask
  // the test program started with.
  fs::permissions(root_, fs::perms(0755));
  for (const mode_t mask : {mode_t{0077}, mode_t{0027}, mode_t{0}}) {
    // The trace prints the mask in decimal: 0077 appears as 63 and 0027 as 23.
    SCOPED_TRACE("umask " + std::to_string(mask));
    const Umask restrictive(mask);
    const auto path = root_ / "netns" / "ns1" / "resolv.conf";
    auto file = ResolverFile::Replace(path, servers_);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(ModeOf(root_ / "netns"), 0755u);
    EXPECT_EQ(ModeOf(root_ / "netns" / "ns1"), 0755u);
    EXPECT_EQ(ReadAsAnotherUser(path), expected_);
    ASSERT_TRUE(file->Restore().has_value());
    // With the folders gone, the next round makes them afresh under its own mask.
    EXPECT_FALSE(fs::exists(root_ / "netns"));
  }
}

TEST_F(ResolverFileTest, ThePreviousFileComesBackWithItsModeAndOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the file another owner needs root";
  const Umask restrictive(0077);
  const auto path = root_ / "resolv.conf";
  Write(path, "nameserver 10.0.0.53\n");
  ASSERT_EQ(chown(path.c_str(), 1234, 4321), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  auto file = ResolverFile::Replace(path, servers_);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_TRUE(file->Restore().has_value());
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Renaming moves the file itself and not a copy, so mode and owner return without a chmod or
  // chown.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 4321u);
  EXPECT_EQ(Read(path), "nameserver 10.0.0.53\n");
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
  // The link was renamed aside and a regular file took its name; the target is not involved.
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
  // The parent exists but is a regular file, so no folder is made and the first step to fail is
  // opening the side file, hence "could not write".
  const auto file = ResolverFile::Replace(blocker / "resolv.conf", servers_);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("could not write"), std::string::npos) << file.error();
  EXPECT_EQ(Read(blocker), "x");
  // One entry, the blocker, means no side file or saved file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace trelk::tunsetup
