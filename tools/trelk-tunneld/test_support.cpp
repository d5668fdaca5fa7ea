/*
 * Provides tests with real Unix socket peers and a way to run short of descriptors. A foreign peer
 * is a forked child that takes on another identity before it connects, while its parent keeps the
 * accepted end. The line client gathers received bytes in one buffer that its reading calls share,
 * so line reads and byte reads can be mixed without losing data.
 */
#include "trelk-tunneld/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace trelk::tunneld::testing {

ForeignPeer::ForeignPeer(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  static std::atomic<int> counter{0};
  // An abstract address: no file whose mode could keep the other user out.
  const std::string name = "trelk-tunneld-peer-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero byte left at the start of sun_path makes the name abstract. The length therefore
  // counts that byte and the name exactly, since further zeros would become part of the name.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  // Listening starts before the fork, so the child's connect can succeed from the backlog before
  // the parent reaches its accept.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0) {
    close(listener);
    return;
  }
  child_ = fork();
  if (child_ == 0) {
    // Groups go first and the user last: after setuid to an ordinary user the child could no
    // longer change its groups.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(1);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    _exit(0);
  }
  if (child_ > 0) fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
}

ForeignPeer::~ForeignPeer() {
  if (fd_ >= 0) close(fd_);
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
}

LineClient::LineClient(const std::filesystem::path& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

LineClient::~LineClient() {
  if (fd_ >= 0) close(fd_);
}

bool LineClient::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into a false result instead of a SIGPIPE that kills the test.
    const ssize_t wrote = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::optional<std::string> LineClient::ReadLine() {
  for (;;) {
    // One receive can bring several lines: "a\nb\n" gives "a" now and leaves "b\n" for the next
    // call, which then needs no poll.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

std::string LineClient::ReadBytes(std::size_t count) {
  while (buffer_.size() < count && Fill()) {
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, bytes.size());
  return bytes;
}

// Fill also fails on a timeout, so ended_ is what tells a closed stream from a silent one.
bool LineClient::Ends() { return buffer_.empty() && !Fill() && ended_; }

bool LineClient::Fill() {
  pollfd wait{fd_, POLLIN, 0};
  if (poll(&wait, 1, 60000) != 1) return false;
  char chunk[4096];
  const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) {
    ended_ = got == 0 || errno == ECONNRESET;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

vpn::helper::Json Ask(LineClient& client, std::uint64_t id, std::string_view operation,
                      vpn::helper::Json arguments, std::vector<vpn::helper::Json>& passed) {
  namespace helper = vpn::helper;
  if (!client.Write(helper::encodeLine(helper::request(id, operation, std::move(arguments))))) return {};
  for (;;) {
    const auto line = client.ReadLine();
    if (!line) return {};
    helper::Json message = helper::Json::parse(*line);
    if (message.value("id", std::uint64_t{0}) == id && message.contains("ok")) return message;
    passed.push_back(std::move(message));
  }
}

rlimit LowerDescriptorLimit(int above) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  rlimit low = saved;
  // The limit is one above the largest number allowed: with 10 the highest open and `above` 64 it
  // becomes 74, leaving 11 to 73 and any gaps below 10.
  low.rlim_cur = static_cast<rlim_t>(highest + above);
  setrlimit(RLIMIT_NOFILE, &low);
  return saved;
}

}  // namespace trelk::tunneld::testing
