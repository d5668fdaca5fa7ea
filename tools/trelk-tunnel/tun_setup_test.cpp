/*
 * Tests the tunnel setup against the real kernel. Each fixture test gets its own network
 * namespace, built with the ip command, and runs its body on a thread that has entered it, so the
 * trelk0 device and its routes come up there and not in the namespace the test program started in.
 * The tests of QueueCount and ParseThreads use no fixture and need no privileges.
 */
#include "trelk-tunnel/tun_setup.h"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "trelk-tunnel/netns.h"

extern char** environ;

namespace trelk::tunsetup {
namespace {

bool Succeeds(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers lead into argv, which is taken by value so that the strings are writable and
  // outlive the spawn. The null added below ends the list.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number, not -1, so anything but 0 means that
  // nothing was started.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A command killed by a signal counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only for literals that parse, since the result is dereferenced unchecked.
IpAddress Ip(const char* text) { return *IpAddress::Parse(text); }

// A namespace whose IPv4 default route leaves through a veth and which has no IPv6 route out.
class TunSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    // Several tests may run in one process, so the process id alone would not make the name
    // unique.
    static std::atomic<int> counter{0};
    namespace_ = "trelk-ts-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // Recorded before the steps below, so TearDown deletes the namespace even when one of them
    // fails, and leaves things alone after a skip.
    made_ = Succeeds({"ip", "netns", "add", namespace_});
    ASSERT_TRUE(made_);
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", namespace_, "link", "add", "out0", "type", "veth", "peer", "name", "out1"},
             {"ip", "-n", namespace_, "link", "set", "out0", "up"},
             {"ip", "-n", namespace_, "link", "set", "out1", "up"},
             {"ip", "-n", namespace_, "addr", "add", "10.66.0.2/24", "dev", "out0"},
             {"ip", "-n", namespace_, "route", "add", "default", "via", "10.66.0.1"}})
      ASSERT_TRUE(Succeeds(step));
  }
  void TearDown() override {
    if (made_) Succeeds({"ip", "netns", "del", namespace_});
  }

  // Runs `body` on a thread of its own inside the namespace.
  void Inside(const std::function<void()>& body) {
    // setns affects just the calling thread, so the test's own thread stays where it was. The join
    // keeps the captured references valid until the body is done.
    std::thread thread([&] {
      const auto entered = EnterNetworkNamespace(namespace_);
      // This leaves only the lambda, so the body does not run, but the test function itself
      // carries on after Inside.
      ASSERT_TRUE(entered.has_value()) << entered.error();
      body();
    });
    thread.join();
  }

  std::string namespace_;
  bool made_ = false;
};

TEST_F(TunSetupTest, DialsOnlyTheProxyAddressesThatHaveAWayOut) {
  Inside([] {
    TunnelNetwork network;
    network.ipv6 = SystemHasIpv6();
    // The first address has no route, the second goes through the default gateway, and the third
    // is out0's own address, which counts as reachable without a host route.
    auto setup = TunnelSetup::Create(network, {Ip("2001:db8::5"), Ip("10.99.0.5"), Ip("10.66.0.2")});
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_EQ(setup->ReachableProxy(), (std::vector<IpAddress>{Ip("10.99.0.5"), Ip("10.66.0.2")}));

    auto netlink = Netlink::Open();
    ASSERT_TRUE(netlink.has_value());
    const int tun = static_cast<int>(if_nametoindex("trelk0"));
    const int out = static_cast<int>(if_nametoindex("out0"));
    ASSERT_NE(tun, 0);
    // The socket is only a handle for the ioctl that reads the device's queue length.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq device{};
    std::strcpy(device.ifr_name, "trelk0");
    ASSERT_EQ(ioctl(probe, SIOCGIFTXQLEN, &device), 0);
    close(probe);
    EXPECT_EQ(static_cast<std::uint32_t>(device.ifr_qlen), network.tx_queue_length);
    const auto proxy = netlink->LookupRoute(Ip("10.99.0.5"));
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->ifindex, out);
    EXPECT_EQ(proxy->gateway, Ip("10.66.0.1"));
    for (const char* inside : {"10.99.0.6", "2001:db8::6"}) {
      const auto route = netlink->LookupRoute(Ip(inside));
      ASSERT_TRUE(route.has_value()) << inside;
      EXPECT_EQ(route->ifindex, tun) << inside;
    }

    const std::vector<int> queues = setup->TakeDescriptors();
    EXPECT_EQ(queues.size(), QueueCount(0));
    for (const int fd : queues) {
      ifreq flags{};
      ASSERT_EQ(ioctl(fd, TUNGETIFF, &flags), 0);
      EXPECT_NE(flags.ifr_flags & IFF_VNET_HDR, 0);  // for the engine's segmentation offload
      EXPECT_EQ(flags.ifr_flags & IFF_MULTI_QUEUE, queues.size() > 1 ? IFF_MULTI_QUEUE : 0);
      EXPECT_STREQ(flags.ifr_name, "trelk0");
    }
    EXPECT_TRUE(setup->TakeDescriptors().empty());  // handed over once
    for (const int fd : queues) close(fd);
    setup->Remove();
    EXPECT_EQ(if_nametoindex("trelk0"), 0u);
    // The tun held the only IPv6 route that matched, so the lookup fails again once the device is
    // gone.
    EXPECT_EQ(netlink->LookupRoute(Ip("2001:db8::6")).error(), ENETUNREACH);
  });
}

