#include "tunnel/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flow/priority.h"
#include "flow/tcp_stream.h"
#include "netstack/testing/tun_namespace.h"

namespace trelk::tunnel {
namespace {

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A proxy client that reaches every target at one loopback port, remembering what it was asked.
class LoopbackUpstream final : public flow::Upstream {
 public:
  explicit LoopbackUpstream(std::uint16_t port) : port_(port) {}
  std::string Description() const override { return "loopback"; }
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context,
                                                                       flow::Target target) override {
    {
      std::lock_guard lock(mutex_);
      dialled_.push_back(target.String());
    }
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port_},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(flow::Error(ec));
    co_return std::make_unique<flow::TcpStream>(std::move(socket));
  }
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context) override {
    co_return std::unexpected(flow::Error(flow::ErrorKind::kRefusedUDP, "refused UDP"));
  }
  bool MayCarryUDP() const override { return false; }

  std::vector<std::string> Dialled() {
    std::lock_guard lock(mutex_);
    return dialled_;
  }

 private:
  std::uint16_t port_;
  std::mutex mutex_;
  std::vector<std::string> dialled_;
};

// Echoes every connection on a loopback port until its client closes.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([fd] {
          char buffer[4096];
          for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            if (write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
          }
          close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Config TestConfig(std::shared_ptr<flow::Upstream> upstream) {
  Config config;
  config.upstream = std::move(upstream);
  config.slots = slots::Limit(8);
  config.mtu = 1500;
  config.tcp_send_buffer = 212992;
  config.tcp_receive_buffer = 212992;
  return config;
}

TunFile File(int fd) { return TunFile{Descriptor(fd), "trelk-tun"}; }

// The nice value of each of this process's threads whose name starts with `prefix`.
std::vector<int> NiceOfThreads(const std::string& prefix) {
  std::vector<int> nice;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with(prefix)) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the name in parentheses; the nice value is the 19th field of the line.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    if (values.size() > 16) nice.push_back(std::stoi(values[16]));
  }
  return nice;
}

TEST(TunnelEngine, AStackThatCannotBeSetUpClosesTheTun) {
  struct Case {
    std::int64_t send, receive;
    std::string error;
  };
  const Case cases[] = {
      {1024, 212992, "could not create the stack: set TCP send buffer: invalid argument"},
      {212992, 4194305, "could not create the stack: set TCP receive buffer: invalid argument"},
      {-1, 212992, "could not create the stack: set TCP send buffer: invalid argument"},
  };
  for (const Case& c : cases) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    Config config = TestConfig(std::make_shared<LoopbackUpstream>(1));
    config.tcp_send_buffer = c.send;
    config.tcp_receive_buffer = c.receive;
    auto engine = Start(File(fd), std::move(config));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().Message(), c.error);
    EXPECT_TRUE(IsClosed(fd)) << c.error;
  }
}

TEST(TunnelEngine, ADescriptorThatIsNoFileFailsTheStart) {
  auto engine = Start(File(-1), TestConfig(std::make_shared<LoopbackUpstream>(1)));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().Message(),
            "could not create the stack: make the tun non-blocking: Bad file descriptor");
}

TEST(TunnelEngine, StopClosesTheTunAndTheFiguresStayReadable) {
  const int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto engine = Start(File(fd), TestConfig(std::make_shared<LoopbackUpstream>(1)));
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  const std::vector<std::set<std::string>> groups = {
      {"ipv6_refused", "fake_missed", "quic_refused", "udp_refused", "tcp_refused"},
      {"tcp_opened", "tcp_failed"},
      {"udp_opened", "udp_sent", "udp_recv", "udp_silent", "udp_oversized", "udp_dropped"},
      {"tun_writes", "tun_stalls", "tun_worst_ms", "tun_blocked_ms"},
      {"tx_dropped", "tx_packets", "rx_packets", "udp_rcvbuf_err", "udp_send_err", "tcp_unknown_segments"},
      {"shard0_flows"},
  };
  const auto check = [&] {
    const std::vector<StatsGroup> stats = (*engine)->Stats();
    ASSERT_EQ(stats.size(), groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      std::set<std::string> keys;
      for (const auto& [key, value] : stats[i]) {
        keys.insert(key);
        EXPECT_EQ(value, 0) << key;
      }
      EXPECT_EQ(keys, groups[i]);
    }
  };
  check();
  (*engine)->Stop();
  EXPECT_TRUE(IsClosed(fd));
  check();
  (*engine)->Stop();  // a second stop does nothing
}

