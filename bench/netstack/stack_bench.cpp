// Bulk TCP through the whole stack over a tun device, against the Linux kernel as the client:
// 1 and 8 streams, client to stack and stack to client, at MTU 1500 and 9000. Each line gives
// the throughput, the stack thread's CPU seconds per GB (and the part of it that the test
// services spent making and checking the data) and the process's peak resident memory, beside
// the same transfer over the kernel's own loopback in the same namespace, and the ratio.
// Needs root and /dev/net/tun.
//   netstack_bench [megabytes per stream, default 256] [case] [congestion control]
// `case` picks one line, e.g. 1500/8/up or 9000/1/down ("all" for every line); the last argument
// sets the clients' congestion control (cubic, say, where the system's default is bbr). The
// packets the stack received and sent per MB go to stderr, to tell fewer ACKs from cheaper ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netstack/testing/pattern.h"
#include "netstack/testing/stack_over_tun.h"
#include "netstack/testing/tun_namespace.h"

namespace {

using namespace netstack::testing;
using Clock = std::chrono::steady_clock;

// The clients' congestion control; empty keeps the system's default.
std::string congestion_control;

int ConnectV4(const TunNamespace& ns, const char* address, uint16_t port) {
  const int fd = ns.Socket(AF_INET, SOCK_STREAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (!congestion_control.empty() && fd >= 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion_control.data(), congestion_control.size()) !=
          0) {
    std::perror("TCP_CONGESTION");
    std::exit(1);
  }
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  bool ok = true;
};

// Runs `streams` transfers of `bytes` each at once, every one on a fresh connection.
Figures Run(int streams, uint64_t bytes, bool upload, const std::function<int()>& connect_one,
            const std::function<double()>& cpu) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(connect_one());
  std::atomic<bool> ok{true};
  const double cpu0 = cpu();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      if (fds[i] < 0) {
        ok = false;
        return;
      }
      const std::string e = upload ? Upload(fds[i], bytes, i + 1) : Download(fds[i], bytes, i + 1);
      if (!e.empty()) {
        std::fprintf(stderr, "stream %d: %s\n", i, e.c_str());
        ok = false;
      }
      close(fds[i]);
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpu() - cpu0;
  f.ok = ok;
  return f;
}

