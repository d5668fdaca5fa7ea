// The stack run over a tun device on a thread of its own, set up as the engine sets it up, with
// test services instead of relays. TCP by local port: 1 refused (reset), 9 discards and answers
// the digest and length of what it got once the client half-closes, 19 sends the number of
// pattern bytes the client asks for, every other port echoes. UDP: port 7 echoes, every other
// port is refused (port unreachable). Faults can be injected on both ways through the link.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "netstack/stack/link.h"
#include "netstack/stack/stack.h"
#include "netstack/testing/fault_injector.h"

namespace netstack::testing {

inline constexpr uint16_t kRefusedPort = 1;
inline constexpr uint16_t kEchoUdpPort = 7;
inline constexpr uint16_t kDiscardPort = 9;
inline constexpr uint16_t kSourcePort = 19;

struct StackOverTunOptions {
  uint32_t mtu = 1500;
  size_t tcp_buffer = 1 << 20;                 // default send and receive buffer
  std::optional<FaultConfig> inbound_faults;   // tun to stack
  std::optional<FaultConfig> outbound_faults;  // stack to tun
};

class StackOverTun {
 public:
  // Takes the tun descriptor (non-blocking, owned by the caller) and starts the thread.
  StackOverTun(int tun, const StackOverTunOptions& options);
  ~StackOverTun();  // closes the stack and joins the thread

  // Runs `f` on the stack's thread and waits for it.
  void Call(const std::function<void(Stack&)>& f);

  // Connections the stack holds, not counting those in TIME-WAIT.
  size_t TcpEndpoints();
  // What the fault injectors did so far, inbound and outbound (zero without faults).
  std::pair<FaultInjector::Counts, FaultInjector::Counts> Faults();
  const StackCounters& Counters() const { return stack_.Counters(); }
  // CPU time the discard and source services spent on their digest and pattern, on the
  // stack's thread: what a benchmark of the stack takes off the thread's time.
  double ServiceCpuSeconds() const { return static_cast<double>(service_cpu_ns_.load()) / 1e9; }

 private:
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();

  StackOverTunOptions options_;
  asio::io_context io_;
  asio::posix::stream_descriptor tun_;
  ChannelEndpoint link_;
  Stack stack_;
  std::optional<FaultInjector> in_faults_;
  std::optional<FaultInjector> out_faults_;
  std::atomic<int64_t> service_cpu_ns_{0};
  std::thread thread_;
};

// Client side, on a connected blocking TCP socket. Each returns empty on success, else what
// went wrong. Upload: `size` pattern bytes to the discard port, then the digest is compared.
// Download: asks the source port for `size` bytes and checks them. Echo: sends and reads back
// at the same time.
std::string Upload(int fd, uint64_t size, uint64_t seed);
std::string Download(int fd, uint64_t size, uint64_t seed);
std::string Echo(int fd, uint64_t size, uint64_t seed);

}  // namespace netstack::testing