TEST(TunnelEngine, EveryQueueGetsAShardAndEveryOneIsClosed) {
  std::vector<int> fds;
  std::vector<TunFile> queues;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(eventfd(0, EFD_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    queues.push_back(File(fds.back()));
  }
  auto engine = Start(std::move(queues), TestConfig(std::make_shared<LoopbackUpstream>(1)));
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ((*engine)->Shards(), 3u);
  const std::vector<StatsGroup> stats = (*engine)->Stats();
  ASSERT_EQ(stats.size(), 6u);
  EXPECT_EQ(stats[5], (StatsGroup{{"shard0_flows", 0}, {"shard1_flows", 0}, {"shard2_flows", 0}}));
  if (geteuid() == 0) {
    // Each shard's thread runs ahead of ordinary programs, as the kernel's network processing does.
    const std::vector<int> raised(3, flow::kEngineNice);
    for (int i = 0; i < 200 && NiceOfThreads("trelk-shard-") != raised; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(NiceOfThreads("trelk-shard-"), raised);
  }
  (*engine)->Stop();
  for (const int fd : fds) EXPECT_TRUE(IsClosed(fd)) << fd;
}

TEST(TunnelEngine, AQueueThatFailsClosesTheOthers) {
  const int first = eventfd(0, EFD_CLOEXEC), last = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(last, 0);
  std::vector<TunFile> queues;
  queues.push_back(File(first));
  queues.push_back(File(-1));
  queues.push_back(File(last));
  auto engine = Start(std::move(queues), TestConfig(std::make_shared<LoopbackUpstream>(1)));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().Message(),
            "could not create the stack: make the tun non-blocking: Bad file descriptor");
  EXPECT_TRUE(IsClosed(first));
  EXPECT_TRUE(IsClosed(last));
}

// A TCP connection from the namespace to `address`:`port` whose reads give up after 20 s; -1, with
// errno set by the call that failed, when it cannot be made.
int ConnectFrom(netstack::testing::TunNamespace& ns, const char* address, std::uint16_t port) {
  const int fd = ns.Socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Writes `text` and reads it back; true when it came back whole.
bool Echoes(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  std::string back(text.size(), '\0');
  std::size_t got = 0;
  for (ssize_t n; got < back.size() && (n = read(fd, back.data() + got, back.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  return back == text;
}

// A namespace whose default routes lead into a real tun that the engine holds.
class TunnelOverTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netstack::testing::TunNamespace::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<netstack::testing::TunNamespace>("trelkeng");
    ASSERT_EQ(ns_->Create(1500), "");
    ASSERT_NE(echo_.port(), 0);
  }

  // Connects from the namespace, sends `text` and reads it back; empty on success.
  std::string EchoThrough(const std::string& address, std::uint16_t port, const std::string& text) {
    const int fd = ConnectFrom(*ns_, address.c_str(), port);
    if (fd < 0) return std::string("connect: ") + strerror(errno);
    const bool echoed = Echoes(fd, text);
    close(fd);
    return echoed ? "" : "not echoed whole";
  }

  std::unique_ptr<netstack::testing::TunNamespace> ns_;
  EchoServer echo_;
};

TEST_F(TunnelOverTun, RelaysAgainAfterStopAndStart) {
  for (int round = 0; round < 2; ++round) {
    const int fd = dup(ns_->Tun());
    ASSERT_GE(fd, 0);
    auto upstream = std::make_shared<LoopbackUpstream>(echo_.port());
    auto engine = Start(File(fd), TestConfig(upstream));
    ASSERT_TRUE(engine) << engine.error().Message();
    EXPECT_EQ(EchoThrough("203.0.113.9", 7777, "hello " + std::to_string(round)), "") << round;
    EXPECT_EQ(upstream->Dialled(), std::vector<std::string>{"203.0.113.9:7777"});
    const std::vector<StatsGroup> stats = (*engine)->Stats();
    EXPECT_EQ(stats[1].at("tcp_opened"), 1) << "every start counts from zero";
    EXPECT_GT(stats[4].at("rx_packets"), 0);
    EXPECT_GT(stats[3].at("tun_writes"), 0);
    (*engine)->Stop();
    EXPECT_TRUE(IsClosed(fd));
  }
}

// The stack's rings and the relay's buffers of a live connection are charged to the engine's
// budget, within its limit when it has one, and all of it is back once the engine is gone.
TEST_F(TunnelOverTun, ConnectionsChargeTheBudgetAndGiveItBack) {
  struct Case {
    std::int64_t limit;
    std::int64_t want_least;  // charged at some point while data moves
  };
  const std::int64_t rings = 2 * (212992 - 4096);
  const std::int64_t relay = 2 * 16384;
  for (const Case& c : {Case{0, 2 * (rings + relay)}, Case{40000, 1}}) {
    SCOPED_TRACE(c.limit);
    auto budget = std::make_shared<membudget::Budget>(c.limit);
    const int tun = dup(ns_->Tun());
    ASSERT_GE(tun, 0);
    Config config = TestConfig(std::make_shared<LoopbackUpstream>(echo_.port()));
    config.budget = budget;
    auto engine = Start(File(tun), std::move(config));
    ASSERT_TRUE(engine) << engine.error().Message();
    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
      const int fd = ConnectFrom(*ns_, "203.0.113.10", 7000);
      ASSERT_GE(fd, 0) << strerror(errno);
      fds.push_back(fd);
    }
    // Both connections echo 300 KB each way at once.
    const std::string text(300000, 'e');
    std::vector<std::thread> writers;
    for (const int fd : fds) {
      writers.emplace_back([fd, &text] {
        for (std::size_t at = 0; at < text.size();) {
          const ssize_t n = write(fd, text.data() + at, text.size() - at);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      });
    }
    // Sampled while data moves: under a tight budget idle buffers go back at once.
    std::int64_t peak = 0;
    for (const int fd : fds) {
      std::string back(text.size(), '\0');
      std::size_t got = 0;
      for (ssize_t n; got < back.size() && (n = read(fd, back.data() + got, back.size() - got)) > 0;) {
        got += static_cast<std::size_t>(n);
        peak = std::max(peak, budget->Used());
        if (c.limit > 0) {
          EXPECT_LE(budget->Used(), c.limit);
        }
      }
      EXPECT_EQ(got, text.size());
      EXPECT_TRUE(back == text);
    }
    for (std::thread& w : writers) w.join();
    EXPECT_GE(peak, c.want_least);
    if (c.limit > 0) {
      EXPECT_LE(budget->Used(), c.limit);
    }
    for (const int fd : fds) close(fd);
    (*engine)->Stop();
    engine->reset();
    EXPECT_EQ(budget->Used(), 0);
  }
}

TEST(FlowPlacement, ANewFlowGoesToTheLeastBusyShardUnlessTheDeviceCouldNotFollow) {
  struct Case {
    std::vector<std::size_t> loads;
    std::size_t from;
    std::size_t recent;
    std::size_t want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 2, 1, 2},          // all idle: stays
      {{1, 0, 1, 1}, 0, 1, 1},          // one more than the least: moves
      {{1, 0, 0, 1}, 3, 1, 1},          // the first of the least busy
      {{2, 1, 2, 1}, 1, 1, 1},          // already among the least busy
      {{22, 20, 22, 23}, 0, 1, 0},      // within an eighth of the least: stays
      {{23, 20, 22, 23}, 0, 1, 1},      // past it: moves
      {{400, 100, 300, 224}, 0, 1, 0},  // 1024 open: the device may not follow
      {{400, 100, 300, 223}, 0, 1, 1},  // 1023 open
      {{5, 0, 0, 0}, 0, 2047, 1},       // the device remembers the recent flows
      {{5, 0, 0, 0}, 0, 2048, 0},       // past what it remembers
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlowPlacement::Choose(c.loads, c.from, c.recent), c.want)
        << ::testing::PrintToString(c.loads) << " from " << c.from << ", " << c.recent << " recent";
  }
}

// A namespace whose default routes lead into a multi-queue tun, a shard on every queue.
class TunnelOverQueues : public ::testing::Test {
 protected:
  static constexpr int kQueues = 4;

  void SetUp() override {
    if (auto why = netstack::testing::TunNamespace::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<netstack::testing::TunNamespace>("trelkengq");
    ASSERT_EQ(ns_->Create(1500, kQueues), "");
    ASSERT_NE(echo_.port(), 0);
  }

  flow::Result<std::unique_ptr<Engine>> StartOnEveryQueue(std::int64_t limit) {
    std::vector<TunFile> queues;
    for (const int queue : ns_->Queues()) queues.push_back(File(dup(queue)));
    Config config = TestConfig(std::make_shared<LoopbackUpstream>(echo_.port()));
    config.slots = slots::Limit(limit);
    return Start(std::move(queues), std::move(config));
  }

  // A connection from the namespace to 203.0.113.20:7000; -1 when it fails.
  int Connect() { return ConnectFrom(*ns_, "203.0.113.20", 7000); }

  static std::vector<std::int64_t> Carried(const Engine& engine) {
    std::vector<std::int64_t> flows;
    for (std::size_t i = 0; i < engine.Shards(); ++i)
      flows.push_back(engine.Stats().back().at("shard" + std::to_string(i) + "_flows"));
    return flows;
  }

  // Every shard's load and the moved flows are back at zero once every connection has gone.
  static bool Settled(const Engine& engine) {
    const FlowPlacement& placement = *engine.Placement();
    for (std::size_t i = 0; i < engine.Shards(); ++i)
      if (placement.Load(i) != 0) return false;
    return placement.Moved() == 0;
  }

  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
  }

  std::unique_ptr<netstack::testing::TunNamespace> ns_;
  EchoServer echo_;
};

// Connections fall on every shard in turn whichever queue the device hashes them to, and keep
// working after the device has forgotten which queue wrote their packets last (it then sends
// them to the hashed queue again, whose shard passes them on).
TEST_F(TunnelOverQueues, ConnectionsSpreadEvenlyAndStayReachableOnTheirShard) {
  auto engine = StartOnEveryQueue(64);
  ASSERT_TRUE(engine) << engine.error().Message();
  std::vector<int> fds;
  for (int i = 0; i < 2 * kQueues; ++i) {
    fds.push_back(Connect());
    ASSERT_GE(fds.back(), 0) << i;
    ASSERT_TRUE(Echoes(fds.back(), "first " + std::to_string(i))) << i;
  }
  EXPECT_EQ(Carried(**engine), std::vector<std::int64_t>(kQueues, 2));
  // The device forgets a flow 3 s after the last packet written for it.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(Echoes(fds[i], "again " + std::to_string(i))) << i;
  EXPECT_EQ((*engine)->Stats()[4].at("tcp_unknown_segments"), 0);
  for (const int fd : fds) close(fd);
  EXPECT_TRUE(Eventually([&] { return Settled(**engine); }));
  (*engine)->Stop();
}

// Refused requests give back what they were counted for, wherever they were handed.
TEST_F(TunnelOverQueues, RefusedConnectionsLeaveNoLoadBehind) {
  constexpr int kLimit = 3;
  auto engine = StartOnEveryQueue(kLimit);
  ASSERT_TRUE(engine) << engine.error().Message();
  std::vector<int> fds;
  int echoed = 0;
  for (int i = 0; i < 4 * kQueues; ++i) {
    const int fd = Connect();
    if (fd < 0) continue;
    fds.push_back(fd);
    echoed += Echoes(fd, "x") ? 1 : 0;
  }
  EXPECT_EQ(echoed, kLimit);
  for (const int fd : fds) close(fd);
  EXPECT_TRUE(Eventually([&] { return Settled(**engine); }));
  (*engine)->Stop();
}

}  // namespace
}  // namespace trelk::tunnel
