// Bulk TCP through the whole stack over a tun device, against the Linux kernel as the client:
// 1 and 8 streams, client to stack and stack to client, at MTU 1500 and 9000. Each line gives
// the throughput, the stack thread's CPU seconds per GB and the process's peak resident memory,
// beside the same transfer over the kernel's own loopback in the same namespace, and the ratio.
// Needs root and /dev/net/tun. Usage: netstack_bench [megabytes per stream, default 256]
#include <arpa/inet.h>
#include <netinet/in.h>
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

int ConnectV4(const TunNamespace& ns, const char* address, uint16_t port) {
  const int fd = ns.Socket(AF_INET, SOCK_STREAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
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
  std::printf("%-6s %-8s %-9s %12s %12s %12s %12s %8s %10s\n", "mtu", "streams", "direction", "stack MB/s",
              "kernel MB/s", "ratio", "stack s/GB", "lo s/GB", "rss MB");
  for (int mtu : {1500, 9000}) {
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
        const uint64_t bytes = mb << 20;
        const uint16_t port = upload ? kDiscardPort : kSourcePort;
        const Figures s = Run(
            streams, bytes, upload, [&] { return ConnectV4(ns, "198.51.100.1", port); }, stack_cpu);
        const Figures k = Run(
            streams, bytes, upload, [&] { return ConnectV4(ns, "127.0.0.1", port); }, ProcessCpuSeconds);
        const double gb = static_cast<double>(bytes) * streams / 1e9;
        const double smbs = static_cast<double>(bytes) * streams / 1e6 / s.seconds;
        const double kmbs = static_cast<double>(bytes) * streams / 1e6 / k.seconds;
        std::printf("%-6d %-8d %-9s %12.0f %12.0f %12.2f %12.2f %8.2f %10.1f%s\n", mtu, streams,
                    upload ? "to stack" : "to client", smbs, kmbs, smbs / kmbs, s.cpu / gb, k.cpu / gb,
                    static_cast<double>(PeakRssKb()) / 1024, s.ok && k.ok ? "" : "  (transfer failed)");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
