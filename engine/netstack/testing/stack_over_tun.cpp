/*
 * Runs the stack, its link and the test services on one io_context thread. ReadLoop carries
 * packets from the tun descriptor into the link, WriteLoop carries the link's output back, and the
 * forwarder callbacks spawn a coroutine for each flow they accept. Call lets other threads run
 * work there without a lock. The client functions at the end use plain sockets on the caller's
 * side and generate the same seeded pattern as the services, so neither side needs the other's
 * copy of the data.
 */
#include "netstack/testing/stack_over_tun.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <vector>

#include "netstack/stack/echo.h"
#include "netstack/stack/tcp_endpoint.h"
#include "netstack/stack/udp_endpoint.h"
#include "netstack/testing/pattern.h"
#include "netstack/wire/bytes.h"

namespace netstack::testing {

namespace {

using Result = std::expected<size_t, std::error_code>;

// Packets the read loop takes in a row before it gives the other tasks a turn.
constexpr size_t kReadBurst = 64;

// Runs `f`, adding the thread's CPU time it took to `total` (nanoseconds).
template <typename F>
void Timed(std::atomic<int64_t>& total, F&& f) {
  // The thread's CPU clock leaves out time spent descheduled. A negative nanosecond part is fine:
  // 1.9 s to 2.1 s gives 1,000,000,000 - 800,000,000 = 200,000,000.
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  total.fetch_add((b.tv_sec - a.tv_sec) * 1'000'000'000 + (b.tv_nsec - a.tv_nsec), std::memory_order_relaxed);
}

asio::awaitable<void> EchoStream(TcpStream s) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    Result n = co_await s.Read(buf);
    if (!n || *n == 0) break;
    if (!co_await s.Write({buf.data(), *n})) co_return;
  }
  (void)s.CloseWrite();
  // Wait for the client to finish before the stream is dropped.
  for (;;) {
    Result n = co_await s.Read(buf);
    if (!n || *n == 0) break;
  }
}

asio::awaitable<void> Discard(TcpStream s, std::atomic<int64_t>& cpu) {
  std::vector<uint8_t> buf(65536);
  Digest digest;
  uint64_t total = 0;
  for (;;) {
    Result n = co_await s.Read(buf);
    // A failed read gets no answer; only a clean end of stream, a read of 0, leads to the digest.
    if (!n) co_return;
    if (*n == 0) break;
    Timed(cpu, [&] { digest.Add({buf.data(), *n}); });
    total += *n;
  }
  // Digest, then length, each with its high half first, as Upload reads them. A length of 5 GiB is
  // stored as 1 and 0x40000000.
  uint8_t answer[16];
  wire::Store32(answer, static_cast<uint32_t>(digest.Value() >> 32));
  wire::Store32(answer + 4, static_cast<uint32_t>(digest.Value()));
  wire::Store32(answer + 8, static_cast<uint32_t>(total >> 32));
  wire::Store32(answer + 12, static_cast<uint32_t>(total));
  if (co_await s.Write(answer)) (void)s.CloseWrite();
}

asio::awaitable<void> Source(TcpStream s, std::atomic<int64_t>& cpu) {
  uint8_t ask[16];
  size_t got = 0;
  // The request may arrive in pieces; a client that stops before 16 bytes gets no data.
  while (got < sizeof ask) {
    Result n = co_await s.Read({ask + got, sizeof ask - got});
    if (!n || *n == 0) co_return;
    got += *n;
  }
  // Size, then seed, high halves first, matching what Download sends.
  uint64_t size = static_cast<uint64_t>(wire::Load32(ask)) << 32 | wire::Load32(ask + 4);
  const uint64_t seed = static_cast<uint64_t>(wire::Load32(ask + 8)) << 32 | wire::Load32(ask + 12);
  Pattern pattern(seed);
  std::vector<uint8_t> buf(65536);
  while (size > 0) {
    // A size of 100000 goes out as 65536 and then 34464 bytes.
    const size_t n = size < buf.size() ? size : buf.size();
    Timed(cpu, [&] { pattern.Fill({buf.data(), n}); });
    if (!co_await s.Write({buf.data(), n})) co_return;
    size -= n;
  }
  (void)s.CloseWrite();
  for (;;) {
    Result n = co_await s.Read(buf);
    if (!n || *n == 0) break;
  }
}

asio::awaitable<void> EchoDatagrams(UdpConn c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // Set again before each read, so a flow ends after 30 seconds without a datagram, not 30
    // seconds after it began.
    c.SetReadDeadline(Clock::now() + std::chrono::seconds(30));
    Result n = co_await c.Read(buf);
    // Only an error ends the loop: unlike on a stream, a read of 0 is an empty datagram and is
    // echoed too.
    if (!n) co_return;
    (void)c.Write({buf.data(), *n});
  }
}

}  // namespace

