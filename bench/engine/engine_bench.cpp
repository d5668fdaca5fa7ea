// The engine end to end: the engine runs in a process of its own over a tun in a client namespace,
// danted and a bulk server in the far namespace. Each case is measured through the engine, through
// the kernel alone (the client speaks SOCKS5 to the same danted over the veth) and through the
// kernel's TCP with a user-space relay (redsocks behind an nftables redirect in the client
// namespace, when it is installed) in the same run, so the ratios hold on a busy machine. The
// engine's CPU time and resident memory (its peak during the case, and what it holds a few seconds
// after) come from its own process; the busiest danted process's share of a CPU shows when the
// proxy is what caps a case. One danted process moves up to 32 connections on one CPU, so by
// default 8 of them take the proxy's connections in turn. The cases: the bytes split over 1 to
// 1000 flows at once, each way, churn (many short connections, a few dozen at a time), and one
// download beside many idle connections (opened, used once, then held, as a browser holds its
// keep-alive connections), against the same download alone, through the engine and through the
// kernel alone.
// Needs root; run by hand:
//   engine_bench [--runs N] [--mib M] [--mtu 1500,9000] [--flows 1,8,50,200,1000] [--churn N]
//                [--direction down|up|both] [--wrapper COMMAND] [--txqueuelen N]
//                [--congestion NAME] [--danted N] [--logins 0|1] [--threads N] [--idle N]
// (the number of churn connections, 0 for none; a command the engine's process runs under, such
// as "valgrind --tool=callgrind" for a profile; the tun's queue length, by default the one the
// tunnel programs give it; the namespaces' TCP congestion control, by default the system's: its
// pacing costs much on some machines, both ways; the number of danted processes; whether danted
// checks a login on every connection, off by default: it checks it against the system's accounts
// at about 75 connections a second on a test machine, which is then all the churn measures; the
// engine's shards, one per tun queue, by default as the tunnel programs choose; the number of idle
// connections beside the one download, 0 for none). Beside each case
// come each shard's busy share of a CPU and the flows it carried, and the segments that reached a
// shard for a connection it did not know.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "trelk-tunnel/tun_setup.h"
#include "trelk-tunnel/tunnel_config.h"
#include "trelk.h"
#include "tunnel_fixture.h"

namespace {

using namespace trelk;
using Clock = std::chrono::steady_clock;

constexpr const char* kBulkAddress = "10.82.0.2";
constexpr std::uint16_t kBulkPort = 9100;
// The bulk server's second port, which clients reach only through the redirect to the relay.
constexpr std::uint16_t kRelayedPort = 9101;
constexpr std::uint16_t kRelayPort = 12345;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::ptrdiff_t kConnecting = 16;
constexpr const char* kPasswordVariable = "TRELK_ENGINE_BENCH_PASSWORD";

// ---- the engine's own process ----

// Brings the tunnel up where it runs (the client namespace) and holds the engine until SIGTERM.
// On SIGUSR1 it prints its statistics as one line, "stats: " and the JSON.
int RunEngine(std::uint32_t mtu, std::uint32_t queue, std::uint32_t threads, const std::string& proxyHost,
              std::uint16_t port, const std::string& user) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const char* password = std::getenv(kPasswordVariable);
  tunsetup::TunnelNetwork network;
  network.ipv6 = false;
  network.mtu = mtu;
  network.tx_queue_length = queue;
  network.queues = threads;
  auto setup = tunsetup::TunnelSetup::Create(network, {*tunsetup::IpAddress::Parse(proxyHost)});
  if (!setup) {
    std::fprintf(stderr, "tunnel: %s\n", setup.error().c_str());
    return 1;
  }
  const profiles::ProxyConfig proxy{profiles::ProxyKind::socks5, proxyHost, port, user,
                                    password != nullptr ? password : ""};
  if (auto started = tunnelconfig::StartEngine(proxy, network, *setup); !started) {
    std::fprintf(stderr, "engine: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("engine up\n");
  std::fflush(stdout);
  for (int signal = 0; sigwait(&stop, &signal) != 0 || signal == SIGUSR1;) {
    if (signal != SIGUSR1) continue;
    char* text = trelk_stats();
    std::printf("stats: %s\n", text != nullptr ? text : "{}");
    std::fflush(stdout);
    trelk_free(text);
    signal = 0;
  }
  // What the link's queue refused over the whole run, for the bench to report.
  if (char* text = trelk_stats(); text != nullptr) {
    const e2e::Json stats = e2e::Json::parse(text, nullptr, false);
    trelk_free(text);
    if (stats.is_object())
      std::printf("queue: %lld of %lld packets dropped\n", stats.value("tx_dropped", 0LL),
                  stats.value("tx_packets", 0LL) + stats.value("tx_dropped", 0LL));
  }
  trelk_stop();
  setup->Remove();
  return 0;
}

// CPU seconds (user and system) in a /proc stat file of a process or a thread.
double StatCpuSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process, every thread.
double CpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each of the engine's shard threads ("trelk-shard-N"), by shard.
std::vector<double> ShardCpuSeconds(pid_t pid) {
  std::vector<double> seconds;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("trelk-shard-")) continue;
    const std::size_t shard = std::stoul(name.substr(12));
    if (seconds.size() <= shard) seconds.resize(shard + 1);
    seconds[shard] = StatCpuSeconds(entry.path() / "stat");
  }
  return seconds;
}

