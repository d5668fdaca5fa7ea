// The helper at the process's descriptor limit, with every descriptor really taken. A program of
// its own: the address sanitizer's build cannot run it (its undefined-behaviour checker needs a
// descriptor for each virtual call it has not seen yet), so the thread sanitizer's run takes it.
#include "trelk-tunneld/server.h"

#include "peers.h"
#include "trelk-tunneld/no_tunnel.h"
#include "trelk-tunneld/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelk::tunneld {
namespace {

namespace fs = std::filesystem;
namespace helper = vpn::helper;

using testing::NoTunnel;

// The reply line to what was written on a raw connection, or none within a minute.
std::optional<std::string> ReplyOn(int fd) {
  std::string got;
  while (got.find('\n') == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    char buffer[4096];
    if (poll(&ready, 1, 60'000) != 1) return std::nullopt;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

// With the process at its descriptor limit, root's connection is served through the spare
// descriptor; one more waits while the tries are spaced out and logged once, and is served as
// soon as descriptors are free.
TEST(ServerAtTheDescriptorLimit, RootGetsInAndTheTriesArePaced) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's build needs descriptors of its own";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "only root's connections take the spare descriptor";
  char pattern[] = "/tmp/trelk-server-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path socket = folder / "tunneld.sock";
  asio::io_context io{1};
  ConfigurationStore store(folder / "state");
  NoTunnel tunnel;
  Helper served(AllowedGroup{getegid(), "test"}, store, tunnel);
  ASSERT_TRUE(Serve(io, served, {socket, getegid()}));
  ::testing::internal::CaptureStderr();
  std::thread thread([&] { io.run(); });

  const std::string hello = helper::encodeLine(
      helper::request(1, helper::op::hello, {{"protocol", 1}, {"application", "net.example.app"}}));
  const std::string greeted =
      helper::okReply(1, {{"protocol", 1}, {"identifier", "net.example.app.tunnel"}}).dump();
  const rlimit saved = testing::LowerDescriptorLimit(64);
  const int later = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  close(fillers.back());
  fillers.pop_back();

  std::optional<testing::LineClient> root(socket);  // the last free number
  const bool rootGreeted =
      root->connected() && root->Write(hello) && root->ReadLine().value_or("") == greeted;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(later, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const double before = testpeers::ProcessorSeconds(getpid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double busy = testpeers::ProcessorSeconds(getpid()) - before;
  for (int fd : fillers) close(fd);
  const bool laterGreeted = write(later, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()) &&
                            ReplyOn(later).value_or("") == greeted;
  close(later);
  root.reset();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  testing::LineClient again(socket);
  const bool againGreeted = again.Write(hello) && again.ReadLine().value_or("") == greeted;
  io.stop();
  thread.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  fs::remove_all(folder);

  EXPECT_TRUE(rootGreeted) << log;
  EXPECT_TRUE(connected);
  EXPECT_LT(busy, 0.5) << "the accept loop spins";
  EXPECT_TRUE(laterGreeted) << log;
  EXPECT_TRUE(againGreeted) << log;
  const auto failures = testpeers::LinesWith(log, "could not accept");
  ASSERT_EQ(failures.size(), 1u) << log;
  EXPECT_NE(failures[0].find("Too many open files"), std::string::npos) << failures[0];
}

}  // namespace
}  // namespace trelk::tunneld