// dup gives `tun_` a descriptor of its own to close, leaving the caller's open. The two share
// their status flags, so the caller's non-blocking mode holds for ReadLoop as well.
StackOverTun::StackOverTun(int tun, const StackOverTunOptions& options)
    : options_(options),
      tun_(io_, dup(tun)),
      link_(io_.get_executor(), 1024, options.mtu),
      stack_(io_.get_executor()) {
  if (options.inbound_faults) in_faults_.emplace(*options.inbound_faults);
  if (options.outbound_faults) out_faults_.emplace(*options.outbound_faults);
  // As the engine configures its stack.
  (void)stack_.SetDefaultTtl(IpVersion::kV4, 64);
  (void)stack_.SetDefaultTtl(IpVersion::kV6, 64);
  (void)stack_.SetForwarding(IpVersion::kV4, true);
  (void)stack_.SetForwarding(IpVersion::kV6, true);
  (void)stack_.SetIcmpRateLimit(1000, 50);
  (void)stack_.SetTcpSendBufferRange({4096, options.tcp_buffer, 4194304});
  (void)stack_.SetTcpReceiveBufferRange({4096, options.tcp_buffer, 4194304});
  (void)stack_.SetTcpCongestionControl("reno");
  (void)stack_.SetTcpDelay(false);
  (void)stack_.SetTcpModerateReceiveBuffer(false);
  (void)stack_.SetTcpSack(true);
  (void)stack_.SetTcpRecovery(1);
  stack_.SetTcpForwarder(0, 2048, [this](TcpForwarderRequest& r) {
    const uint16_t port = r.Id().local.port;
    // Complete(true) refuses with a reset, here and when no endpoint can be created.
    if (port == kRefusedPort) return r.Complete(true);
    std::error_code error;
    auto ep = r.CreateEndpoint(error);
    if (!ep) return r.Complete(true);
    r.Complete(false);
    // With the values below, a peer that falls silent is given up after about 60 + 9 * 30 = 330
    // seconds.
    ep->SetKeepalive(true);
    (void)ep->SetKeepaliveIdle(std::chrono::seconds(60));
    (void)ep->SetKeepaliveInterval(std::chrono::seconds(30));
    (void)ep->SetKeepaliveCount(9);
    TcpStream s(ep);
    if (port == kDiscardPort) {
      asio::co_spawn(io_, Discard(std::move(s), service_cpu_ns_), asio::detached);
    } else if (port == kSourcePort) {
      asio::co_spawn(io_, Source(std::move(s), service_cpu_ns_), asio::detached);
    } else {
      asio::co_spawn(io_, EchoStream(std::move(s)), asio::detached);
    }
  });
  stack_.SetUdpForwarder([this](UdpForwarderRequest& r) {
    // Returning false declines the datagram, and the sender gets port unreachable.
    if (r.Id().local.port != kEchoUdpPort) return false;
    std::error_code error;
    auto ep = r.CreateEndpoint(error);
    if (!ep) return false;
    asio::co_spawn(io_, EchoDatagrams(UdpConn(ep)), asio::detached);
    return true;
  });
  stack_.SetIcmpV4Handler([this](const IcmpPacket& p) { return AnswerEcho(stack_, 1, p); });
  (void)stack_.CreateNic(1, link_);
  (void)stack_.SetPromiscuousMode(1, true);
  (void)stack_.SetSpoofing(1, true);
  // Prefixes of length 0 match every address, so replies leave through NIC 1 whatever their
  // destination. Promiscuous mode and spoofing above let the stack receive for, and send from,
  // addresses it was never given.
  stack_.SetRouteTable({{Subnet{Address::Parse("0.0.0.0"), 0}, 1}, {Subnet{Address::Parse("::"), 0}, 1}});
  asio::co_spawn(io_, ReadLoop(), asio::detached);
  asio::co_spawn(io_, WriteLoop(), asio::detached);
  // Started last: until now only the constructing thread touches the stack, so the set-up needs no
  // Call.
  thread_ = std::thread([this] { io_.run(); });
}