TEST(QueueCount, OnePerAllowedProcessorUpToTheCapUnlessAsked) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const auto processors = static_cast<std::uint32_t>(CPU_COUNT(&allowed));
  // With 4 allowed processors this is 4, with 16 it is 8.
  EXPECT_EQ(QueueCount(0), std::min(processors, kDefaultQueueCap));
  EXPECT_EQ(QueueCount(1), 1u);
  // The cap limits only the default: an explicit 11 passes through unchanged.
  EXPECT_EQ(QueueCount(kDefaultQueueCap + 3), kDefaultQueueCap + 3);
}

TEST(ParseThreads, TakesAWholeNumberFromOneToTheMostQueues) {
  EXPECT_EQ(ParseThreads("1"), 1u);
  EXPECT_EQ(ParseThreads("64"), 64u);
  // The empty text, "-1" and " 2" do not start with a digit, "2x" and "1.5" leave characters
  // unread, and 0 and 65 lie just outside the range.
  for (const char* bad : {"", "0", "65", "-1", "2x", " 2", "1.5"})
    EXPECT_EQ(ParseThreads(bad), std::nullopt) << bad;
}

TEST_F(TunSetupTest, OpensTheQueuesAskedForOfOneDevice) {
  Inside([] {
    struct Case {
      std::uint32_t queues;
      std::string error;
    };
    // 65 queues are refused before the first is opened, so that case must leave no device at all.
    for (const Case& c :
         {Case{1, ""}, Case{3, ""}, Case{kMaxQueues + 1, "a tun device takes at most 64 queues here"}}) {
      SCOPED_TRACE(c.queues);
      TunnelNetwork network;
      network.ipv6 = false;
      network.queues = c.queues;
      auto setup = TunnelSetup::Create(network, {Ip("10.99.0.5")});
      if (!c.error.empty()) {
        ASSERT_FALSE(setup.has_value());
        EXPECT_EQ(setup.error(), c.error);
        EXPECT_EQ(if_nametoindex("trelk0"), 0u);
        continue;
      }
      ASSERT_TRUE(setup.has_value()) << setup.error();
      const std::vector<int> queues = setup->TakeDescriptors();
      ASSERT_EQ(queues.size(), c.queues);
      for (const int fd : queues) {
        ifreq flags{};
        ASSERT_EQ(ioctl(fd, TUNGETIFF, &flags), 0);
        EXPECT_EQ(flags.ifr_flags & IFF_MULTI_QUEUE, c.queues > 1 ? IFF_MULTI_QUEUE : 0);
        EXPECT_STREQ(flags.ifr_name, "trelk0");
      }
      // The device lasts while any queue is open.
      for (std::size_t i = 0; i + 1 < queues.size(); ++i) close(queues[i]);
      EXPECT_NE(if_nametoindex("trelk0"), 0u);
      close(queues.back());
      // Remove has to cope with a device that is already gone: the descriptors were handed over,
      // and the index no longer names anything.
      setup->Remove();
      EXPECT_EQ(if_nametoindex("trelk0"), 0u);
    }
  });
}

// The device is made before the routes are looked up, so its absence at the end shows that the
// failed Create removed it. The error lists the addresses in the order given.
TEST_F(TunSetupTest, RefusesAProxyWithoutAWayOutAndMakesNothing) {
  Inside([] {
    const auto setup = TunnelSetup::Create(TunnelNetwork{}, {Ip("2001:db8::5"), Ip("2001:db8::7")});
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error(), "there is no route to the proxy at 2001:db8::5, 2001:db8::7");
    EXPECT_EQ(if_nametoindex("trelk0"), 0u);
  });
}

}  // namespace
}  // namespace trelk::tunsetup
