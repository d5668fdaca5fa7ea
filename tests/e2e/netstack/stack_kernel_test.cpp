// The whole stack against the Linux kernel's own TCP/IP stack through a real tun device: a
// client namespace whose default routes lead into the tun connects to arbitrary addresses and
// ports, and the stack's test services (see stack_over_tun.h) answer. Needs root and
// /dev/net/tun; skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netstack/testing/stack_over_tun.h"
#include "netstack/testing/tun_namespace.h"

namespace netstack::testing {
namespace {

// A connected socket of the namespace to `address` and `port`, or -1 with errno set.
int Connect(const TunNamespace& ns, const std::string& address, uint16_t port, int type = SOCK_STREAM) {
  sockaddr_storage sa{};
  socklen_t len;
  int family;
  if (address.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    len = sizeof *in;
    family = AF_INET;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
    family = AF_INET6;
  }
  const int fd = ns.Socket(family, type);
  if (fd < 0) return -1;
  // A stuck transfer fails the test instead of hanging it.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The engine runs a stack per queue of a multi-queue tun, each on its own thread and writing only
// to the queue it reads from; so do these tests. The kernel keeps each flow on one queue.
constexpr int kShards = 4;

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TunNamespace::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<TunNamespace>("nse2e");
    const std::string failed = ns_->Create(1500, kShards);
    ASSERT_EQ(failed, "");
  }

  // A stack on every queue, each with faults of its own seed.
  void Start(const StackOverTunOptions& options = {}) {
    for (std::size_t i = 0; i < ns_->Queues().size(); ++i) {
      StackOverTunOptions own = options;
      for (std::optional<FaultConfig>* faults : {&own.inbound_faults, &own.outbound_faults}) {
        if (*faults) (*faults)->seed += 100 * i;
      }
      shards_.push_back(std::make_unique<StackOverTun>(ns_->Queues()[i], own));
    }
  }