StackOverTun::~StackOverTun() {
  // Closing on the stack's thread keeps it from racing with the loops, and closing `tun_` also
  // ends a wait pending in ReadLoop.
  Call([this](Stack& s) {
    s.Close();
    tun_.close();
  });
  // Stops run() even if coroutines are still pending; the join must follow before the members they
  // use are destroyed.
  io_.stop();
  thread_.join();
}

// The posted lambda may refer to locals because the caller blocks until it has run. Calling this
// from the stack's own thread would deadlock, as that thread would wait for a task only it can
// run.
void StackOverTun::Call(const std::function<void(Stack&)>& f) {
  std::promise<void> done;
  asio::post(io_, [&] {
    f(stack_);
    done.set_value();
  });
  done.get_future().wait();
}

size_t StackOverTun::TcpEndpoints() {
  size_t n = 0;
  // Both counts are taken in one task, so no connection can change state between them.
  Call([&](Stack& s) { n = s.TcpEndpointCount() - s.TcpEndpointsInTimeWait(); });
  return n;
}

std::pair<FaultInjector::Counts, FaultInjector::Counts> StackOverTun::Faults() {
  std::pair<FaultInjector::Counts, FaultInjector::Counts> counts;
  // The injectors count on the stack's thread, so the copies are made there.
  Call([&](Stack&) {
    if (in_faults_) counts.first = in_faults_->counts();
    if (out_faults_) counts.second = out_faults_->counts();
  });
  return counts;
}

