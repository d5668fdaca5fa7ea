// The local DNS server as the flow handler serves it: UDP flows of the stack through a packet
// adapter, TCP connections to port 53 as streams.
#ifndef TRELK_LOCAL_DNS_H
#define TRELK_LOCAL_DNS_H

#include <memory>

#include "dns/server.h"
#include "netstack/stack/udp_endpoint.h"
#include "tunnel/handler.h"

namespace trelk {

// One UDP flow of the stack as the DNS server reads and answers it: every datagram comes from
// the flow's client, and answers go back to that client only.
class FlowPacketConn final : public dns::PacketConn {
 public:
  explicit FlowPacketConn(netstack::UdpConn& conn);

  asio::awaitable<flow::Result<dns::Packet>> ReadFrom(std::span<uint8_t> buffer) override;
  asio::awaitable<flow::Status> WriteTo(std::span<const uint8_t> payload,
                                        asio::ip::udp::endpoint to) override;
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> deadline) override;

 private:
  netstack::UdpConn& conn_;
  asio::ip::udp::endpoint client_;
};

class LocalDNS final : public tunnel::DNS {
 public:
  explicit LocalDNS(std::shared_ptr<dns::Resolver> resolver) : resolver_(std::move(resolver)) {}

  asio::awaitable<void> ServeStream(flow::Stream& conn, flow::AddrPort destination) override;
  asio::awaitable<void> ServePacket(netstack::UdpConn& conn, flow::AddrPort destination) override;

 private:
  std::shared_ptr<dns::Resolver> resolver_;
};

}  // namespace trelk

#endif
