#include "tunnel/tun_io.h"

#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "log/log.h"
#include "tunlink/vnet_header.h"

namespace trelk::tunnel {

namespace {

std::int64_t UnixNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int kInterruptCheckMs = 100;

// The UDP segmentation offloads, newer than the kernel headers the build may have.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

flow::Error Errno() { return flow::Error(std::error_code(errno, std::system_category())); }

// What the descriptor's flags say, with the header's size set to ours and the TCP offloads on
// when the kernel takes them. A descriptor that is no tun has no flags to read.
tunlink::Offload NegotiateOffload(int fd) {
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0 || (request.ifr_flags & IFF_VNET_HDR) == 0) return {};
  int size = static_cast<int>(tunlink::kVnetHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
    log::Infof("tun: could not set the size of the virtio-net header: %v", Errno());
    return {};
  }
  const unsigned segmentation = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  // UDP segmentation, from Linux 6.2 on; an older kernel refuses the flags it does not know.
  if (::ioctl(fd, TUNSETOFFLOAD, segmentation | kTunUso4 | kTunUso6) == 0)
    return {.header = true, .segmentation = true, .udp_segmentation = true};
  if (::ioctl(fd, TUNSETOFFLOAD, segmentation) == 0) return {.header = true, .segmentation = true};
  // Without the offloads the kernel splits and checksums every packet itself; the header stays.
  (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  return {.header = true, .segmentation = false};
}

}  // namespace

TunIO::TunIO(asio::any_io_executor executor, int fd)
    : file_(executor, fd), fd_(fd), offload_(NegotiateOffload(fd)) {}

// The descriptor is the caller's; the stream gives it back instead of closing it.
TunIO::~TunIO() { Release(); }

void TunIO::Release() {
  if (file_.is_open()) (void)file_.release();
}

asio::awaitable<flow::Result<std::size_t>> TunIO::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(file_.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(Errno());
    std::error_code ec;
    co_await file_.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(flow::Error(ec));
  }
}

asio::awaitable<flow::Status> TunIO::Write(std::span<const std::uint8_t> packet) {
  const WriteStart started = StartWrite();
  flow::Status result;
  for (;;) {
    const ssize_t n = ::write(file_.native_handle(), packet.data(), packet.size());
    if (n >= 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result = std::unexpected(Errno());
      break;
    }
    // A full tun queue: wait until it takes packets again; the wait counts as time blocked.
    std::error_code ec;
    co_await file_.async_wait(asio::posix::descriptor_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = std::unexpected(flow::Error(ec));
      break;
    }
  }
  FinishWrite(started);
  co_return result;
}

flow::Status TunIO::WriteBlocking(std::span<const std::uint8_t> packet) {
  const WriteStart started = StartWrite();
  flow::Status result;
  for (;;) {
    if (::write(fd_, packet.data(), packet.size()) >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = std::unexpected(Errno());
      break;
    }
    if (interrupted_.load()) {
      result = std::unexpected(flow::Error("the tun's writer was stopped"));
      break;
    }
    // Short waits, so that Interrupt is seen soon.
    pollfd wait{fd_, POLLOUT, 0};
    if (::poll(&wait, 1, kInterruptCheckMs) < 0 && errno != EINTR) {
      result = std::unexpected(Errno());
      break;
    }
  }
  FinishWrite(started);
  return result;
}

void TunIO::Interrupt() { interrupted_.store(true); }

TunIO::WriteStart TunIO::StartWrite() { return {UnixNanoseconds(), std::chrono::steady_clock::now()}; }

void TunIO::FinishWrite(const WriteStart& started) {
  Account(started.unix_ns,
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started.at)
              .count());
}

void TunIO::Account(std::int64_t start, std::int64_t elapsed) {
  writes_.fetch_add(1);
  blocked_.fetch_add(elapsed);
  if (elapsed < kStallNanoseconds) return;
  stalls_.fetch_add(1);
  for (std::int64_t worst = worst_.load();
       elapsed > worst && !worst_.compare_exchange_weak(worst, elapsed);) {
  }
  Report(start, elapsed);
}

void TunIO::Report(std::int64_t start, std::int64_t elapsed) {
  std::int64_t last = last_report_.load();
  if (last != 0 && start - last < kReportIntervalNanoseconds) return;
  if (!last_report_.compare_exchange_strong(last, start)) return;
  const auto rounded = std::chrono::milliseconds((elapsed + 500'000) / 1'000'000);
  log::Infof(
      "tun: writing a packet took %s (%d stalls of %d writes); the app is not reading fast enough and "
      "packets "
      "start being dropped",
      rounded, stalls_.load(), writes_.load());
}

}  // namespace trelk::tunnel