// The same services as the stack's test services, on kernel sockets in the namespace.
class LoopbackServer {
 public:
  explicit LoopbackServer(const TunNamespace& ns) {
    for (uint16_t port : {kDiscardPort, kSourcePort}) {
      const int fd = ns.Socket(AF_INET, SOCK_STREAM);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) std::abort();
      listeners_.push_back(fd);
      threads_.emplace_back([fd, port] {
        for (;;) {
          const int c = accept(fd, nullptr, nullptr);
          if (c < 0) return;
          std::thread([c, port] { port == kDiscardPort ? Discard(c) : Source(c); }).detach();
        }
      });
    }
  }
  ~LoopbackServer() {
    for (int fd : listeners_) shutdown(fd, SHUT_RDWR), close(fd);
    for (auto& t : threads_) t.join();
  }

 private:
  static void Discard(int c) {
    std::vector<uint8_t> buf(1 << 16);
    Digest d;
    uint64_t total = 0;
    for (ssize_t n; (n = recv(c, buf.data(), buf.size(), 0)) > 0; total += static_cast<uint64_t>(n)) {
      d.Add({buf.data(), static_cast<size_t>(n)});
    }
    uint8_t answer[16];
    for (int i = 0; i < 8; ++i) answer[i] = static_cast<uint8_t>(d.Value() >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) answer[8 + i] = static_cast<uint8_t>(total >> (56 - 8 * i));
    (void)send(c, answer, sizeof answer, MSG_NOSIGNAL);
    close(c);
  }
  static void Source(int c) {
    uint8_t ask[16];
    if (recv(c, ask, sizeof ask, MSG_WAITALL) != sizeof ask) return (void)close(c);
    uint64_t size = 0, seed = 0;
    for (int i = 0; i < 8; ++i) size = size << 8 | ask[i];
    for (int i = 8; i < 16; ++i) seed = seed << 8 | ask[i];
    Pattern p(seed);
    std::vector<uint8_t> buf(1 << 16);
    while (size > 0) {
      const size_t n = size < buf.size() ? size : buf.size();
      p.Fill({buf.data(), n});
      if (send(c, buf.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      size -= n;
    }
    close(c);
  }

  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto why = TunNamespace::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "netstack_bench: %s\n", why.c_str());
    return 2;
  }
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::string only = argc > 2 && std::string(argv[2]) != "all" ? argv[2] : "";
  if (argc > 3) congestion_control = argv[3];
  const auto wanted = [&](int mtu, int streams, bool upload) {
    return only.empty() ||
           only == std::to_string(mtu) + "/" + std::to_string(streams) + (upload ? "/up" : "/down");
  };
  std::printf("%-6s %-8s %-9s %12s %12s %12s %12s %8s %8s %10s\n", "mtu", "streams", "direction",
              "stack MB/s", "kernel MB/s", "ratio", "stack s/GB", "svc s/GB", "lo s/GB", "rss MB");
  for (int mtu : {1500, 9000}) {
    if (!wanted(mtu, 1, true) && !wanted(mtu, 1, false) && !wanted(mtu, 8, true) && !wanted(mtu, 8, false))
      continue;
    TunNamespace ns("nsbench");
    if (auto e = ns.Create(mtu); !e.empty()) {
      std::fprintf(stderr, "netstack_bench: %s\n", e.c_str());
      return 1;
    }
    ns.Exec("ip link set lo mtu " + std::to_string(mtu));
    StackOverTunOptions options;
    options.mtu = static_cast<uint32_t>(mtu);
    options.tcp_buffer = 4 << 20;
    StackOverTun stack(ns.Tun(), options);
    clockid_t stack_clock{};
    stack.Call([&](netstack::Stack&) { pthread_getcpuclockid(pthread_self(), &stack_clock); });
    const auto stack_cpu = [&] {
      timespec ts{};
      clock_gettime(stack_clock, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    LoopbackServer loopback(ns);
    for (int streams : {1, 8}) {
      for (bool upload : {true, false}) {
        if (!wanted(mtu, streams, upload)) continue;
        const uint64_t bytes = mb << 20;
        const int64_t rx0 = stack.Counters().rx_packets.Load();
        const int64_t tx0 = stack.Counters().tx_packets.Load();
        const double service0 = stack.ServiceCpuSeconds();
        const uint16_t port = upload ? kDiscardPort : kSourcePort;
        const Figures s = Run(
            streams, bytes, upload, [&] { return ConnectV4(ns, "198.51.100.1", port); }, stack_cpu);
        const Figures k = Run(
            streams, bytes, upload, [&] { return ConnectV4(ns, "127.0.0.1", port); }, ProcessCpuSeconds);
        const double gb = static_cast<double>(bytes) * streams / 1e9;
        const double total_mb = static_cast<double>(bytes) * streams / 1e6;
        std::fprintf(stderr, "%d/%d/%s: stack packets per MB: %.0f in, %.0f out\n", mtu, streams,
                     upload ? "up" : "down",
                     static_cast<double>(stack.Counters().rx_packets.Load() - rx0) / total_mb,
                     static_cast<double>(stack.Counters().tx_packets.Load() - tx0) / total_mb);
        const double smbs = static_cast<double>(bytes) * streams / 1e6 / s.seconds;
        const double kmbs = static_cast<double>(bytes) * streams / 1e6 / k.seconds;
        std::printf("%-6d %-8d %-9s %12.0f %12.0f %12.2f %12.2f %8.2f %8.2f %10.1f%s\n", mtu, streams,
                    upload ? "to stack" : "to client", smbs, kmbs, smbs / kmbs, s.cpu / gb,
                    (stack.ServiceCpuSeconds() - service0) / gb, k.cpu / gb,
                    static_cast<double>(PeakRssKb()) / 1024, s.ok && k.ok ? "" : "  (transfer failed)");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
