// The stack's TCP connection as the engine's Stream, so the relays and the DNS server treat it
// like any other connection.
#ifndef TRELK_TUNNEL_STREAM_H
#define TRELK_TUNNEL_STREAM_H

#include "flow/stream.h"
#include "netstack/stack/tcp_endpoint.h"

namespace trelk::tunnel {

class StackStream final : public flow::Stream {
 public:
  explicit StackStream(netstack::TcpStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> data) override;
  asio::awaitable<flow::Status> CloseWrite() override;
  void Close() override;
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> deadline) override;
  flow::Status SetWriteDeadline(std::optional<flow::TimePoint> deadline) override;

 private:
  netstack::TcpStream stream_;
  bool closed_ = false;
};

}  // namespace trelk::tunnel

#endif
