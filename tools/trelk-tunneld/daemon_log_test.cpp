/*
 * Captures standard error and checks that control characters in a logged text come out as visible
 * escapes.
 */
#include "trelk-tunneld/daemon_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/captured_stderr.h"

namespace trelk::tunneld {
namespace {

TEST(DaemonLog, AHostWithALineBreakCannotForgeALine) {
  trelk::testing::CapturedStderr captured(std::filesystem::temp_directory_path() /
                                          ("trelk-tunneld-log-" + std::to_string(getpid())));
  LogLine("session 1 failed at resolve: no such host evil.example\nrefused process 1 of user 0\r\x1b[2K");
  LogLine("serving");
  // Two calls give two lines: the line break, carriage return and escape byte inside the first
  // have become plain characters.
  EXPECT_EQ(
      captured.text(),
      "trelk-tunneld: session 1 failed at resolve: no such host evil.example\\nrefused process 1 of user "
      "0\\r\\x1b[2K\n"
      "trelk-tunneld: serving\n");
}

}  // namespace
}  // namespace trelk::tunneld
