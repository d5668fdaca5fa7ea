// A TCP connection's endpoint: the connection machine of one four-tuple, the waits of the task
// that reads and the task that writes, and their deadlines. TcpStream is the stream adapter the
// relays use.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "netstack/stack/timer_wheel.h"
#include "netstack/stack/waiter.h"
#include "netstack/tcp/connection.h"
#include "netstack/wire/address.h"

namespace netstack {

class Stack;

class TcpEndpoint : public std::enable_shared_from_this<TcpEndpoint> {
 public:
  TcpEndpoint(Stack& stack, const FlowId& id);
  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  const FlowId& Id() const { return id_; }

  // Bytes into `out` as soon as any are there (0 only at the end of the stream, after the
  // client's FIN). Waits through the handshake. Fails with Errc::kTimeout after the read
  // deadline, Errc::kClosed after Close, or the reason the connection ended.
  asio::awaitable<std::expected<size_t, std::error_code>> Read(std::span<uint8_t> out);
  // Queues all of `data` for sending, waiting for room as needed; fails like Read, and with
  // Errc::kWriteShutdown after CloseWrite. `more`: the caller writes again at once
  // (tcp::Connection::Write).
  asio::awaitable<std::expected<size_t, std::error_code>> Write(std::span<const uint8_t> data,
                                                                bool more = false);
  // The bytes received and not yet read, as up to two views into the receive buffer, valid until
  // the stack next runs; Consume takes the first `n` of them, as a Read of them would.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> Received() const;
  void Consume(size_t n);
  // The send buffer's free room as up to two views, valid until the stack next runs (none while
  // a Write would wait); Commit queues the first `n` bytes filled in, as a Write of them would.
  std::pair<std::span<uint8_t>, std::span<uint8_t>> Room();
  void Commit(size_t n, bool more);
  // Sends a FIN after what is queued; reading goes on.
  std::expected<void, std::error_code> CloseWrite();
  // Ends this side's use: FIN after queued data, a reset if unread data is left or arrives.
  void Close();
  // Resets the connection at once.
  void Abort();

  void SetReadDeadline(std::optional<Clock::time_point> at);
  void SetWriteDeadline(std::optional<Clock::time_point> at);

  // Tuning. Buffer sizes are clamped to the stack's ranges.
  void SetKeepalive(bool on);
  std::expected<void, std::error_code> SetKeepaliveIdle(Clock::duration idle);
  std::expected<void, std::error_code> SetKeepaliveInterval(Clock::duration interval);
  std::expected<void, std::error_code> SetKeepaliveCount(int probes);
  void SetSendBufferSize(size_t bytes);
  void SetReceiveBufferSize(size_t bytes);

  tcp::State State() const { return conn_ ? conn_->state() : tcp::State::kClosed; }
  const tcp::Connection* Connection() const { return conn_.get(); }

 private:
  friend class Stack;

  void Open(const tcp::Segment& syn, const tcp::Config& config);
  void OnEvents(unsigned events);
  // The error that ends reads and writes now, if any.
  std::optional<std::error_code> Failure() const;
  void ApplyKeepalive();
  void Detach();

  Stack* stack_;
  FlowId id_;
  std::unique_ptr<tcp::Connection> conn_;
  bool closed_ = false;      // Close or Abort was called
  bool write_shut_ = false;  // CloseWrite was called
  bool in_flight_ = false;   // counted among the forwarder's requests until the handshake ends
  bool detached_ = false;    // the stack closed
  bool held_ = false;        // new data waits for room in the link's queue
  tcp::Keepalive keepalive_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  Waiter reader_;
  Waiter writer_;
  TimerWheel<TcpEndpoint>::Entry timer_{*this};  // its next wake-up in the stack's timers
  // The last packet sent, when it was a pure ACK: its ticket in the link's queue and its number.
  struct QueuedAck {
    uint64_t ticket = 0;
    uint32_t ack = 0;
  };
  std::optional<QueuedAck> queued_ack_;
};

// The stream adapter: owns its endpoint's use and closes it when dropped.
class TcpStream {
 public:
  explicit TcpStream(std::shared_ptr<TcpEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  TcpStream(TcpStream&&) = default;
  TcpStream& operator=(TcpStream&&) = default;
  ~TcpStream() {
    if (endpoint_) endpoint_->Close();
  }

  asio::awaitable<std::expected<size_t, std::error_code>> Read(std::span<uint8_t> out) {
    return endpoint_->Read(out);
  }
  asio::awaitable<std::expected<size_t, std::error_code>> Write(std::span<const uint8_t> data,
                                                                bool more = false) {
    return endpoint_->Write(data, more);
  }
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> Received() const {
    return endpoint_->Received();
  }
  void Consume(size_t n) { endpoint_->Consume(n); }
  std::pair<std::span<uint8_t>, std::span<uint8_t>> Room() { return endpoint_->Room(); }
  void Commit(size_t n, bool more) { endpoint_->Commit(n, more); }
  std::expected<void, std::error_code> CloseWrite() { return endpoint_->CloseWrite(); }
  void Close() { endpoint_->Close(); }
  void SetReadDeadline(std::optional<Clock::time_point> at) { endpoint_->SetReadDeadline(at); }
  void SetWriteDeadline(std::optional<Clock::time_point> at) { endpoint_->SetWriteDeadline(at); }
  void SetDeadline(std::optional<Clock::time_point> at) {
    endpoint_->SetReadDeadline(at);
    endpoint_->SetWriteDeadline(at);
  }
  const AddrPort& LocalAddress() const { return endpoint_->Id().local; }
  const AddrPort& RemoteAddress() const { return endpoint_->Id().remote; }
  TcpEndpoint& Endpoint() { return *endpoint_; }

 private:
  std::shared_ptr<TcpEndpoint> endpoint_;
};

}  // namespace netstack
