#include "logging/system_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace trelk::logging {
namespace {

// Sends standard error to a file for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    restore();
    std::filesystem::remove(path_);
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(SystemLogTest, WithoutAJournalSocketLinesGoToStandardError) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto pid = std::to_string(getpid());
  auto log = openSystemLog(dir / ("trelk-no-journal-" + pid));
  CapturedStderr captured(dir / ("trelk-stderr-" + pid));
  log->write("net.example.app", "checker", LogType::error, "could not check: 100% %s %n");
  log->write("net.example.app", "core", LogType::debug, "second");
  EXPECT_EQ(captured.text(),
            "net.example.app [checker] error: could not check: 100% %s %n\n"
            "net.example.app [core] debug: second\n");
}

}  // namespace
}  // namespace trelk::logging
