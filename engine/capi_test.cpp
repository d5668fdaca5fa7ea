/*
 * Drives the exported C functions as a host would and checks the texts they return, the lines they
 * log and whether the descriptors they were given end up closed. The engine and the log sink are
 * global to the process, so the fixture installs a collecting sink before a test, and stops the
 * engine and resets the sink after it. Returned texts pass through one helper that frees them and
 * turns NULL into a visible marker, so a successful start and a refusal are compared in the same
 * way. Log lines gather in one locked list, which tests with several cases empty before each case.
 * Cases that need real tun devices are passed over where none can be made.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "dns/server.h"
#include "engine.h"
#include "ipcheck/services.h"
#include "trelk.h"

namespace trelk {
namespace {

// The host may be empty for socks5, since the address to dial comes from proxy_dial_hosts. No test
// listens on port 1080: a start is expected to succeed without a reachable proxy.
const char* const kValid =
    R"({"proxy":{"kind":"socks5","host":"","port":1080},"proxy_dial_hosts":["127.0.0.1"]})";

// Takes ownership of a returned text.
std::string Take(char* text) {
  // The marker keeps NULL apart from an empty text. For a start NULL means success; for the
  // statistics it means that no engine runs.
  if (text == nullptr) return "<NULL>";
  std::string copy(text);
  trelk_free(text);
  return copy;
}

// An eventfd is a real descriptor that needs no privileges, and its closing can be observed.
// trelk_start accepts it because only trelk_start_queues runs checkQueues.
int NewDescriptor() {
  const int fd = eventfd(0, EFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// EBADF means that the number is not open at all. The answer holds only until something in the
// process opens a new descriptor, which may get the same number, so tests ask right after the call
// they check.
bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print lines that differ;
// without it a failure would show raw bytes.
void PrintTo(const Line& line, std::ostream* out) { *out << line.level << " \"" << line.text << "\""; }
// The lock is needed because engine threads log too: the round trip probe reports after
// trelk_start has returned, while the test is reading.
std::mutex linesMutex;
std::vector<Line> lines;
// The message is valid only during the call, so the line keeps its own copy.
void Collect(int level, const char* message) {
  std::lock_guard lock(linesMutex);
  lines.push_back({level, message});
}
// Returns a copy, so that a comparison runs without the lock and the sink is not held up by it.
std::vector<Line> Lines() {
  std::lock_guard lock(linesMutex);
  return lines;
}

// The exact set for an engine with one queue, hence shard0_flows alone; further queues add
// shard1_flows and so on. Tests compare for equality, so a key that is added, lost or renamed
// fails them.
const std::set<std::string> kStatsKeys = {
    "ipv6_refused", "fake_missed", "quic_refused", "udp_refused", "tcp_refused", "tcp_opened", "tcp_failed",
    "udp_opened", "udp_sent", "udp_recv", "udp_silent", "udp_oversized", "udp_dropped", "tun_writes",
    "tun_stalls", "tun_worst_ms", "tun_blocked_ms", "tx_dropped", "tx_packets", "rx_packets",
    "udp_rcvbuf_err", "udp_send_err", "tcp_unknown_segments", "shard0_flows", "dns_served", "dns_dropped",
    // The run time's, which describe the whole process.
    "core_heap_kb", "core_heap_sys_kb", "core_released_kb", "core_mem_kb", "core_collections", "core_tasks"};

// These figures belong to the process and are not zero in a fresh engine, so the check for zeros
// leaves them out.
bool IsRuntimeKey(const std::string& key) { return key.starts_with("core_"); }

// The keys of a statistics text, each checked to be a number; empty when it is no JSON object.
std::set<std::string> StatsKeys(const std::string& text) {
  std::set<std::string> keys;
  // With exceptions turned off, a bad text parses to a discarded value, which is not an object.
  // The marker for NULL therefore gives an empty set, which never equals the expected keys.
  const nlohmann::json stats = nlohmann::json::parse(text, nullptr, false);
  if (!stats.is_object()) return keys;
  for (const auto& [key, value] : stats.items()) {
    EXPECT_TRUE(value.is_number_integer()) << key;
    keys.insert(key);
  }
  return keys;
}

// What a start of kValid logs once the stack is up.
std::vector<Line> StartLines() {
  // kValid sets only the proxy, so the other figures are the defaults: MTU 1500, buffers of 32768
  // bytes, 200 connections, 8192 names and generation 0. A changed default has to be changed here
  // as well.
  return {
      {1, "stack is up: mtu=1500 upstream=socks5://127.0.0.1:1080 buffers=32768/32768 max_conns=200 ipv6=on"},
      {1,
       "fake-IP: 198.19.0.0/16 and fd12:3456:789b::/96, capacity 8192 names, segment 0 of 7; names are "
       "handed "
       "to the proxy as they are"},
      {1, "dns: answering on [], forwarding everything else to " + dns::DefaultResolver().String() +
              " through the proxy"}};
}

class CInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied before the sink is installed, so a test sees only its own lines.
    lines.clear();
    trelk_set_log_sink(&Collect, 0);
  }
  void TearDown() override {
    // Stopping comes first, so that a test which ended early on a failed ASSERT leaves no engine
    // behind to make the next start answer "core is already running". With no engine the call
    // returns at once.
    trelk_stop();
    trelk_set_log_sink(nullptr, 0);
  }
};

TEST_F(CInterfaceTest, VersionIsANewTextEachTime) {
  char* a = trelk_version();
  char* b = trelk_version();
  ASSERT_NE(a, nullptr);
  // Both texts are still allocated here, so equal pointers would mean one shared buffer, and the
  // two frees below would release it twice.
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, "trelk-proxy-core");
  EXPECT_STREQ(b, "trelk-proxy-core");
  trelk_free(a);
  trelk_free(b);
  // Freeing NULL is allowed, so a host can pass on any result without looking at it first.
  trelk_free(nullptr);
}

// Covers two kinds of failure. A text that cannot be decoded is reported with the prefix "could
// not parse config" and is not logged; a decoded configuration that Engine::start refuses is
// returned as it is and logged once at error level.
TEST_F(CInterfaceTest, FailedStartsCloseTheDescriptor) {
  struct Case {
    const char* config;  // nullptr stands for NULL
    std::string reason;
    bool logged;  // "start failed: %v" at error level
  };
  // NULL and "" give the same reason because StartOn turns NULL into an empty string. Byte
  // positions count from 1 and point at the end of the key: in {"nope":1} the closing quote is
  // byte 7. The ipv6 case has no proxy port either, so its reason also fixes the order of checks:
  // the IPv6 mode comes before the port. Later cases carry a complete proxy so that they get as
  // far as the value they test.
  const Case cases[] = {
      {nullptr,
       "could not parse config: invalid JSON at byte 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       false},
      {"",
       "could not parse config: invalid JSON at byte 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       false},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"]} {})",
       "could not parse config: unexpected data after the JSON value", false},
      {R"({"nope":1})",
       "could not parse config: invalid configuration at byte 7: an unknown key in the top-level object "
       "(expected "
       "\"mtu\", \"proxy\", \"proxy_dial_hosts\", \"ipv6\", \"fake_ipv4\", \"fake_ipv6\", "
       "\"fake_pool_size\", "
       "\"fake_generation\", \"dns_listen\", \"tcp_sndbuf\", \"tcp_rcvbuf\", \"max_conns\", \"gomemlimit\", "
       "\"gc_percent\" or \"trace_udp\")",
       false},
      {"{}", "the proxy port is out of range: 0", true},
      {"null", "the proxy port is out of range: 0", true},
      {R"({"ipv6":"ON"})", "IPv6 mode \"ON\" is neither \"on\" nor \"off\"", true},
      {R"({"proxy":{"kind":"SOCKS5","port":1080},"proxy_dial_hosts":["127.0.0.1"]})",
       "unknown proxy type: \"SOCKS5\"", true},
      {R"({"proxy":{"kind":"socks5","port":1080}})", "the proxy has no address to dial", true},
      {R"({"proxy":{"kind":"https","port":443},"proxy_dial_hosts":["127.0.0.1"]})",
       "https: the proxy host is required to verify its certificate", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["localhost"]})",
       "the proxy address to dial is not an IP (\"localhost\"): \"localhost\" is not an IP address", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"fake_ipv4":"10.0.0.0/40"})",
       "fake-IP v4 pool: \"10.0.0.0/40\" is not a prefix: the bit count \"40\" is not a number from 0 to 32",
       true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"fake_ipv6":"x/96"})",
       "fake-IP v6 pool: \"x/96\" is not a prefix: \"x\" is not an IP address", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"dns_listen":["dns"]})",
       "resolver address: \"dns\" is not an IP address", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"max_conns":-1})",
       "max_conns is -1, but the connection limit needs a size of 0 or more", true},
  };
  for (const Case& c : cases) {
    lines.clear();
    const int fd = NewDescriptor();
    EXPECT_EQ(Take(trelk_start(c.config, fd)), c.reason) << (c.config ? c.config : "NULL");
    EXPECT_TRUE(IsClosed(fd)) << c.reason;
    // A failed start must not leave a half-built engine as the current one.
    EXPECT_EQ(Take(trelk_stats()), "<NULL>");
    const std::vector<Line> want =
        c.logged ? std::vector<Line>{{2, "start failed: " + c.reason}} : std::vector<Line>{};
    EXPECT_EQ(Lines(), want) << c.reason;
  }
}

// A queue of a new tun device named `name`, made with several queues or with one; -1 when tun
// devices cannot be made here. The device stays down and goes with its last queue.
int TunQueue(const std::string& name, bool multiQueue) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  // The request is zeroed and at most 15 characters are copied, so the name stays terminated. The
  // longest name used fits: 6 letters, a process id of up to 7 digits and a "b" make 14.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The multi-queue flag must be the same for every queue of a device: the kernel refuses to
  // attach a second queue without it.
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (multiQueue ? IFF_MULTI_QUEUE : 0));
  // Creates the device, or adds a queue when a multi-queue device of that name exists. Calling
  // this function again with the same name is thus how a test gets several queues. It fails
  // without the right to administer the network.
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(CInterfaceTest, QueuesThatAreNotOfOneMultiQueueTunAreRefusedAndClosed) {
  // The process id in the names keeps test processes that run at the same time off each other's
  // devices.
  const std::string a = "trelkq" + std::to_string(getpid()), b = a + "b";
  struct Case {
    std::string name;
    // A function rather than a ready list, so that descriptors are made only when their case runs.
    // Several cases use the same device name with different flags and would collide if all were
    // opened at once.
    std::function<std::vector<int>()> make;  // the descriptors given
    // Takes the descriptors because some reasons name their numbers, which are known only once
    // they are open.
    std::function<std::string(const std::vector<int>&)> reason;
    bool tun;  // needs tun devices
  };
  const auto fixed = [](std::string text) { return [text](const std::vector<int>&) { return text; }; };
  const Case cases[] = {
      {"none", [] { return std::vector<int>{}; }, fixed("no tun queue was given"), false},
      {"too many",
       [] {
         std::vector<int> fds;
         // One more than the limit of 64.
         for (int i = 0; i < 65; ++i) fds.push_back(NewDescriptor());
         return fds;
       },
       fixed("65 tun queues were given, but the engine runs at most 64"), false},
      {"one number twice",
       [] {
         const int fd = NewDescriptor();
         // The repeated number is not next to its twin, so comparing neighbours alone would miss
         // it.
         return std::vector<int>{fd, NewDescriptor(), fd};
       },
       fixed("a tun queue's descriptor was given twice"), false},
      {"no tun",
       [] {
         // An eventfd does not know the tun ioctl and answers ENOTTY, whose text ends the reason.
         // Both are wrong, and the first is the one named.
         return std::vector<int>{NewDescriptor(), NewDescriptor()};
       },
       [](const std::vector<int>& fds) {
         return "descriptor " + std::to_string(fds[0]) +
                " is not a tun queue: Inappropriate ioctl for device";
       },
       false},
      {"one queue each",
       [&] {
         // These are also two different devices, so the expected reason shows that the missing
         // multi-queue flag is reported before the mismatch.
         return std::vector<int>{TunQueue(a, false), TunQueue(b, false)};
       },
       fixed("the tun device " + a + " was not made with several queues"), true},
      {"two devices",
       [&] {
         return std::vector<int>{TunQueue(a, true), TunQueue(b, true)};
       },
       fixed("the queues belong to more than one tun device: " + a + " and " + b), true},
      {"one queue twice",
       [&] {
         const int fd = TunQueue(a, true);
         // dup gives a new number for the same open queue, so comparing numbers cannot find this
         // repeat, unlike the case above. The queue between the two is a genuine second one.
         return std::vector<int>{fd, TunQueue(a, true), fd < 0 ? -1 : dup(fd)};
       },
       [&](const std::vector<int>& fds) {
         return "descriptors " + std::to_string(fds[0]) + " and " + std::to_string(fds[2]) +
                " are the same queue of " + a;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> fds = c.make();
    if (c.tun && std::find(fds.begin(), fds.end(), -1) != fds.end()) {
      // Some of the queues may have opened; left open, they would keep their device alive into the
      // next case. Closing -1 merely fails.
      for (const int fd : fds) close(fd);
      continue;  // no tun devices here
    }
    const std::string reason = c.reason(fds);
    // The configuration is valid, so only the queues can cause the refusal. The empty case passes
    // NULL with a count of 0.
    EXPECT_EQ(
        Take(trelk_start_queues(kValid, fds.empty() ? nullptr : fds.data(), static_cast<int>(fds.size()))),
        reason);
    for (const int fd : fds) EXPECT_TRUE(IsClosed(fd)) << fd;
    EXPECT_EQ(Take(trelk_stats()), "<NULL>");
  }
}

TEST_F(CInterfaceTest, EveryQueueOfATunRunsAShardAndTheStopClosesThemAll) {
  const std::string name = "trelkq" + std::to_string(getpid());
  std::vector<int> fds;
  // The first call creates the device and the next two add queues to it.
  for (int i = 0; i < 3; ++i) fds.push_back(TunQueue(name, true));
  if (std::find(fds.begin(), fds.end(), -1) != fds.end()) {
    for (const int fd : fds) close(fd);
    GTEST_SKIP() << "no tun devices here";
  }
  ASSERT_EQ(Take(trelk_start_queues(kValid, fds.data(), 3)), "<NULL>");
  std::set<std::string> keys = kStatsKeys;
  // Three queues make three shards, numbered from 0; shard0_flows is already in the set.
  keys.insert({"shard1_flows", "shard2_flows"});
  EXPECT_EQ(StatsKeys(Take(trelk_stats())), keys);
  // The count is 0 on purpose: a refused start closes the queues it was given, so a count of 3
  // would close those of the running engine. The answer also shows that a running engine is
  // reported before the missing queues.
  EXPECT_EQ(Take(trelk_start_queues(kValid, fds.data(), 0)), "core is already running");
  for (const int fd : fds) EXPECT_FALSE(IsClosed(fd));
  trelk_stop();
  for (const int fd : fds) EXPECT_TRUE(IsClosed(fd));
}

TEST_F(CInterfaceTest, PasswordOfABrokenConfigurationReachesNoTextOrLine) {
  const int fd = NewDescriptor();
  const std::string reason =
      Take(trelk_start(R"({"proxy":{"kind":"socks5","port":1080,"password":"hunter2}})", fd));
  EXPECT_EQ(reason.find("hunter2"), std::string::npos) << reason;
  EXPECT_TRUE(IsClosed(fd));
  for (const Line& line : Lines()) EXPECT_EQ(line.text.find("hunter2"), std::string::npos);
}

TEST_F(CInterfaceTest, SecondStartIsRefusedAndLeavesTheRunningEngine) {
  const int first = NewDescriptor();
  ASSERT_EQ(Take(trelk_start(kValid, first)), "<NULL>");
  EXPECT_EQ(Lines(), StartLines());
  const int second = NewDescriptor();
  // The refused start still owns its descriptor and closes it, while the running engine's stays
  // open.
  EXPECT_EQ(Take(trelk_start(kValid, second)), "core is already running");
  EXPECT_TRUE(IsClosed(second));
  EXPECT_FALSE(IsClosed(first));
  EXPECT_EQ(StatsKeys(Take(trelk_stats())), kStatsKeys);
  EXPECT_EQ(Lines(), StartLines()) << "the refused start logs nothing";
  lines.clear();
  trelk_stop();
  EXPECT_TRUE(IsClosed(first));
  EXPECT_EQ(Lines(), (std::vector<Line>{{1, "stack stopped"}}));
  EXPECT_EQ(Take(trelk_stats()), "<NULL>");
}

// The engine borrows descriptors while it starts; a caller that closes one of its own right after
// must find it closed, not reused by the engine.
TEST_F(CInterfaceTest, ADescriptorClosedAfterTheStartStaysClosed) {
  const std::string config =
      R"({"proxy":{"kind":"socks5","host":"","port":1080},"proxy_dial_hosts":["127.0.0.1"],"max_conns":4096})";
  ASSERT_EQ(Take(trelk_start(config.c_str(), NewDescriptor())), "<NULL>");
  // The kernel hands out the lowest free number, so one closed here is the next that an engine
  // thread would get if it still opened descriptors after the start. Repeating this for 50 ms
  // gives such a late open time to show up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = NewDescriptor();
    ::close(fd);
    ASSERT_TRUE(IsClosed(fd)) << fd;
  }
  trelk_stop();
}

TEST_F(CInterfaceTest, StartUpLinesFollowTheConfiguration) {
  struct Case {
    std::string config;
    std::vector<Line> want;
  };
  // The first case sets nearly everything and uses an http upstream, which adds the line about
  // UDP; the user name is shown but the password is not. Its 255 names fill the /24, so there is
  // one segment and generation 5 still lands in segment 0. In the second case 1000 names give 65
  // segments, and generation 300 wraps around to segment 40, as 300 - 4 * 65 = 40.
  const Case cases[] = {
      {R"({"proxy":{"kind":"http","port":8080,"username":"user1","password":"hunter2"},)"
       R"("proxy_dial_hosts":["127.0.0.1"],"mtu":9000,"tcp_sndbuf":65536,"tcp_rcvbuf":131072,"max_conns":7,)"
       R"("ipv6":"off","fake_ipv4":"10.9.0.0/24","fake_pool_size":255,"fake_generation":5,)"
       R"("dns_listen":["198.18.0.53","fd00::53"]})",
       {{1,
         "stack is up: mtu=9000 upstream=http://user1@127.0.0.1:8080 buffers=65536/131072 max_conns=7 "
         "ipv6=off"},
        {1,
         "fake-IP: 10.9.0.0/24 and fd12:3456:789b::/96, capacity 255 names, segment 0 of 1; names are handed "
         "to "
         "the proxy as they are"},
        {1,
         "fake-IP: the pool fills its prefix, so every run hands out the same addresses and one remembered "
         "from "
         "the last run may lead to another name"},
        {1, "dns: answering on [198.18.0.53 fd00::53], forwarding everything else to " +
                dns::DefaultResolver().String() + " through the proxy"},
        {1, "the upstream does not carry UDP: we serve DNS ourselves, other UDP is dropped"}}},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"fake_pool_size":1000,)"
       R"("fake_generation":300})",
       {{1,
         "stack is up: mtu=1500 upstream=socks5://127.0.0.1:1080 buffers=32768/32768 max_conns=200 ipv6=on"},
        {1,
         "fake-IP: 198.19.0.0/16 and fd12:3456:789b::/96, capacity 1000 names, segment 40 of 65; names are "
         "handed "
         "to the proxy as they are"},
        {1, "dns: answering on [], forwarding everything else to " + dns::DefaultResolver().String() +
                " through the proxy"}}},
  };
  for (const Case& c : cases) {
    lines.clear();
    ASSERT_EQ(Take(trelk_start(c.config.c_str(), NewDescriptor())), "<NULL>") << c.config;
    EXPECT_EQ(Lines(), c.want);
    for (const Line& line : Lines()) EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
    trelk_stop();
  }
}

TEST_F(CInterfaceTest, TracingUDPStartsTheRoundTripProbeThroughTheProxy) {
  // A port that is bound but not listening: the proxy's address refuses at once.
  asio::io_context io;
  // Port 0 lets the system choose a free port. Keeping the socket bound for the whole test stops
  // any other process from listening there.
  asio::ip::tcp::socket bound(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string config = R"({"proxy":{"kind":"socks5","port":)" +
                             std::to_string(bound.local_endpoint().port()) +
                             R"(},"proxy_dial_hosts":["127.0.0.1"],"trace_udp":true})";
  ASSERT_EQ(Take(trelk_start(config.c_str(), NewDescriptor())), "<NULL>");
  // Only the start of the line is compared; the cause that follows is left open.
  const std::string failed = "udp round trip: could not open an association: ";
  const auto probed = [&] {
    for (const Line& line : Lines()) {
      if (line.level == 1 && line.text.starts_with(failed)) return true;
    }
    return false;
  };
  // The probe runs on its own after the start has returned, so the test polls, for about 10
  // seconds at most.
  for (int i = 0; i < 1000 && !probed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(probed());
  trelk_stop();
}

TEST_F(CInterfaceTest, AStackThatCannotBeSetUpFailsTheStart) {
  const int fd = NewDescriptor();
  const std::string config =
      R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"tcp_sndbuf":1024})";
  const std::string reason = "could not create the stack: set TCP send buffer: invalid argument";
  EXPECT_EQ(Take(trelk_start(config.c_str(), fd)), reason);
  EXPECT_TRUE(IsClosed(fd));
  EXPECT_EQ(Lines(), (std::vector<Line>{{2, "start failed: " + reason}}));
  EXPECT_EQ(Take(trelk_stats()), "<NULL>");
}

TEST_F(CInterfaceTest, StopWithoutEngineDoesNothing) {
  trelk_stop();
  // trelk_stop returns before its log call when there is no engine.
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Take(trelk_stats()), "<NULL>");
}

TEST_F(CInterfaceTest, StartStopStartBuildsAFreshEngine) {
  std::vector<Line> want;
  // -1 means that no round has been read yet, so the first one has nothing to compare with.
  std::int64_t collections = -1;
  for (int round = 0; round < 3; ++round) {
    const int fd = NewDescriptor();
    ASSERT_EQ(Take(trelk_start(kValid, fd)), "<NULL>") << round;
    const std::string text = Take(trelk_stats());
    EXPECT_EQ(StatsKeys(text), kStatsKeys);
    // Compact, with the keys in byte order.
    const nlohmann::json stats = nlohmann::json::parse(text);
    // Dumping the parsed object gives compact text with sorted keys, so equality proves both of
    // the original.
    EXPECT_EQ(text, stats.dump());
    for (const auto& [key, value] : stats.items()) {
      if (!IsRuntimeKey(key)) {
        EXPECT_EQ(value, 0) << key << " right after a start";
      }
    }
    EXPECT_GE(stats["core_tasks"].get<std::int64_t>(), 2) << "the link's two loops at least";
    if (collections >= 0) {
      // The count runs on across engines because it belongs to the process. Each cycle must add
      // exactly one, and trelk_stop calls reclaimMemory once.
      EXPECT_EQ(stats["core_collections"].get<std::int64_t>(), collections + 1);
    }
    collections = stats["core_collections"].get<std::int64_t>();
    trelk_stop();
    EXPECT_TRUE(IsClosed(fd));
    for (const Line& line : StartLines()) want.push_back(line);
    want.push_back({1, "stack stopped"});
  }
  // Compared once for all rounds, which also fixes the order and shows that no round logs anything
  // extra.
  EXPECT_EQ(Lines(), want);
}

TEST_F(CInterfaceTest, MemorySettingsStayAfterAFailedStart) {
  const int fd = NewDescriptor();
  // The start fails on the missing proxy port, yet its memory settings are already in force and
  // are not rolled back.
  EXPECT_EQ(Take(trelk_start(R"({"gomemlimit":1234,"gc_percent":7})", fd)),
            "the proxy port is out of range: 0");
  EXPECT_EQ(memorySettings().softLimit, 1234);
  EXPECT_EQ(memorySettings().gcPercent, 7);
  EXPECT_EQ(Take(trelk_start("{}", NewDescriptor())), "the proxy port is out of range: 0");
  // 32 MiB, that is 32 * 1024 * 1024. This start fails as well but puts the defaults in place, so
  // the earlier values do not linger.
  EXPECT_EQ(memorySettings().softLimit, 33554432);  // the default of the later start
  EXPECT_EQ(memorySettings().gcPercent, 20);
}

TEST_F(CInterfaceTest, StatsDuringStopAndStartCycles) {
  std::atomic<bool> done = false;
  std::atomic<int> seen = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        char* stats = trelk_stats();
        // NULL is a proper answer between two engines. When there is one, trelk_stats holds its
        // own reference taken under the lock, so a stop in the meantime cannot free the engine
        // during the read; the keys must then be complete.
        if (stats != nullptr) {
          EXPECT_EQ(StatsKeys(stats), kStatsKeys);
          ++seen;
        }
        trelk_free(stats);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    const int fd = NewDescriptor();
    ASSERT_EQ(Take(trelk_start(kValid, fd)), "<NULL>");
    // Gives the readers a chance to run while the engine is up, so that some reads overlap the
    // stop.
    std::this_thread::yield();
    trelk_stop();
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(Take(trelk_stats()), "<NULL>");
}

TEST_F(CInterfaceTest, SinkMinimumLevels) {
  struct Case {
    int minLevel;
    std::vector<Line> want;
  };
  std::vector<Line> info = StartLines();
  info.push_back({1, "stack stopped"});
  info.push_back({2, "start failed: the proxy port is out of range: 0"});
  // A line passes when its level is at least the minimum. Information is 1 and errors are 2, so -5
  // and 1 let everything through, 2 leaves the failed start alone and 3 leaves nothing.
  const Case cases[] = {
      {-5, info},
      {1, info},
      {2, {{2, "start failed: the proxy port is out of range: 0"}}},
      {3, {}},
  };
  for (const Case& c : cases) {
    // Replaces the sink of the previous case without a reset in between.
    trelk_set_log_sink(&Collect, c.minLevel);
    lines.clear();
    ASSERT_EQ(Take(trelk_start(kValid, NewDescriptor())), "<NULL>");
    trelk_stop();
    EXPECT_EQ(Take(trelk_start("{}", NewDescriptor())), "the proxy port is out of range: 0");
    EXPECT_EQ(Lines(), c.want) << c.minLevel;
  }
  trelk_set_log_sink(nullptr, 0);  // back to standard error: the sink hears nothing more
  lines.clear();
  EXPECT_EQ(Take(trelk_start("{}", NewDescriptor())), "the proxy port is out of range: 0");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CInterfaceTest, CheckReplies) {
  struct Case {
    const char* request;
    std::string reply;
  };
  // NULL is a missing request, unlike the empty object, which decodes and fails on port 0. In
  // {"proxy":{},"x":1} the unknown key ends at byte 15. The delimiter j is needed because that
  // reply contains a parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {nullptr, R"({"error":"invalid_config","errorDetail":"config is required"})"},
      {R"({"proxy":{},"x":1})",
       R"j({"error":"invalid_config","errorDetail":"invalid configuration at byte 15: an unknown key in the )j"
       R"j(top-level object (expected \"proxy\", \"proxy_dial_hosts\" or \"timeout\")"})j"},
      {R"({} [])", R"({"error":"invalid_config","errorDetail":"unexpected data after the JSON value"})"},
      {R"({"timeout":5})", R"({"error":"invalid_proxy","errorDetail":"the proxy port is out of range: 0"})"},
      {R"({"proxy":{"kind":"https","port":443},"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"error":"invalid_proxy","errorDetail":"https: the proxy host is required to verify its certificate"})"},
      {R"({"proxy":{"kind":"gopher","port":70},"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"error":"invalid_proxy","errorDetail":"unknown proxy type: \"gopher\""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Take(trelk_check(c.request)), c.reply) << (c.request ? c.request : "NULL");
  }
}

TEST_F(CInterfaceTest, ChecksThroughADeadProxyFailFromManyThreadsAtOnce) {
  // A bound port that nobody listens on: no service is reached, each is tried and fails.
  asio::io_context io;
  asio::ip::tcp::socket dead(io);
  dead.open(asio::ip::tcp::v4());
  // Bound without listening, so connections are refused at once, and the port stays reserved while
  // the checks run.
  dead.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(dead.local_endpoint().port());
  // The services are tried in turn and the reply carries the failure of the last, so the expected
  // text names its URL.
  const std::string lastURL = ipcheck::DefaultServices().back().URL;
  struct Case {
    std::string request;
    std::string reply;
  };
  // The two requests differ in proxy kind, which shows as the prefix of the error. The first also
  // gives a negative timeout, which must not change the outcome.
  const std::vector<Case> cases = {
      {R"({"proxy":{"kind":"socks5","port":)" + port + R"(},"proxy_dial_hosts":["127.0.0.1"],"timeout":-1})",
       R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET )" + lastURL +
           R"(: socks5: could not connect to the proxy: dial tcp 127.0.0.1:)" + port +
           R"(: Connection refused"})"},
      {R"({"proxy":{"kind":"http","port":)" + port + R"(},"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET )" + lastURL +
           R"(: http: could not connect to the proxy: dial tcp 127.0.0.1:)" + port +
           R"(: Connection refused"})"},
  };
  // Sized beforehand so that each thread writes only its own element and the vector never moves.
  std::vector<std::string> replies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value because the loop variable changes while threads run. Even
    // ones check through socks5 and odd ones through http, so both kinds run side by side.
    threads.emplace_back([&, i] { replies[i] = Take(trelk_check(cases[i % cases.size()].request.c_str())); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], cases[i % cases.size()].reply);
}

TEST_F(CInterfaceTest, CheckNeedsNoEngineAndLeavesOneAlone) {
  const int fd = NewDescriptor();
  ASSERT_EQ(Take(trelk_start(kValid, fd)), "<NULL>");
  // A check works apart from the current engine: even a refused one must leave the engine's
  // descriptor open and its statistics readable.
  EXPECT_EQ(Take(trelk_check(nullptr)), R"({"error":"invalid_config","errorDetail":"config is required"})");
  EXPECT_FALSE(IsClosed(fd));
  EXPECT_EQ(StatsKeys(Take(trelk_stats())), kStatsKeys);
}

}  // namespace
}  // namespace trelk
