// The tun device as the link reads and writes it, with the accounting of writes: every write is
// timed, and writes of 20 ms or more count as stalls and are reported, at most once in 5 s,
// because a tun whose reader falls behind starts dropping packets.
#ifndef TRELK_TUNNEL_TUN_IO_H
#define TRELK_TUNNEL_TUN_IO_H

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "flow/error.h"
#include "tunlink/endpoint.h"

namespace trelk::tunnel {

inline constexpr std::int64_t kStallNanoseconds = 20'000'000;
inline constexpr std::int64_t kReportIntervalNanoseconds = 5'000'000'000;

class TunIO : public tunlink::PacketFile {
 public:
  // Reads and writes the non-blocking descriptor `fd`, which stays the caller's to close. A tun
  // made with the virtio-net header gets segmentation offload switched on where the kernel
  // accepts it (Offload says what it carries); any other descriptor is used as it is.
  TunIO(asio::any_io_executor executor, int fd);
  ~TunIO() override;
  TunIO(const TunIO&) = delete;
  TunIO& operator=(const TunIO&) = delete;

  // Stops watching the descriptor, leaving it open. The owner calls it before closing the
  // descriptor, so the reactor never acts on a number the system may have given to another file
  // by then. Reads and writes fail from then on; calling it again does nothing.
  void Release();

  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override;
  // One timed write; its result is the file's. A full device is waited for, and the wait counts
  // as time blocked.
  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> packet) override;
  // The same, blocking, for the link's writer thread.
  flow::Status WriteBlocking(std::span<const std::uint8_t> packet) override;
  void Interrupt() override;

  tunlink::Offload Offload() const { return offload_; }

  // Counts one write that began at `start` (nanoseconds since the Unix epoch) and took
  // `elapsed` nanoseconds; reports it when it was a stall.
  void Account(std::int64_t start, std::int64_t elapsed);

  std::int64_t Writes() const { return writes_.load(); }
  std::int64_t Stalls() const { return stalls_.load(); }
  std::int64_t Worst() const { return worst_.load(); }      // nanoseconds
  std::int64_t Blocked() const { return blocked_.load(); }  // nanoseconds

 private:
  // When a write began, by the wall clock for the stall report and by the steady clock for its
  // duration.
  struct WriteStart {
    std::int64_t unix_ns;
    std::chrono::steady_clock::time_point at;
  };
  static WriteStart StartWrite();
  void FinishWrite(const WriteStart& started);
  void Report(std::int64_t start, std::int64_t elapsed);

  asio::posix::stream_descriptor file_;
  const int fd_;  // for the writer thread, which ends before Release
  const tunlink::Offload offload_;
  std::atomic<bool> interrupted_{false};
  std::atomic<std::int64_t> writes_{0};
  std::atomic<std::int64_t> stalls_{0};
  std::atomic<std::int64_t> worst_{0};
  std::atomic<std::int64_t> blocked_{0};
  std::atomic<std::int64_t> last_report_{0};
};

}  // namespace trelk::tunnel

#endif