// What the engine's shards did between two samples: each one's CPU seconds and flows, and the
// segments that reached a shard for a connection it did not know.
struct ShardSample {
  std::vector<double> cpu;
  std::vector<std::int64_t> flows;
  std::int64_t unknown = 0;
};

// The engine's shards now: their threads' CPU time, and the statistics the engine prints on
// SIGUSR1 into its log.
ShardSample SampleShards(pid_t pid, const std::string& log) {
  const auto printed = [&] {
    const std::string text = e2e::ReadFile(log);
    std::size_t count = 0;
    for (std::size_t at = text.find("stats: "); at != std::string::npos; at = text.find("stats: ", at + 1))
      ++count;
    return count;
  };
  const std::size_t before = printed();
  ShardSample sample{ShardCpuSeconds(pid), {}, 0};
  kill(pid, SIGUSR1);
  if (!e2e::Eventually([&] { return printed() > before; })) return sample;
  const std::string text = e2e::ReadFile(log);
  const std::size_t at = text.rfind("stats: ") + 7;
  const e2e::Json stats = e2e::Json::parse(text.substr(at, text.find('\n', at) - at), nullptr, false);
  sample.flows = e2e::ShardFlows(stats);
  if (stats.is_object()) sample.unknown = stats.value("tcp_unknown_segments", std::int64_t{0});
  return sample;
}

// Adds what the shards did from `before` to `after` to `sum`.
void AddShardWork(ShardSample& sum, const ShardSample& before, const ShardSample& after) {
  sum.cpu.resize(std::max(sum.cpu.size(), after.cpu.size()));
  sum.flows.resize(std::max(sum.flows.size(), after.flows.size()));
  for (std::size_t i = 0; i < after.cpu.size(); ++i)
    sum.cpu[i] += after.cpu[i] - (i < before.cpu.size() ? before.cpu[i] : 0);
  for (std::size_t i = 0; i < after.flows.size(); ++i)
    sum.flows[i] += after.flows[i] - (i < before.flows.size() ? before.flows[i] : 0);
  sum.unknown += after.unknown - before.unknown;
}

// One line: each shard's share of a CPU over `wall` seconds and the flows it carried per run.
void PrintShardWork(const ShardSample& sum, double wall, int runs) {
  std::printf("          shards' busy share:");
  for (const double cpu : sum.cpu) std::printf(" %.2f", wall > 0 ? cpu / wall : 0);
  std::printf("; flows per run:");
  for (const std::int64_t flows : sum.flows)
    std::printf(" %.1f", static_cast<double>(flows) / static_cast<double>(std::max(runs, 1)));
  std::printf("; segments for unknown connections: %lld\n", static_cast<long long>(sum.unknown));
}

// CPU seconds of every running process of `program` (by its command name), by process.
std::map<pid_t, double> ProgramCpuSeconds(const std::string& program) {
  std::map<pid_t, double> seconds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != program) continue;
    const pid_t pid = std::stoi(name);
    // One that ends between the two reads is left out, as if it had ended before (the file
    // stream throws when the process is gone by the time it reads).
    try {
      seconds[pid] = CpuSeconds(pid);
    } catch (const std::ios_base::failure&) {
    }
  }
  return seconds;
}

// The busiest process of `program` while bytes move: its CPU seconds are read at Start, every 100
// ms after, and at Stop, so that a process that ends meanwhile (danted ends idle children) keeps
// what it used. Started once the connections are up, it leaves out the proxy's handshakes, whose
// password checks against the system's account outweigh a short transfer.
class BusiestProcess {
 public:
  explicit BusiestProcess(std::string program) : program_(std::move(program)) {}
  ~BusiestProcess() { Join(); }
  BusiestProcess(const BusiestProcess&) = delete;
  BusiestProcess& operator=(const BusiestProcess&) = delete;

