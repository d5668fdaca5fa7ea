/*
 * Connects the network stack to the DNS resolver: a UDP flow is wrapped in a packet connection for
 * the length of one serve call, while a TCP stream is passed on as it is. Reads report the flow's
 * one client as the sender, and writes to anyone else are rejected before they reach the stack.
 */
#include "local_dns.h"

#include "netstack/stack/error.h"

namespace trelk {
namespace {

// Gives the stack's closed code the engine's own closed error; other codes are wrapped unchanged.
flow::Error Convert(std::error_code code) {
  if (code == netstack::Errc::kClosed) return flow::ClosedError();
  return flow::Error(code);
}

asio::ip::udp::endpoint Endpoint(const netstack::AddrPort& address) {
  const std::optional<flow::AddrPort> converted = tunnel::AddrPortFromAddress(address);
  // An address that does not convert yields a default endpoint, not an error.
  if (!converted) return {};
  return {converted->Addr, converted->Port};
}

}  // namespace

FlowPacketConn::FlowPacketConn(netstack::UdpConn& conn)
    : conn_(conn), client_(Endpoint(conn.RemoteAddress())) {}

asio::awaitable<flow::Result<dns::Packet>> FlowPacketConn::ReadFrom(std::span<uint8_t> buffer) {
  auto n = co_await conn_.Read(buffer);
  if (!n) co_return std::unexpected(Convert(n.error()));
  co_return dns::Packet{*n, client_};
}

asio::awaitable<flow::Status> FlowPacketConn::WriteTo(std::span<const uint8_t> payload,
                                                      asio::ip::udp::endpoint to) {
  if (to != client_)
    co_return std::unexpected(flow::Errorf("this flow answers only %v, not %v", client_, to));
  if (auto sent = conn_.Write(payload); !sent) co_return std::unexpected(Convert(sent.error()));
  co_return flow::Status{};
}

flow::Status FlowPacketConn::SetReadDeadline(std::optional<flow::TimePoint> deadline) {
  conn_.SetReadDeadline(deadline);
  return {};
}

asio::awaitable<void> LocalDNS::ServeStream(flow::Stream& conn, flow::AddrPort destination) {
  co_await resolver_->ServeStream(conn, destination.Addr);
}

asio::awaitable<void> LocalDNS::ServePacket(netstack::UdpConn& conn, flow::AddrPort destination) {
  // Lives in this coroutine's frame, so it lasts until the resolver has finished with it.
  FlowPacketConn packets(conn);
  co_await resolver_->ServePacket(packets, destination.Addr);
}

}  // namespace trelk