asio::awaitable<void> StackOverTun::ReadLoop() {
  // The spare byte exposes oversized packets: with an MTU of 1500, a longer one reads as 1501 and
  // is skipped below instead of being injected truncated.
  std::vector<uint8_t> buf(options_.mtu + 1);
  const auto inject = [this](std::span<const uint8_t> p) {
    // The high four bits hold the IP version: 0x45 gives 4, 0x60 gives 6. The test sits behind the
    // injector because a flipped bit may have changed them.
    if (!p.empty() && ((p[0] >> 4) == 4 || (p[0] >> 4) == 6)) link_.InjectInbound(p[0] >> 4, p);
  };
  // As the engine's link reads: at once while packets wait, a turn for the rest after a burst,
  // and a wait on the descriptor only when it is empty.
  for (size_t run = 0;; ++run) {
    if (run == kReadBurst) {
      run = 0;
      // Posting queues this coroutine behind the tasks already waiting.
      co_await asio::post(io_, asio::use_awaitable);
    }
    const ssize_t n = ::read(tun_.native_handle(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read goes to the wait too, which completes at once if a packet is there.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
      std::error_code ec;
      co_await tun_.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    const auto size = static_cast<size_t>(n);
    if (size == 0 || size > options_.mtu) continue;
    if (in_faults_) {
      in_faults_->Process({buf.data(), size}, inject);
    } else {
      inject({buf.data(), size});
    }
  }
}

asio::awaitable<void> StackOverTun::WriteLoop() {
  // A failed write just loses the packet, as a link might.
  const auto write = [this](std::span<const uint8_t> p) {
    std::error_code ec;
    tun_.write_some(asio::buffer(p.data(), p.size()), ec);
  };
  while (co_await link_.WaitOutbound()) {
    for (auto p = link_.Front(); !p.empty(); p = link_.Front()) {
      if (out_faults_) {
        // The injector works on its own copy, so a packet it holds back outlives the Pop below.
        out_faults_->Process(p, write);
      } else {
        write(p);
      }
      // Front only gives a view of the packet, so it is removed after it has been written.
      link_.Pop();
    }
  }
}

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string Upload(int fd, uint64_t size, uint64_t seed) {
  Pattern pattern(seed);
  Digest digest;
  std::vector<uint8_t> buf(65536);
  for (uint64_t left = size; left > 0;) {
    const size_t n = left < buf.size() ? left : buf.size();
    pattern.Fill({buf.data(), n});
    digest.Add({buf.data(), n});
    if (!SendAll(fd, buf.data(), n)) return "send: " + std::string(strerror(errno));
    left -= n;
  }
  // The half-close is what makes Discard stop reading and answer; the receiving side stays open
  // for that answer.
  shutdown(fd, SHUT_WR);
  uint8_t answer[16];
  size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t r = recv(fd, answer + got, sizeof answer - got, 0);
    if (r <= 0) return "no digest back";
    got += static_cast<size_t>(r);
  }
  const uint64_t d = static_cast<uint64_t>(wire::Load32(answer)) << 32 | wire::Load32(answer + 4);
  const uint64_t total = static_cast<uint64_t>(wire::Load32(answer + 8)) << 32 | wire::Load32(answer + 12);
  // Compared before the digest, so missing data is reported as a byte count.
  if (total != size) return "stack got " + std::to_string(total) + " of " + std::to_string(size) + " bytes";
  if (d != digest.Value()) return "digest differs";
  return "";
}

std::string Download(int fd, uint64_t size, uint64_t seed) {
  uint8_t ask[16];
  wire::Store32(ask, static_cast<uint32_t>(size >> 32));
  wire::Store32(ask + 4, static_cast<uint32_t>(size));
  wire::Store32(ask + 8, static_cast<uint32_t>(seed >> 32));
  wire::Store32(ask + 12, static_cast<uint32_t>(seed));
  if (!SendAll(fd, ask, sizeof ask)) return "send";
  Pattern pattern(seed);
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0;
  for (;;) {
    const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0) return "recv: " + std::string(strerror(errno));
    if (r == 0) break;
    // `got` is where this block starts, so the first wrong byte is at or after the reported
    // offset.
    if (!pattern.Check({buf.data(), static_cast<size_t>(r)})) return "data differs at " + std::to_string(got);
    got += static_cast<uint64_t>(r);
  }
  if (got != size) return "got " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
  return "";
}

std::string Echo(int fd, uint64_t size, uint64_t seed) {
  std::string write_error;
  // Sending needs its own thread: once the buffers both ways are full, the echo service waits in
  // its write and stops reading, and a client that sent everything before reading would block for
  // good.
  std::thread writer([&] {
    Pattern pattern(seed);
    std::vector<uint8_t> buf(65536);
    for (uint64_t left = size; left > 0;) {
      const size_t n = left < buf.size() ? left : buf.size();
      pattern.Fill({buf.data(), n});
      if (!SendAll(fd, buf.data(), n)) {
        write_error = "send: " + std::string(strerror(errno));
        // Leaves the loop instead of the thread, so the shutdown below still tells the service
        // that no more is coming.
        break;
      }
      left -= n;
    }
    shutdown(fd, SHUT_WR);
  });
  Pattern pattern(seed);
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0;
  std::string error;
  for (;;) {
    const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0) {
      error = "recv: " + std::string(strerror(errno));
      break;
    }
    if (r == 0) break;
    if (!pattern.Check({buf.data(), static_cast<size_t>(r)})) {
      error = "echo differs at " + std::to_string(got);
      break;
    }
    got += static_cast<uint64_t>(r);
  }
  // `write_error` belongs to the writer until this join, so it is read only afterwards.
  writer.join();
  // Reported first, since a failed send usually causes the reader's error or short count.
  if (!write_error.empty()) return write_error;
  if (!error.empty()) return error;
  if (got != size) return "echoed " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
  return "";
}

}  // namespace netstack::testing
