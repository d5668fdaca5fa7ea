// One UDP ASSOCIATE session: datagrams go to and come from the relay through a connected UDP
// socket, and the TCP connection that asked for the session stays open beside it. When the proxy
// drops that connection the session ends.
#ifndef TRELK_SOCKS5_SESSION_H
#define TRELK_SOCKS5_SESSION_H

#include <asio/ip/udp.hpp>
#include <memory>

#include "flow/upstream.h"

namespace trelk::socks5 {

class Session final : public flow::PacketSession {
 public:
  // Takes the open relay socket and the control connection, and starts watching the latter.
  Session(asio::ip::udp::socket relay, std::unique_ptr<flow::Stream> control);
  ~Session() override;

  asio::awaitable<flow::Status> WriteTo(std::span<const std::uint8_t> payload, flow::Target target) override;
  asio::awaitable<flow::Result<flow::Datagram>> ReadFrom(std::span<std::uint8_t> buffer) override;
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> deadline) override;
  // Closes the relay socket, then the control connection; once.
  void Close() override;

 private:
  struct State;
  static asio::awaitable<void> watchControl(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;  // shared with the control watch and pending operations
};

}  // namespace trelk::socks5

#endif
