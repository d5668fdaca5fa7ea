// A stand-in for the tun device in tests: reads hand out queued packets, then wait (`hold`) or
// fail; writes are recorded, from the stack's thread or the link's writer thread.
#ifndef TRELK_TUNLINK_FAKE_PACKET_FILE_H
#define TRELK_TUNLINK_FAKE_PACKET_FILE_H

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "tunlink/endpoint.h"

namespace trelk::tunlink {

class FakePacketFile : public PacketFile {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit FakePacketFile(asio::io_context& io) : wake_(io) {}

  std::deque<Bytes> reads;
  bool hold = false;  // once the reads are used up, the next read waits for Push instead of failing
  std::vector<std::size_t> read_sizes;  // the buffer size of every read

  // Queues a packet for a read waiting in `hold`.
  void Push(Bytes packet) {
    reads.push_back(std::move(packet));
    wake_.cancel();
  }

  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override {
    read_sizes.push_back(buffer.size());
    while (reads.empty() && hold) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reads.empty()) co_return std::unexpected(flow::Error("file already closed"));
    Bytes p = std::move(reads.front());
    reads.pop_front();
    const std::size_t n = std::min(p.size(), buffer.size());
    std::copy_n(p.begin(), n, buffer.begin());
    co_return n;
  }

  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(packet.begin(), packet.end());
    co_return flow::Status{};
  }

  flow::Status WriteBlocking(std::span<const std::uint8_t> packet) override {
    std::unique_lock lock(mutex_);
    ++held_writes_;
    released_.wait(lock, [this] { return !held_; });
    --held_writes_;
    writes_.emplace_back(packet.begin(), packet.end());
    return {};
  }

  // Whether a write of the writer thread waits in HoldThreadWrites.
  bool ThreadWriteHeld() const {
    std::lock_guard lock(mutex_);
    return held_ && held_writes_ > 0;
  }

  // While held, the writer thread's writes wait, as on a device that takes nothing.
  void HoldThreadWrites(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }

  void Interrupt() override {}

  std::vector<Bytes> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  void ClearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
  }

 private:
  asio::steady_timer wake_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int held_writes_ = 0;
  std::vector<Bytes> writes_;
};

}  // namespace trelk::tunlink

#endif
