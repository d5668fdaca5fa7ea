// The engine's SOCKS5 client: TCP streams through CONNECT, UDP packet sessions through UDP
// ASSOCIATE, optionally with a username and password. The proxy is reached only through its
// candidate addresses; nothing here resolves a name.
#ifndef TRELK_SOCKS5_DIALER_H
#define TRELK_SOCKS5_DIALER_H

#include <chrono>
#include <optional>
#include <string>

#include "cooldown/gate.h"
#include "flow/upstream.h"
#include "proxyaddr/addresses.h"

namespace trelk::socks5 {

// How long a refused UDP ASSOCIATE keeps the dialer from trying UDP again.
inline constexpr std::chrono::nanoseconds kRefusalTTL = std::chrono::seconds(60);
// The bound of a handshake whose context has no deadline of its own.
inline constexpr flow::Duration kHandshakeFallback = std::chrono::seconds(10);
// The send and receive buffers asked for on every relay socket.
inline constexpr int kRelayBuffer = 262144;

class Dialer final : public flow::Upstream, public flow::UDPProber {
 public:
  // address: the first candidate's text, shown by Description. A login is offered when username
  // is not empty. refusalTTL and now: the refusal gate's time-to-live and clock.
  Dialer(proxyaddr::DialFunc dial, std::string address, std::string username, std::string password,
         std::chrono::nanoseconds refusalTTL = kRefusalTTL,
         cooldown::Gate::Now now = &cooldown::MonotonicNow);

  // "socks5://user@address" or "socks5://address"; never the password.
  std::string Description() const override;
  // The proxy connection itself, positioned right after the CONNECT reply.
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context ctx,
                                                                       flow::Target target) override;
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context ctx) override;
  // False for kRefusalTTL after the proxy refused UDP ASSOCIATE.
  bool MayCarryUDP() const override;

  // Whether the proxy grants UDP ASSOCIATE, each attempt bounded by perAttempt: false when it
  // does not or cannot be reached, nullopt when ctx ended. Leaves the refusal gate alone.
  asio::awaitable<std::optional<bool>> ProbeUDP(flow::Context ctx, flow::Duration perAttempt) override;

 private:
  asio::awaitable<flow::Status> connect(flow::Context ctx, flow::Stream& conn,
                                        const flow::Target& target) const;
  // The relay's address and port as the proxy announced them.
  asio::awaitable<flow::Result<asio::ip::udp::endpoint>> associate(flow::Context ctx,
                                                                   flow::Stream& conn) const;
  void noteRefusal(const flow::Error& error);

  const proxyaddr::DialFunc dial_;
  const std::string address_;
  const std::string username_;
  const std::string password_;
  cooldown::Gate refused_;
};

}  // namespace trelk::socks5

#endif