  void Start() {
    before_ = ProgramCpuSeconds(program_);
    after_ = before_;
    sampler_ = std::thread([this] {
      while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Read();
      }
    });
  }

  // The share of one CPU that the busiest of them used since Start, over `wall` seconds: danted
  // moves several connections on one process, which then caps them all.
  double Stop(double wall) {
    Join();
    Read();
    double busiest = 0;
    for (const auto& [pid, seconds] : after_) {
      const auto earlier = before_.find(pid);
      busiest = std::max(busiest, seconds - (earlier == before_.end() ? 0 : earlier->second));
    }
    return wall > 0 ? busiest / wall : 0;
  }

 private:
  void Read() {
    for (const auto& [pid, seconds] : ProgramCpuSeconds(program_)) after_[pid] = seconds;
  }
  void Join() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  const std::string program_;
  std::map<pid_t, double> before_, after_;
  std::atomic<bool> done_ = false;
  std::thread sampler_;
};

// The read and write calls of a process (every thread) on files, which for the engine are its
// tun's packets in and out: the sockets to the proxy go through send and receive calls, which
// this count leaves out. Each costs a system call however little it carries, so their number per
// MB is what grows when each flow's packets get smaller.
double FileCalls(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  double calls = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0) calls += std::stod(line.substr(6));
  return calls;
}

