// The stack's connections as the engine's: a TCP connection as a Stream, so the relays and the
// DNS server treat it like any other connection, and a UDP flow as the datagram relay's client
// side.
#ifndef TRELK_TUNNEL_STREAM_H
#define TRELK_TUNNEL_STREAM_H

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "flow/stream.h"
#include "netstack/stack/tcp_endpoint.h"
#include "netstack/stack/udp_endpoint.h"

namespace trelk::tunnel {

class StackStream final : public flow::Stream {
 public:
  explicit StackStream(netstack::TcpStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> data) override;
  asio::awaitable<flow::Status> WriteMore(std::span<const std::uint8_t> data) override;
  // Lends straight from the stack's receive buffer.
  std::array<std::span<const std::uint8_t>, 2> Received() override;
  void Consume(std::size_t bytes) override;
  std::array<std::span<std::uint8_t>, 2> Room() override;
  void Commit(std::size_t bytes, bool more) override;
  bool Lends() const override { return true; }
  asio::awaitable<flow::Status> CloseWrite() override;
  void Close() override;
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> deadline) override;
  flow::Status SetWriteDeadline(std::optional<flow::TimePoint> deadline) override;

 private:
  asio::awaitable<flow::Status> WriteAll(std::span<const std::uint8_t> data, bool more);

  netstack::TcpStream stream_;
  bool closed_ = false;
};

// The client's side of a UDP flow as the datagram relay uses it.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // The next datagram from the client, cut to the buffer's size when longer. Fails with a
  // time-out past the read deadline and kClosed after Close.
  virtual asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) = 0;
  // One datagram to the client, sent from the address and port the client sent to.
  virtual flow::Status Write(std::span<const std::uint8_t> datagram) = 0;
  virtual void SetReadDeadline(std::optional<flow::TimePoint> deadline) = 0;
  // Ends the flow; a pending Read fails with kClosed. Closing twice is harmless.
  virtual void Close() = 0;
  // Ends the flow and tells the client at once that its destination is unreachable (an ICMP port
  // unreachable error, as for a refused flow). Harmless once closed.
  virtual void Refuse() = 0;
};

class StackPacketConn final : public PacketConn {
 public:
  explicit StackPacketConn(netstack::UdpConn& conn) : conn_(conn) {}

  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override;
  flow::Status Write(std::span<const std::uint8_t> datagram) override;
  void SetReadDeadline(std::optional<flow::TimePoint> deadline) override { conn_.SetReadDeadline(deadline); }
  void Close() override { conn_.Close(); }
  void Refuse() override { conn_.Refuse(); }

 private:
  netstack::UdpConn& conn_;
};

}  // namespace trelk::tunnel

#endif
