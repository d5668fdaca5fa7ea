// The flow handler: decides once per new flow, before the stack accepts it, whether it is refused,
// answered by the local DNS server or relayed through the proxy, and to which target (the name
// behind a fake address, or the address itself); then serves each accepted flow on a task.
#ifndef TRELK_TUNNEL_HANDLER_H
#define TRELK_TUNNEL_HANDLER_H

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "cooldown/gate.h"
#include "fakeip/mapper.h"
#include "flow/stream.h"
#include "flow/target.h"
#include "flow/upstream.h"
#include "membudget/budget.h"
#include "netstack/stack/udp_endpoint.h"
#include "quicmiss/list.h"
#include "slots/limit.h"
#include "tunnel/stack.h"
#include "tunnel/tcp_relay.h"
#include "tunnel/udp_relay.h"

namespace trelk::tunnel {

// The local DNS server as the handler uses it.
class DNS {
 public:
  virtual ~DNS() = default;
  // Serve one flow until it ends; `destination` is the address the client sent to.
  virtual asio::awaitable<void> ServeStream(flow::Stream& conn, flow::AddrPort destination) = 0;
  virtual asio::awaitable<void> ServePacket(netstack::UdpConn& conn, flow::AddrPort destination) = 0;
};

enum class Verdict { kRefuse, kDNS, kRelay };

const char* ProtocolText(Protocol protocol);

struct RouteDecision final : FlowHandler::Decision {
  Verdict verdict = Verdict::kRefuse;
  flow::AddrPort destination;
  flow::AddrPort client;              // relay verdicts
  flow::Target target;                // relay verdicts
  std::optional<slots::Place> place;  // only a UDP relay decision holds one

  bool Refused() const override { return verdict == Verdict::kRefuse; }
  void Release() override {
    if (place) place->Release();
  }
};

// A stack address of 4 or 16 bytes; an IPv4-mapped IPv6 address becomes the IPv4 address.
std::optional<flow::AddrPort> AddrPortFromAddress(const netstack::AddrPort& address);

// The gates that let a flood of refusals at the connection limit log once a second per protocol,
// shared by the handlers of every shard.
struct RefusalLog {
  cooldown::Gate tcp{std::chrono::seconds(1)};
  cooldown::Gate udp{std::chrono::seconds(1)};
};

struct HandlerConfig {
  std::shared_ptr<flow::Upstream> upstream;
  std::shared_ptr<DNS> dns;  // none: DNS flows are refused
  std::shared_ptr<fakeip::Mapper> names;
  std::shared_ptr<quicmiss::List> quic;
  slots::Limit slots;  // "max_conns" places, and the descriptors the flows may hold
  bool allow_ipv6 = true;
  bool trace_udp = false;  // log every relayed datagram
  std::shared_ptr<membudget::Budget> budget =
      nullptr;  // what the relays' buffers are charged to; none: no bound
  std::shared_ptr<RefusalLog> refusal_log = nullptr;  // none: the handler's own
};

class Handler final : public FlowHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(asio::any_io_executor executor, HandlerConfig config);

  std::unique_ptr<FlowHandler::Decision> Route(Protocol protocol, const netstack::AddrPort& local,
                                               const netstack::AddrPort& remote) override;
  void HandleTCP(netstack::TcpStream stream, std::unique_ptr<FlowHandler::Decision> decision) override;
  void HandleUDP(netstack::UdpConn conn, std::unique_ptr<FlowHandler::Decision> decision) override;

  // Serves one accepted TCP connection and closes it.
  asio::awaitable<void> ServeTCP(flow::Stream& conn, RouteDecision decision);
  // Serves one accepted UDP flow and closes it.
  asio::awaitable<void> ServeUDP(netstack::UdpConn& conn, RouteDecision decision);

  const TcpRelay& Tcp() const { return tcp_; }
  const UdpRelay& Udp() const { return udp_; }
  std::int64_t IPv6Refused() const { return ipv6_refused_.load(); }
  std::int64_t FakeMissed() const { return fake_missed_.load(); }
  std::int64_t QUICRefused() const { return quic_refused_.load(); }
  std::int64_t UDPRefused() const { return udp_refused_.load(); }
  std::int64_t TCPRefused() const { return tcp_refused_.load(); }
  // The flows accepted and served: relayed, or answered by the DNS server.
  std::int64_t Carried() const { return carried_.load(); }

 private:
  std::optional<flow::Target> TargetFor(Protocol protocol, const flow::AddrPort& destination);
  void RefuseOverLimit(Protocol protocol, const flow::Target& target);

  asio::any_io_executor executor_;
  HandlerConfig config_;
  TcpRelay tcp_;
  UdpRelay udp_;
  std::atomic<std::int64_t> ipv6_refused_{0};
  std::atomic<std::int64_t> fake_missed_{0};
  std::atomic<std::int64_t> quic_refused_{0};
  std::atomic<std::int64_t> udp_refused_{0};
  std::atomic<std::int64_t> tcp_refused_{0};
  std::atomic<std::int64_t> carried_{0};
};

}  // namespace trelk::tunnel

#endif
