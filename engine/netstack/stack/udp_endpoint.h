// A UDP flow's endpoint: the datagrams between one client address and port and one local
// address and port. Received datagrams wait in a bounded queue; UdpConn is the datagram adapter
// the relays use.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "netstack/stack/waiter.h"
#include "netstack/wire/address.h"

namespace netstack {

class Stack;

class UdpEndpoint {
 public:
  // Bytes of datagrams an endpoint holds before it drops new ones.
  static constexpr size_t kDefaultReceiveBuffer = 212992;

  UdpEndpoint(Stack& stack, const FlowId& id);
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  const FlowId& Id() const { return id_; }

  // The next datagram, cut to `out`'s size when longer; its full length never exceeds what
  // comes back, so a buffer one byte longer than the largest wanted datagram shows over-long
  // ones. Fails with Errc::kTimeout after the read deadline and Errc::kClosed once closed.
  asio::awaitable<std::expected<size_t, std::error_code>> Read(std::span<uint8_t> out);
  // Sends one datagram to the client from the flow's local address.
  std::expected<size_t, std::error_code> Write(std::span<const uint8_t> datagram);

  void SetReadDeadline(std::optional<Clock::time_point> at);
  void SetReceiveBufferSize(size_t bytes) { receive_limit_ = bytes; }
  // Ends the flow: the stack forgets it (a later datagram starts a new flow) and a waiting read
  // fails.
  void Close();
  // Ends the flow and tells the client that its destination port is unreachable, as the stack
  // answers a datagram that no flow takes: the ICMP error quotes the headers of the flow's
  // datagrams.
  void Refuse();
  bool Closed() const { return closed_; }

 private:
  friend class Stack;

  // From the stack: queue a received datagram, or count it dropped when the queue is full.
  bool Enqueue(std::span<const uint8_t> datagram);
  // From the stack when it closes.
  void Detach();

  Stack* stack_;
  FlowId id_;
  bool closed_ = false;
  // Queued datagrams as [2-byte length][bytes] records from `head_` on.
  std::vector<uint8_t> queue_;
  size_t head_ = 0;
  size_t held_ = 0;  // payload bytes queued
  size_t receive_limit_ = kDefaultReceiveBuffer;
  Deadline read_deadline_;
  Waiter reader_;
};

// The datagram adapter: owns its endpoint's use and closes it when dropped.
class UdpConn {
 public:
  explicit UdpConn(std::shared_ptr<UdpEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  UdpConn(UdpConn&&) = default;
  UdpConn& operator=(UdpConn&&) = default;
  ~UdpConn() {
    if (endpoint_) endpoint_->Close();
  }

  asio::awaitable<std::expected<size_t, std::error_code>> Read(std::span<uint8_t> out) {
    return endpoint_->Read(out);
  }
  std::expected<size_t, std::error_code> Write(std::span<const uint8_t> datagram) {
    return endpoint_->Write(datagram);
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
    endpoint_->SetReadDeadline(at);
  }
  void Close() { endpoint_->Close(); }
  void Refuse() { endpoint_->Refuse(); }
  const AddrPort& LocalAddress() const { return endpoint_->Id().local; }
  const AddrPort& RemoteAddress() const { return endpoint_->Id().remote; }

 private:
  std::shared_ptr<UdpEndpoint> endpoint_;
};

}  // namespace netstack
