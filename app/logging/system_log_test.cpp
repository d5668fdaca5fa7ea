/*
 * Checks what really leaves the process on both ways out of the system log. Standard error is
 * captured, and the journal is played by a datagram socket that the test binds at the journal's
 * path inside its own mounts. The main concern is a line with a line break in it, which must stay
 * within its own line or MESSAGE field. journalFields takes the received datagram apart so that
 * single fields can be compared.
 */
#include "logging/system_log.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "testing/captured_stderr.h"
#include "testing/own_mounts.h"

namespace trelk::logging {
namespace {

using trelk::testing::CapturedStderr;

TEST(SystemLogTest, WithoutAJournalSocketLinesGoToStandardError) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto pid = std::to_string(getpid());
  // No socket exists at this path, so the standard error log is chosen. The process id keeps runs
  // at the same time from sharing file names.
  auto log = openSystemLog(dir / ("trelk-no-journal-" + pid));
  CapturedStderr captured(dir / ("trelk-stderr-" + pid));
  // The percent signs must come out unchanged, which shows that the line is not used as a format.
  log->write("net.example.app", "checker", LogType::error, "could not check: 100% %s %n");
  log->write("net.example.app", "core", LogType::debug, "second");
  EXPECT_EQ(captured.text(),
            "net.example.app [checker] error: could not check: 100% %s %n\n"
            "net.example.app [core] debug: second\n");
}

// What a client might send as a host: a line break and a whole forged line after it.
constexpr std::string_view kForged = "evil.example\nrefused process 1 of user 0\r";
// The doubled backslashes stand for one real backslash followed by a letter, so this text holds no
// control character.
constexpr std::string_view kForgedEscaped = "evil.example\\nrefused process 1 of user 0\\r";

TEST(SystemLogTest, StandardErrorWritesAForgedLineInsideItsOwn) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto pid = std::to_string(getpid());
  CapturedStderr captured(dir / ("trelk-stderr-" + pid));
  // Uses StderrLog directly, so the result does not depend on whether a journal runs on the
  // machine.
  StderrLog().write("net.example.app", "model", LogType::error, "no such host: " + std::string(kForged));
  EXPECT_EQ(captured.text(),
            "net.example.app [model] error: no such host: " + std::string(kForgedEscaped) + "\n");
}

// The journal's native protocol: KEY=value lines, or KEY, a line break, a 64-bit little-endian
// length and the raw value for a value holding a line break.
std::map<std::string, std::string> journalFields(std::string_view datagram) {
  std::map<std::string, std::string> fields;
  while (!datagram.empty()) {
    const auto end = datagram.find('\n');
    // The equals sign is looked for only in the first line. If that line has none, it is a bare
    // key and the length form follows.
    const auto equals = datagram.substr(0, end).find('=');
    // Without a line break end is npos and the computed length is huge; substr then cuts it to
    // what is left, so a last field without a line break is still read.
    if (equals != std::string_view::npos) {
      fields[std::string(datagram.substr(0, equals))] =
          std::string(datagram.substr(equals + 1, end - equals - 1));
      datagram.remove_prefix(end == std::string_view::npos ? datagram.size() : end + 1);
      continue;
    }
    const std::string key(datagram.substr(0, end));
    std::uint64_t size = 0;
    // Stops at a cut-off datagram and keeps the fields read so far; the eight length bytes must
    // all be there before they are copied.
    if (end == std::string_view::npos || datagram.size() < end + 1 + sizeof size) break;
    std::memcpy(&size, datagram.data() + end + 1, sizeof size);
    datagram.remove_prefix(end + 1 + sizeof size);
    fields[key] = std::string(datagram.substr(0, size));
    // Skips the value and the line break that closes it: for "a\nb" the size is 3 and 4 bytes go.
    // The minimum keeps this within a datagram that ends early.
    datagram.remove_prefix(std::min<std::size_t>(datagram.size(), size + 1));
  }
  return fields;
}

TEST(SystemLogTest, TheJournalGetsAForgedLineInsideItsOwnMessage) {
  // A journal socket of the test's own, where the journal's would be.
  auto datagram = trelk::testing::inOwnMounts([]() -> trelk::testing::ChildResult {
    // An empty file system over /run gives the test a place for the socket and hides the machine's
    // own journal from it.
    if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
      return std::unexpected(std::string("mount /run: ") + std::strerror(errno));
    }
    std::filesystem::create_directories("/run/systemd/journal");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy into a string guarantees the closing zero that strcpy needs. The path has 27
    // characters and fits into sun_path.
    std::strcpy(address.sun_path, std::string(kJournalSocket).c_str());
    // The bind must come before openSystemLog, which picks the journal only if the socket already
    // exists.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return std::unexpected(std::string("bind the journal socket: ") + std::strerror(errno));
    }
    auto log = openSystemLog();
    log->write("net.example.app", "model", LogType::error, "no such host: " + std::string(kForged));
    std::string received(64 * 1024, '\0');
    // A local datagram is already queued when the send returns, so there is no need to wait. If
    // nothing came, this fails at once instead of hanging the test. One call takes the whole
    // datagram.
    const ssize_t n = ::recv(fd, received.data(), received.size(), MSG_DONTWAIT);
    if (n < 0) return std::unexpected(std::string("nothing reached the journal: ") + std::strerror(errno));
    received.resize(static_cast<std::size_t>(n));
    return received;
  });
  // Problems inside the mounts come back as text and are asserted here, in the test itself.
  ASSERT_TRUE(datagram.has_value()) << datagram.error();
  const auto fields = journalFields(*datagram);
  ASSERT_TRUE(fields.contains("MESSAGE")) << *datagram;
  // The whole line is in one field, with its line break and carriage return as visible escapes.
  EXPECT_EQ(fields.at("MESSAGE"), "no such host: " + std::string(kForgedEscaped));
  EXPECT_EQ(fields.at("PRIORITY"), "3");
  EXPECT_EQ(fields.at("TRELK_CATEGORY"), "model");
}

}  // namespace
}  // namespace trelk::logging
