#include "tunnel/tun_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace trelk::tunnel {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

class TunIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0);
    log::SetSink(log::kDebug, [this](int, std::string_view text) { lines_.emplace_back(text); });
  }
  void TearDown() override {
    log::Reset();
    close(fds_[0]);
    close(fds_[1]);
  }

  asio::io_context io_;
  int fds_[2] = {-1, -1};
  std::vector<std::string> lines_;
};

TEST_F(TunIOTest, StallsAreCountedAndReportedAtMostEveryFiveSeconds) {
  TunIO tun(io_.get_executor(), fds_[0]);
  const std::int64_t t0 = 1'700'000'000 * kS;
  tun.Account(t0 - kS, 3 * kMs);  // a quick write: counted, not a stall
  tun.Account(t0, 25 * kMs);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(
      lines_[0].find("tun: writing a packet took 25ms (1 stalls of 2 writes); the app is not reading fast "
                     "enough and packets start being dropped"),
      std::string::npos)
      << lines_[0];
  tun.Account(t0 + 2 * kS, 30 * kMs);
  EXPECT_EQ(lines_.size(), 1u);
  tun.Account(t0 + 6 * kS, 21 * kMs);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("took 21ms (3 stalls of 4 writes)"), std::string::npos) << lines_[1];
  EXPECT_EQ(tun.Writes(), 4);
  EXPECT_EQ(tun.Stalls(), 3);
  EXPECT_EQ(tun.Worst(), 30 * kMs);
  EXPECT_EQ(tun.Blocked(), (3 + 25 + 30 + 21) * kMs);
}

TEST_F(TunIOTest, OnePacketPerReadAndWrite) {
  TunIO tun(io_.get_executor(), fds_[0]);
  const std::vector<std::uint8_t> out = {0x45, 1, 2, 3}, in = {0x60, 9, 8};
  ASSERT_EQ(write(fds_[1], in.data(), in.size()), 3);
  std::vector<std::uint8_t> buffer(1501);
  std::size_t got = 0;
  bool wrote = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto n = co_await tun.Read(buffer);
        got = n.value_or(0);
        wrote = static_cast<bool>(co_await tun.Write(out));
      },
      asio::detached);
  io_.run();
  EXPECT_EQ(got, in.size());
  EXPECT_EQ(buffer[0], 0x60);
  EXPECT_TRUE(wrote);
  std::uint8_t peer[16];
  EXPECT_EQ(read(fds_[1], peer, sizeof peer), 4);
  EXPECT_EQ(tun.Writes(), 1);
}

TEST_F(TunIOTest, AReleasedFileFailsItsReadsAndWritesAndLeavesTheDescriptorOpen) {
  TunIO tun(io_.get_executor(), fds_[0]);
  std::vector<std::uint8_t> buffer(1501);
  std::optional<flow::Result<std::size_t>> waiting, later;
  std::optional<flow::Status> wrote;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { waiting = co_await tun.Read(buffer); }, asio::detached);
  io_.poll();  // the read waits: nothing has come yet
  ASSERT_FALSE(waiting.has_value());
  tun.Release();
  tun.Release();
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        later = co_await tun.Read(buffer);
        const std::vector<std::uint8_t> out = {0x45, 1, 2, 3};
        wrote = co_await tun.Write(out);
      },
      asio::detached);
  io_.run();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->has_value());
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(wrote->has_value());
  std::uint8_t peer[16];
  EXPECT_EQ(read(fds_[1], peer, sizeof peer), -1);  // the failed write sent nothing
  const std::uint8_t in[] = {0x60, 9, 8};
  ASSERT_EQ(write(fds_[1], in, sizeof in), 3);
  EXPECT_EQ(read(fds_[0], peer, sizeof peer), 3);  // still open, and still the caller's
}

// The writer thread's write: it waits while the device is full and goes on once there is room;
// after Interrupt a write that finds the device full fails instead of waiting, so the thread can
// end.
TEST_F(TunIOTest, ABlockingWriteWaitsForRoomUntilInterrupted) {
  TunIO tun(io_.get_executor(), fds_[0]);
  const std::vector<std::uint8_t> packet(1000, 0x45);
  std::int64_t fitted = 0;
  while (write(fds_[0], packet.data(), packet.size()) > 0) ++fitted;
  ASSERT_GT(fitted, 0);
  std::optional<flow::Status> first;
  std::thread writer([&] { first = tun.WriteBlocking(packet); });
  std::uint8_t peer[2000];
  ASSERT_EQ(read(fds_[1], peer, sizeof peer), 1000);  // room for one
  writer.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());

  std::optional<flow::Status> second;
  writer = std::thread([&] { second = tun.WriteBlocking(packet); });
  tun.Interrupt();
  writer.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(tun.Writes(), 2);  // a failed write is counted like any other
  std::int64_t queued = 0;
  while (read(fds_[1], peer, sizeof peer) == 1000) ++queued;
  EXPECT_EQ(queued, fitted);  // what the blocking write wrote, and nothing of the failed one
}

bool KernelFrom(int major, int minor) {
  utsname name{};
  int running_major = 0, running_minor = 0;
  if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &running_major, &running_minor) != 2)
    return false;
  return running_major > major || (running_major == major && running_minor >= minor);
}

// A tun made with the virtio-net header gets the header size and the TCP offloads set, and UDP
// segmentation where the kernel has it; one without it, and a descriptor that is no tun, are
// used as they are.
TEST_F(TunIOTest, OffloadIsNegotiatedOnlyForATunWithTheHeader) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root and /dev/net/tun";
  for (const bool header : {true, false}) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (header ? IFF_VNET_HDR : 0));
    std::snprintf(request.ifr_name, IFNAMSIZ, "tio%d%c", getpid(), header ? 'h' : 'p');
    ASSERT_EQ(ioctl(fd, TUNSETIFF, &request), 0);
    {
      TunIO tun(io_.get_executor(), fd);
      EXPECT_EQ(tun.Offload().header, header);
      EXPECT_EQ(tun.Offload().segmentation, header);
      // UDP segmentation came with Linux 6.2.
      EXPECT_EQ(tun.Offload().udp_segmentation, header && KernelFrom(6, 2));
    }
    if (header) {
      int size = 0;
      ASSERT_EQ(ioctl(fd, TUNGETVNETHDRSZ, &size), 0);
      EXPECT_EQ(size, 12);
    }
    close(fd);
  }
  TunIO socket(io_.get_executor(), fds_[0]);
  EXPECT_FALSE(socket.Offload().header);
  EXPECT_FALSE(socket.Offload().segmentation);
  EXPECT_FALSE(socket.Offload().udp_segmentation);
}

}  // namespace
}  // namespace trelk::tunnel