double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// ---- the bulk server beyond danted ----

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads and drops `bytes`; false when the connection ended first.
bool Drain(int fd, std::uint64_t bytes, std::vector<char>& buffer) {
  while (bytes > 0) {
    const ssize_t got = recv(fd, buffer.data(), std::min<std::uint64_t>(bytes, buffer.size()), 0);
    if (got <= 0) return false;
    bytes -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool Fill(int fd, std::uint64_t bytes, const std::vector<char>& buffer) {
  while (bytes > 0) {
    const std::size_t size = std::min<std::uint64_t>(bytes, buffer.size());
    if (!SendAll(fd, buffer.data(), size)) return false;
    bytes -= size;
  }
  return true;
}

// The server greets each connection with one byte, so the client knows the whole way is up; then
// the connection asks 'D' and a count (the server sends that many bytes) or 'U' and a count (the
// server reads them, then answers one byte), as often as it likes.
class BulkServer {
 public:
  BulkServer(const std::string& netns, std::uint16_t port) : wake_(eventfd(0, EFD_CLOEXEC)) {
    listener_ = e2e::ListenIn(netns, kBulkAddress, port, 4096).value_or(-1);
    if (listener_ >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~BulkServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (listener_ >= 0) close(listener_);
    close(wake_);
  }
  bool ok() const { return listener_ >= 0; }

 private:
  void Accept() {
    for (;;) {
      pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++active_;
      std::thread([this, fd] {
        Serve(fd);
        --active_;
      }).detach();
    }
  }

  static void Serve(int fd) {
    char request[9];
    std::vector<char> buffer(kChunk, 'b');
    bool going = SendAll(fd, "r", 1);
    while (going && ReadAll(fd, request, sizeof request)) {
      std::uint64_t bytes = 0;
      std::memcpy(&bytes, request + 1, sizeof bytes);
      if (request[0] == 'D') {
        going = Fill(fd, bytes, buffer);
      } else {
        going = Drain(fd, bytes, buffer) && SendAll(fd, "k", 1);
      }
    }
    close(fd);
  }

  int listener_ = -1;
  int wake_;
  std::thread acceptor_;
  std::atomic<int> active_ = 0;
};

// ---- the clients in the client namespace ----

// No user: danted takes clients without a login.
struct Login {
  std::string user, password;
};

// How a client reaches the bulk server: through danted with its SOCKS5 handshake (the kernel
// alone), or straight at a port of it (into the tun, or redirected to the relay).
struct Path {
  std::optional<Login> socks;
  std::uint16_t port = kBulkPort;
};

sockaddr_in Address(const char* text, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// A connection to the bulk server, once its greeting came: straight at it (into the tun, where the
// engine takes it and connects through danted, or to the relay) or, for the kernel alone, through
// danted with its SOCKS5 handshake. -1 on failure.
int ConnectBulk(const Path& path) {
  const std::optional<Login>& viaProxy = path.socks;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in to = viaProxy ? Address(e2e::TunnelNamespaces::kProxyAddress, e2e::FarProxy::kPort)
                                  : Address(kBulkAddress, path.port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  if (viaProxy) {
    const bool login = !viaProxy->user.empty();
    const std::string hello = login ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    const std::string auth = std::string(1, '\x01') + char(viaProxy->user.size()) + viaProxy->user +
                             char(viaProxy->password.size()) + viaProxy->password;
    const sockaddr_in bulk = Address(kBulkAddress, kBulkPort);
    std::string request("\x05\x01\x00\x01", 4);
    request.append(reinterpret_cast<const char*>(&bulk.sin_addr), 4);
    request.append(reinterpret_cast<const char*>(&bulk.sin_port), 2);
    char reply[10];
    const bool ok =
        SendAll(fd, hello.data(), hello.size()) && ReadAll(fd, reply, 2) && reply[1] == hello[2] &&
        (!login || (SendAll(fd, auth.data(), auth.size()) && ReadAll(fd, reply, 2) && reply[1] == 0)) &&
        SendAll(fd, request.data(), request.size()) && ReadAll(fd, reply, 10) && reply[1] == 0;
    if (!ok) {
      close(fd);
      return -1;
    }
  }
  char greeting;
  if (!ReadAll(fd, &greeting, 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Transfer(int fd, char direction, std::uint64_t bytes) {
  char request[9];
  request[0] = direction;
  std::memcpy(request + 1, &bytes, sizeof bytes);
  if (!SendAll(fd, request, sizeof request)) return false;
  std::vector<char> buffer(kChunk, 'a');
  if (direction == 'D') return Drain(fd, bytes, buffer);
  char ack;
  return Fill(fd, bytes, buffer) && ReadAll(fd, &ack, 1);
}

// `streams` connections at once, `total` bytes among them: the rate in MB/s, or 0 when a stream
// failed. Each stream connects on its own thread; the time runs from when all are up, so the
// proxy's handshakes, which the engine makes only after it has accepted a connection, count on
// neither way. At most kConnecting connect at a time: danted checks each login against the
// system's account, which takes it long enough that hundreds of handshakes at once outlast the
// engine's dial time-out on a busy machine.
double Bulk(const std::string& client, const Path& path, char direction, int streams, std::uint64_t total,
            BusiestProcess* proxy = nullptr) {
  std::atomic<bool> failed = false;
  Clock::time_point start, end;
  e2e::InNamespace(client, [&] {
    std::barrier connected(streams, [&]() noexcept {
      if (proxy != nullptr) proxy->Start();
      start = Clock::now();
    });
    std::counting_semaphore<> connecting(kConnecting);
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i)
      threads.emplace_back([&] {
        connecting.acquire();
        const int fd = ConnectBulk(path);
        connecting.release();
        if (fd < 0) failed = true;
        connected.arrive_and_wait();
        if (fd < 0) return;
        if (failed || !Transfer(fd, direction, total / static_cast<std::uint64_t>(streams))) failed = true;
        close(fd);
      });
    for (auto& t : threads) t.join();
    end = Clock::now();
  });
  if (failed) return 0;
  return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(end - start).count();
}

// `connections` short connections of `bytes` down each, `concurrent` at a time: connections per
// second, or 0 when one failed.
double Churn(const std::string& client, const Path& path, int connections, int concurrent,
             std::uint64_t bytes) {
  std::atomic<int> next = 0;
  std::atomic<bool> failed = false;
  Clock::time_point start, end;
  e2e::InNamespace(client, [&] {
    start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrent; ++i)
      threads.emplace_back([&] {
        while (!failed && next.fetch_add(1) < connections) {
          const int fd = ConnectBulk(path);
          if (fd < 0 || !Transfer(fd, 'D', bytes)) failed = true;
          if (fd >= 0) close(fd);
        }
      });
    for (auto& t : threads) t.join();
    end = Clock::now();
  });
  if (failed) return 0;
  return connections / std::chrono::duration<double>(end - start).count();
}

// What each idle connection moves before it is held, and how long they are all held before the
// download beside them starts.
constexpr std::uint64_t kIdleUseBytes = 16 * 1024;
constexpr std::chrono::seconds kIdleRest{2};

// One download of `total` bytes beside `idle` connections, each opened (kConnecting at a time),
// used once for kIdleUseBytes down and then held while the download runs, kIdleRest after the last
// was used: the download's rate in MB/s, or 0 when a connection failed. The time runs from the
// download's request. With `proxy_share`, the busiest danted's share of a CPU while the download
// ran lands there.
double BesideIdle(const std::string& client, const Path& path, int idle, std::uint64_t total,
                  double* proxy_share = nullptr) {
  std::atomic<bool> failed = false;
  Clock::time_point start, end;
  e2e::InNamespace(client, [&] {
    std::vector<int> held(static_cast<std::size_t>(idle), -1);
    std::atomic<int> next = 0;
    std::vector<std::thread> openers;
    for (std::ptrdiff_t t = 0; t < kConnecting; ++t)
      openers.emplace_back([&] {
        for (int i = next++; i < idle && !failed; i = next++) {
          const int fd = ConnectBulk(path);
          held[static_cast<std::size_t>(i)] = fd;
          if (fd < 0 || !Transfer(fd, 'D', kIdleUseBytes)) failed = true;
        }
      });
    for (auto& t : openers) t.join();
    if (!failed) {
      std::this_thread::sleep_for(kIdleRest);
      const int fd = ConnectBulk(path);
      BusiestProcess proxy("danted");
      if (proxy_share != nullptr) proxy.Start();
      start = Clock::now();
      if (fd < 0 || !Transfer(fd, 'D', total)) failed = true;
      end = Clock::now();
      if (proxy_share != nullptr)
        *proxy_share = proxy.Stop(std::chrono::duration<double>(end - start).count());
      if (fd >= 0) close(fd);
    }
    for (const int fd : held)
      if (fd >= 0) close(fd);
  });
  if (failed) return 0;
  return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(end - start).count();
}

// The kernel's TCP with a user-space relay: redsocks in the client namespace, and an nftables rule
// there that redirects connections to the bulk server's second port to it; it takes them on
// through danted. The namespace's end removes the rule.
class RedirectRelay {
 public:
  static constexpr const char* kProgram = "/usr/sbin/redsocks";
  static bool Installed() { return access(kProgram, X_OK) == 0; }

  // An empty text when it runs, otherwise why not.
  std::string Start(const e2e::TunnelNamespaces& network, const std::string& folder, const Login& login) {
    const std::string config = folder + "/redsocks.conf";
    {
      std::ofstream out(config);
      out << "base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }\n"
          << "redsocks { local_ip = 127.0.0.1; local_port = " << kRelayPort
          << "; ip = " << e2e::TunnelNamespaces::kProxyAddress << "; port = " << e2e::FarProxy::kPort
          << "; type = socks5;";
      if (!login.user.empty())
        out << " login = \"" << login.user << "\"; password = \"" << login.password << "\";";
      out << " }\n";
    }
    std::filesystem::permissions(config,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string rules =
        "table ip bench_relay {\n chain out {\n  type nat hook output priority -100;\n  ip daddr " +
        std::string(kBulkAddress) + " tcp dport " + std::to_string(kRelayedPort) +
        " redirect to :" + std::to_string(kRelayPort) + "\n }\n}\n";
    if (testpeers::RunProgram({"/usr/sbin/ip", "netns", "exec", network.client(), "/usr/sbin/nft", "-f", "-"},
                              rules) != 0)
      return "nft refused the redirect";
    process_.emplace(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", network.client(), kProgram, "-c", config},
        folder + "/redsocks.log");
    bool up = false;
    e2e::InNamespace(network.client(), [&] { up = testpeers::WaitForTCP(*process_, kRelayPort); });
    return up ? "" : "redsocks did not start: " + e2e::ReadFile(folder + "/redsocks.log");
  }

 private:
  std::optional<testpeers::Process> process_;
};

std::string LastLines(const std::string& text, int count) {
  std::size_t from = text.size();
  for (int i = 0; i <= count && from > 0; ++i) from = text.rfind('\n', from - 1);
  return from == std::string::npos ? text : text.substr(from + 1);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// How long after a case the engine's resident memory is read again.
constexpr std::chrono::seconds kSettle{3};
constexpr int kChurnConcurrent = 50;
constexpr std::uint64_t kChurnBytes = 16 * 1024;

struct Options {
  int runs = 3;
  std::uint64_t mib = 512;
  std::vector<std::uint32_t> mtus = {1500, 9000};
  std::vector<int> flows = {1, 8, 50, 200, 1000};
  std::string directions = "DU";
  std::vector<std::string> wrapper;
  int churn = 5000;
  std::uint32_t queue = tunsetup::TunnelNetwork{}.tx_queue_length;
  std::string congestion;
  int danted = 8;
  bool logins = false;
  int idle = 2000;
  std::uint32_t threads = 0;  // as the tunnel programs choose
};

int RunBench(const Options& options, const char* self) {
  if (const std::string missing = e2e::MissingPrivileges(); !missing.empty()) {
    std::fprintf(stderr, "engine_bench: %s\n", missing.c_str());
    return 1;
  }
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  e2e::TunnelNamespaces network("eb");
  if (const std::string failed = network.Make(); !failed.empty()) {
    std::fprintf(stderr, "namespaces: %s\n", failed.c_str());
    return 1;
  }
  // The churn's clients close first, so each of its connections waits out TIME-WAIT in the client
  // namespace, and each of the proxy's to the bulk server in the far one: a full run (the thousand
  // flows, then three runs of 5000 on each path) outlasts their ephemeral ports. Reusing a port in
  // TIME-WAIT is not enough, as danted binds its connections to its external address before it
  // connects; with few TIME-WAIT sockets allowed, the others end at once.
  // The relay and the engine reach the bulk server at one address, and the kernel keeps what a
  // connection learned of its destination for the next ones: the reordering degree that the single
  // streams' connections left there (it only ever grows) had the engine's 1000 uploads that
  // followed move half as fast as alone, at twice the packets per MB. Each case starts with nothing
  // learned, as a connection to a new destination does.
  for (const std::string& ns : {network.client(), network.far()})
    for (const char* setting : {"net.ipv4.tcp_max_tw_buckets=1024", "net.ipv4.tcp_no_metrics_save=1"})
      if (testpeers::RunProgram({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/sysctl", "-qw", setting}) !=
          0) {
        std::fprintf(stderr, "namespaces: could not set %s\n", setting);
        return 1;
      }
  for (const std::string& ns : {network.client(), network.far()}) {
    if (!options.congestion.empty() &&
        testpeers::RunProgram({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/sysctl", "-qw",
                               "net.ipv4.tcp_congestion_control=" + options.congestion}) != 0) {
      std::fprintf(stderr, "congestion control %s: not available\n", options.congestion.c_str());
      return 1;
    }
  }
  std::string congestion;
  e2e::InNamespace(network.client(),
                   [&] { congestion = e2e::ReadFile("/proc/sys/net/ipv4/tcp_congestion_control"); });
  std::printf("TCP congestion control: %s", congestion.c_str());
  testpeers::TempDir dir;
  if (!network.AddFarAddress(kBulkAddress)) return 1;
  e2e::FarProxy danted(network, dir.path(), options.danted, options.logins);
  if (const std::string failed = danted.Start(); !failed.empty()) {
    std::fprintf(stderr, "danted: %s\n", failed.c_str());
    return 1;
  }
  std::printf("danted processes taking the proxy's connections in turn: %d, %s\n", options.danted,
              options.logins ? "each checking a login" : "without logins");
  BulkServer server(network.far(), kBulkPort), relayed(network.far(), kRelayedPort);
  if (!server.ok() || !relayed.ok()) return 1;
  const Login login = options.logins ? Login{danted.username(), danted.password()} : Login{};
  setenv(kPasswordVariable, login.password.c_str(), 1);
  RedirectRelay relay;
  const bool withRelay = RedirectRelay::Installed();
  if (!withRelay) {
    std::printf("redsocks is not installed: no relay column\n");
  } else if (const std::string failed = relay.Start(network, dir.path(), login); !failed.empty()) {
    std::fprintf(stderr, "relay: %s\n", failed.c_str());
    return 1;
  }
  const Path kernelPath{login, kBulkPort}, enginePath{std::nullopt, kBulkPort},
      relayPath{std::nullopt, kRelayedPort};
  const std::uint64_t total = options.mib << 20;

  for (const std::uint32_t mtu : options.mtus) {
    const std::string log = dir.path() + "/engine-" + std::to_string(mtu) + ".log";
    std::vector<std::string> command = {"/usr/sbin/ip", "netns", "exec", network.client()};
    command.insert(command.end(), options.wrapper.begin(), options.wrapper.end());
    command.insert(command.end(), {self, "--engine", std::to_string(mtu), std::to_string(options.queue),
                                   std::to_string(options.threads), e2e::TunnelNamespaces::kProxyAddress,
                                   std::to_string(e2e::FarProxy::kPort), login.user});
    testpeers::Process engine(command, log);
    if (!e2e::Eventually(
            [&] { return !engine.Running() || e2e::ReadFile(log).find("engine up") != std::string::npos; }) ||
        !engine.Running()) {
      std::fprintf(stderr, "the engine did not start:\n%s\n", e2e::ReadFile(log).c_str());
      return 1;
    }
    const pid_t pid = engine.pid();
    std::printf("\nMTU %u, tun queue %u, %u engine shards (engine idle: %.1f MiB resident)\n", mtu,
                options.queue, tunsetup::QueueCount(options.threads), StatusMiB(pid, "VmRSS"));
    std::printf(
        "rates in MB/s; the engine's CPU s/GB, tun packets (its read and write calls) per MB, peak resident "
        "MiB and resident MiB %d s after; the busiest danted's share of a CPU\n",
        static_cast<int>(kSettle.count()));
    std::printf("%-9s %5s %8s %8s %8s %7s %7s %6s %6s %6s %6s %s\n", "direction", "flows", "kernel", "relay",
                "engine", "/kernel", "/relay", "s/GB", "pkt/MB", "peak", "after", "danted (kernel/engine)");
    bool failed = false;
    for (const char direction : options.directions) {
      for (const int flows : options.flows) {
        std::vector<double> kernel, relayed_rate, through, ratios, relay_ratios, cpu, packets, peak, after,
            proxy_kernel, proxy_engine;
        ShardSample shards;
        double engine_wall = 0;
        // How long the bytes took at `rate`.
        const auto wall = [&](double rate) { return rate > 0 ? static_cast<double>(total) / 1e6 / rate : 0; };
        for (int run = 0; run < options.runs; ++run) {
          BusiestProcess proxy_with_kernel("danted"), proxy_with_engine("danted");
          const double k = Bulk(network.client(), kernelPath, direction, flows, total, &proxy_with_kernel);
          proxy_kernel.push_back(proxy_with_kernel.Stop(wall(k)));
          const double r = withRelay ? Bulk(network.client(), relayPath, direction, flows, total) : 0;
          ResetPeak(pid);
          const ShardSample shards_before = SampleShards(pid, log);
          const double before = CpuSeconds(pid), calls_before = FileCalls(pid);
          const double e = Bulk(network.client(), enginePath, direction, flows, total, &proxy_with_engine);
          const double used = CpuSeconds(pid) - before;
          const double calls = FileCalls(pid) - calls_before;
          AddShardWork(shards, shards_before, SampleShards(pid, log));
          engine_wall += wall(e);
          peak.push_back(StatusMiB(pid, "VmHWM"));
          std::this_thread::sleep_for(kSettle);
          after.push_back(StatusMiB(pid, "VmRSS"));
          failed = failed || e == 0;
          proxy_engine.push_back(proxy_with_engine.Stop(wall(e)));
          kernel.push_back(k);
          relayed_rate.push_back(r);
          through.push_back(e);
          ratios.push_back(k > 0 ? e / k : 0);
          relay_ratios.push_back(r > 0 ? e / r : 0);
          cpu.push_back(e > 0 ? used / (static_cast<double>(total) / 1e9) : 0);
          packets.push_back(e > 0 ? calls / (static_cast<double>(total) / 1e6) : 0);
        }
        std::printf("%-9s %5d %8.0f %8.0f %8.0f %7.3f %7.3f %6.2f %6.1f %6.1f %6.1f %.2f/%.2f\n",
                    direction == 'D' ? "download" : "upload", flows, Median(kernel), Median(relayed_rate),
                    Median(through), Median(ratios), Median(relay_ratios), Median(cpu), Median(packets),
                    Median(peak), Median(after), Median(proxy_kernel), Median(proxy_engine));
        PrintShardWork(shards, engine_wall, options.runs);
        std::fflush(stdout);
      }
    }
    if (options.churn > 0) {
      std::vector<double> kernel, relayed_rate, through, cpu, peak, after;
      ShardSample shards;
      double engine_wall = 0;
      for (int run = 0; run < options.runs; ++run) {
        kernel.push_back(Churn(network.client(), kernelPath, options.churn, kChurnConcurrent, kChurnBytes));
        relayed_rate.push_back(
            withRelay ? Churn(network.client(), relayPath, options.churn, kChurnConcurrent, kChurnBytes) : 0);
        ResetPeak(pid);
        const ShardSample shards_before = SampleShards(pid, log);
        const double before = CpuSeconds(pid);
        const double e = Churn(network.client(), enginePath, options.churn, kChurnConcurrent, kChurnBytes);
        cpu.push_back(CpuSeconds(pid) - before);
        AddShardWork(shards, shards_before, SampleShards(pid, log));
        engine_wall += e > 0 ? options.churn / e : 0;
        peak.push_back(StatusMiB(pid, "VmHWM"));
        std::this_thread::sleep_for(kSettle);
        after.push_back(StatusMiB(pid, "VmRSS"));
        failed = failed || e == 0;
        through.push_back(e);
      }
      std::printf(
          "churn, %d connections of %llu KiB down, %d at a time (connections/s): kernel %.0f, relay %.0f, "
          "engine %.0f (%.3f of the kernel), engine CPU %.2f s, peak %.1f MiB, %.1f MiB after\n",
          options.churn, static_cast<unsigned long long>(kChurnBytes >> 10), kChurnConcurrent, Median(kernel),
          Median(relayed_rate), Median(through), Median(kernel) > 0 ? Median(through) / Median(kernel) : 0,
          Median(cpu), Median(peak), Median(after));
      PrintShardWork(shards, engine_wall, options.runs);
      std::fflush(stdout);
    }
    if (options.idle > 0) {
      std::vector<double> kernel_alone, kernel, kernel_ratios, alone, beside, ratios, cpu, peak, after,
          proxy_alone, proxy_beside;
      // How long the bytes took at `rate`.
      const auto wall = [&](double rate) { return rate > 0 ? static_cast<double>(total) / 1e6 / rate : 0; };
      for (int run = 0; run < options.runs; ++run) {
        kernel_alone.push_back(Bulk(network.client(), kernelPath, 'D', 1, total));
        kernel.push_back(BesideIdle(network.client(), kernelPath, options.idle, total));
        kernel_ratios.push_back(kernel_alone.back() > 0 ? kernel.back() / kernel_alone.back() : 0);
        BusiestProcess proxy_with_one("danted");
        alone.push_back(Bulk(network.client(), enginePath, 'D', 1, total, &proxy_with_one));
        proxy_alone.push_back(proxy_with_one.Stop(wall(alone.back())));
        ResetPeak(pid);
        const double before = CpuSeconds(pid);
        double proxy_with_idle = 0;
        const double e = BesideIdle(network.client(), enginePath, options.idle, total, &proxy_with_idle);
        const double used = CpuSeconds(pid) - before;
        proxy_beside.push_back(proxy_with_idle);
        peak.push_back(StatusMiB(pid, "VmHWM"));
        std::this_thread::sleep_for(kSettle);
        after.push_back(StatusMiB(pid, "VmRSS"));
        failed = failed || e == 0 || alone.back() == 0;
        beside.push_back(e);
        ratios.push_back(alone.back() > 0 ? e / alone.back() : 0);
        // The idle connections' own bytes and handshakes are in the engine's CPU time too.
        cpu.push_back(e > 0 ? used / (static_cast<double>(total) / 1e9) : 0);
      }
      std::printf(
          "one download beside %d idle connections (each used for %llu KiB down, then held; MB/s): kernel "
          "alone %.0f, kernel beside them %.0f (%.3f of alone), engine alone %.0f, engine beside them %.0f "
          "(%.3f of alone), engine CPU %.2f s/GB with the idle connections' set-up, peak %.1f MiB, %.1f MiB "
          "after; the busiest danted's share of a CPU with the engine alone/beside them %.2f/%.2f\n",
          options.idle, static_cast<unsigned long long>(kIdleUseBytes >> 10), Median(kernel_alone),
          Median(kernel), Median(kernel_ratios), Median(alone), Median(beside), Median(ratios), Median(cpu),
          Median(peak), Median(after), Median(proxy_alone), Median(proxy_beside));
      std::fflush(stdout);
    }
    if (failed) std::printf("the engine's log ends:\n%s\n", LastLines(e2e::ReadFile(log), 10).c_str());
    if (engine.Stop() != 0) std::printf("the engine did not stop cleanly:\n%s\n", e2e::ReadFile(log).c_str());
    const std::string ended = e2e::ReadFile(log);
    if (const auto at = ended.rfind("queue: "); at != std::string::npos)
      std::printf("engine's outbound %s", ended.substr(at, ended.find('\n', at) + 1 - at).c_str());
  }
  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  return 0;
}

template <class Number>
std::vector<Number> ParseList(const std::string& text) {
  std::vector<Number> numbers;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    numbers.push_back(static_cast<Number>(std::stoul(part)));
  return numbers;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "--engine") == 0)
    return RunEngine(static_cast<std::uint32_t>(std::stoul(argv[2])),
                     static_cast<std::uint32_t>(std::stoul(argv[3])),
                     static_cast<std::uint32_t>(std::stoul(argv[4])), argv[5],
                     static_cast<std::uint16_t>(std::stoul(argv[6])), argv[7]);
  // A thousand flows (or the idle connections) hold two descriptors each here, for the clients and
  // the bulk server.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") {
      options.runs = std::stoi(argv[i + 1]);
    } else if (flag == "--mib") {
      options.mib = std::stoull(argv[i + 1]);
    } else if (flag == "--mtu") {
      options.mtus = ParseList<std::uint32_t>(argv[i + 1]);
    } else if (flag == "--flows") {
      options.flows = ParseList<int>(argv[i + 1]);
    } else if (flag == "--direction") {
      options.directions = argv[i + 1] == std::string("down") ? "D"
                           : argv[i + 1] == std::string("up") ? "U"
                                                              : "DU";
    } else if (flag == "--wrapper") {
      std::istringstream words(argv[i + 1]);
      for (std::string word; words >> word;) options.wrapper.push_back(word);
    } else if (flag == "--churn") {
      options.churn = std::stoi(argv[i + 1]);
    } else if (flag == "--txqueuelen") {
      options.queue = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    } else if (flag == "--congestion") {
      options.congestion = argv[i + 1];
    } else if (flag == "--danted") {
      options.danted = std::max(1, std::stoi(argv[i + 1]));
    } else if (flag == "--logins") {
      options.logins = std::stoi(argv[i + 1]) != 0;
    } else if (flag == "--idle") {
      options.idle = std::max(0, std::stoi(argv[i + 1]));
    } else if (flag == "--threads") {
      options.threads = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    } else {
      std::fprintf(
          stderr,
          "usage: engine_bench [--runs N] [--mib M] [--mtu 1500,9000] [--flows 1,8,50,200,1000] "
          "[--churn N] [--direction down|up|both] [--wrapper COMMAND] [--txqueuelen N] [--congestion NAME] "
          "[--danted N] [--logins 0|1] [--threads N] [--idle N]\n");
      return 2;
    }
  }
  return RunBench(options, std::filesystem::read_symlink("/proc/self/exe").c_str());
}