  // Connections the stacks hold, not counting those in TIME-WAIT.
  size_t TcpEndpoints() {
    size_t endpoints = 0;
    for (const auto& shard : shards_) endpoints += shard->TcpEndpoints();
    return endpoints;
  }
  // Waits (bounded) for the stacks to have released every connection but those in TIME-WAIT.
  size_t EndpointsLeft() {
    for (int i = 0; i < 3000; ++i) {
      if (TcpEndpoints() == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TcpEndpoints();
  }
  // A counter over every stack.
  int64_t Sum(Counter StackCounters::*counter) const {
    int64_t sum = 0;
    for (const auto& shard : shards_) sum += (shard->Counters().*counter).Load();
    return sum;
  }
  // What the fault injectors did on every stack, inbound and outbound.
  std::pair<FaultInjector::Counts, FaultInjector::Counts> Faults() {
    std::pair<FaultInjector::Counts, FaultInjector::Counts> sum;
    for (const auto& shard : shards_) {
      const auto [in, out] = shard->Faults();
      for (auto [to, from] : {std::pair{&sum.first, &in}, std::pair{&sum.second, &out}}) {
        to->dropped += from->dropped;
        to->corrupted += from->corrupted;
        to->duplicated += from->duplicated;
        to->reordered += from->reordered;
      }
    }
    return sum;
  }

  void TearDown() override {
    shards_.clear();
    ns_.reset();
  }

  std::unique_ptr<TunNamespace> ns_;
  std::vector<std::unique_ptr<StackOverTun>> shards_;
};

enum class Way { kUpload, kDownload, kEcho };

struct TransferCase {
  const char* name;
  const char* address;
  Way way;
  bool faults;
};

class Transfer : public Kernel, public ::testing::WithParamInterface<TransferCase> {};

// Losing, corrupting, duplicating and reordering about one packet in fifty each way.
const FaultConfig kFaults{.drop = 0.01, .corrupt = 0.005, .duplicate = 0.01, .reorder = 0.02, .seed = 42};

TEST_P(Transfer, ArrivesIntact) {
  const TransferCase& c = GetParam();
  StackOverTunOptions options;
  if (c.faults) {
    options.inbound_faults = kFaults;
    options.outbound_faults = kFaults;
    options.outbound_faults->seed = 43;
  }
  Start(options);
  const uint64_t size = 100u << 20;
  const uint16_t port = c.way == Way::kUpload ? kDiscardPort : c.way == Way::kDownload ? kSourcePort : 8080;
  const int fd = Connect(*ns_, c.address, port);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string error = c.way == Way::kUpload     ? Upload(fd, size, 7)
                            : c.way == Way::kDownload ? Download(fd, size, 7)
                                                      : Echo(fd, size, 7);
  close(fd);
  EXPECT_EQ(error, "");
  EXPECT_EQ(EndpointsLeft(), 0u);
  if (c.faults) {
    // Each kind of fault happened on both ways.
    const auto [in, out] = Faults();
    for (const FaultInjector::Counts& f : {in, out}) {
      EXPECT_GT(f.dropped, 0u);
      EXPECT_GT(f.corrupted, 0u);
      EXPECT_GT(f.duplicated, 0u);
      EXPECT_GT(f.reordered, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Transfer,
    ::testing::Values(TransferCase{"UploadV4", "198.51.100.10", Way::kUpload, false},
                      TransferCase{"DownloadV4", "198.51.100.10", Way::kDownload, false},
                      TransferCase{"EchoV4", "203.0.113.99", Way::kEcho, false},
                      TransferCase{"UploadV6", "2001:db8::10", Way::kUpload, false},
                      TransferCase{"DownloadV6", "2001:db8::10", Way::kDownload, false},
                      TransferCase{"EchoV6", "2001:db8:1::99", Way::kEcho, false},
                      TransferCase{"UploadV4Faults", "198.51.100.10", Way::kUpload, true},
                      TransferCase{"DownloadV4Faults", "198.51.100.10", Way::kDownload, true},
                      TransferCase{"UploadV6Faults", "2001:db8::10", Way::kUpload, true},
                      TransferCase{"DownloadV6Faults", "2001:db8::10", Way::kDownload, true}),
    [](const auto& info) { return info.param.name; });

// Hundreds of connections at once under loss, corruption, duplication and reordering, half of
// them uploading and half downloading, spread over every stack, every byte checked: the connections' timers,
// the queue's back-pressure and the retransmissions of many flows at the same time. Buffers as the tunnel
// programs give them.
TEST_F(Kernel, HundredsOfConcurrentFlowsUnderFaultsArriveIntact) {
  constexpr int kFlows = 300;
  constexpr uint64_t kSize = 128 << 10;
  StackOverTunOptions options;
  options.tcp_buffer = 128 << 10;
  options.inbound_faults = kFaults;
  options.outbound_faults = kFaults;
  options.outbound_faults->seed = 44;
  Start(options);
  std::vector<std::string> errors(kFlows);
  std::barrier open(kFlows);
  std::vector<std::thread> clients;
  for (int i = 0; i < kFlows; ++i) {
    clients.emplace_back([&, i] {
      const std::string address = "198.51." + std::to_string(100 + i % 4) + "." + std::to_string(1 + i % 250);
      const int fd = Connect(*ns_, address, i % 2 == 0 ? kDiscardPort : kSourcePort);
      if (fd < 0) errors[i] = "connect: " + std::string(strerror(errno));
      // Every flow is open before any moves its bytes, so that all of them run together.
      open.arrive_and_wait();
      if (fd < 0) return;
      errors[i] = i % 2 == 0 ? Upload(fd, kSize, i) : Download(fd, kSize, i);
      close(fd);
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < kFlows; ++i) EXPECT_EQ(errors[i], "") << "flow " << i;
  EXPECT_EQ(Sum(&StackCounters::tcp_accepted), kFlows);
  // The kernel spread the flows over every queue, and kept each on its own.
  for (std::size_t i = 0; i < shards_.size(); ++i)
    EXPECT_GT(shards_[i]->Counters().tcp_accepted.Load(), 0) << i;
  EXPECT_EQ(EndpointsLeft(), 0u);
  EXPECT_EQ(Sum(&StackCounters::tcp_unknown_segments), 0);
  const auto [in, out] = Faults();
  for (const FaultInjector::Counts& f : {in, out}) {
    EXPECT_GT(f.dropped, 0u);
    EXPECT_GT(f.reordered, 0u);
  }
}

TEST_F(Kernel, ThousandConcurrentConnectionsAreReleased) {
  Start();
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    const std::string address = "198.51." + std::to_string(100 + i % 4) + "." + std::to_string(1 + i % 250);
    const int fd = Connect(*ns_, address, static_cast<uint16_t>(1000 + i));
    ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string msg = "connection " + std::to_string(i);
    ASSERT_EQ(send(fds[i], msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string msg = "connection " + std::to_string(i);
    std::string got(msg.size(), '\0');
    size_t n = 0;
    while (n < got.size()) {
      const ssize_t r = recv(fds[i], got.data() + n, got.size() - n, 0);
      ASSERT_GT(r, 0) << "connection " << i;
      n += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, msg);
  }
  EXPECT_EQ(TcpEndpoints(), 1000u);
  for (std::size_t i = 0; i < shards_.size(); ++i) EXPECT_GT(shards_[i]->TcpEndpoints(), 0u) << i;
  for (int fd : fds) close(fd);
  EXPECT_EQ(EndpointsLeft(), 0u);
  // No segment of a connection reached a stack other than the one that holds it.
  EXPECT_EQ(Sum(&StackCounters::tcp_unknown_segments), 0);
}

TEST_F(Kernel, RefusedConnectionIsResetAtOnce) {
  Start();
  for (const char* address : {"198.51.100.10", "2001:db8::10"}) {
    EXPECT_EQ(Connect(*ns_, address, kRefusedPort), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << address << ": " << strerror(errno);
  }
  EXPECT_EQ(Sum(&StackCounters::tcp_resets_sent), 2);
}

TEST_F(Kernel, PingsAreAnsweredFromTheAddressPingedButNotMulticast) {
  Start();
  const std::string v4 = ns_->Output("ping -n -c 1 -W 5 203.0.113.7");
  EXPECT_NE(v4.find("bytes from 203.0.113.7"), std::string::npos) << v4;
  const std::string v6 = ns_->Output("ping -n -6 -c 1 -W 5 2001:db8::7");
  EXPECT_NE(v6.find("bytes from 2001:db8::7"), std::string::npos) << v6;
  const std::string multicast = ns_->Output("ping -n -c 1 -W 1 224.0.0.1");
  EXPECT_EQ(multicast.find("bytes from"), std::string::npos) << multicast;
}

TEST_F(Kernel, UdpEchoesAndRefusalsArriveAsPortUnreachable) {
  Start();
  for (const char* address : {"198.51.100.53", "2001:db8::53"}) {
    const int fd = Connect(*ns_, address, kEchoUdpPort, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    const std::string msg = "datagram";
    ASSERT_EQ(send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), msg) << address;
    close(fd);

    const int refused = Connect(*ns_, address, 5353, SOCK_DGRAM);
    ASSERT_GE(refused, 0);
    ASSERT_EQ(send(refused, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(recv(refused, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << address;
    close(refused);
  }
}

}  // namespace
}  // namespace netstack::testing
