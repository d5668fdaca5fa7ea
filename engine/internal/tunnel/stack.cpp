/*
 * Builds the user-space stack behind the tunnel and decides what becomes of each new flow.
 * NewStack sets the options, installs the forwarders and the echo answer, and attaches the link
 * last. From then on a new TCP or UDP flow goes to the handler's Route first; only an accepted one
 * gets an endpoint, which is wrapped and handed over together with its decision. The forwarders
 * keep a reference to the handler, so it must outlive the stack.
 */
#include "tunnel/stack.h"

#include <string>

#include "log/log.h"
#include "netstack/stack/echo.h"

namespace trelk::tunnel {

namespace {

// The four-part identity of a flow, local port first.
std::string Identity(const netstack::FlowId& id) {
  return "{" + std::to_string(id.local.port) + " " + id.local.addr.ToString() + " " +
         std::to_string(id.remote.port) + " " + id.remote.addr.ToString() + "}";
}

// `what` is a format string with one %s, which takes the stack's message; success becomes an empty
// status, so callers can return the result as it is.
flow::Status Check(const netstack::Status& status, std::string_view what) {
  if (status) return {};
  return std::unexpected(flow::Errorf(what, status.error().message()));
}

// Takes only the option's name: "send buffer" refused with "invalid argument" reads "set TCP send
// buffer: invalid argument".
flow::Status CheckTcp(const netstack::Status& status, std::string_view name) {
  if (status) return {};
  return std::unexpected(flow::Errorf("set TCP %s: %s", name, status.error().message()));
}

flow::Status AttachTun(netstack::Stack& stack, tunlink::Endpoint& link) {
  if (auto s = Check(stack.CreateNic(kNic, link), "create NIC: %s"); !s) return s;
  // Clients address hosts anywhere, none of them assigned to this interface. Promiscuous mode lets
  // their packets in, and spoofing lets replies leave with the address the client asked for as
  // source.
  if (auto s = Check(stack.SetPromiscuousMode(kNic, true), "set promiscuous mode: %s"); !s) return s;
  if (auto s = Check(stack.SetSpoofing(kNic, true), "set spoofing: %s"); !s) return s;
  // Two zero-length prefixes match every IPv4 and IPv6 destination, so all replies go out through
  // the one interface.
  stack.SetRouteTable({{netstack::Subnet{netstack::Address::Parse("0.0.0.0"), 0}, kNic},
                       {netstack::Subnet{netstack::Address::Parse("::"), 0}, kNic}});
  return {};
}

void InstallForwarders(netstack::Stack& stack, const StackSettings& settings, FlowHandler& handler) {
  // The settings are captured by value because the forwarder runs long after the caller's
  // reference may have ended.
  stack.SetTcpForwarder(netstack::Stack::kDefaultReceiveWindow, kMaxRequestsInFlight,
                        [&handler, settings](netstack::TcpForwarderRequest& request) {
                          const netstack::FlowId& id = request.Id();
                          std::unique_ptr<FlowHandler::Decision> decision =
                              handler.Route(Protocol::kTCP, id.local, id.remote);
                          // Deciding before an endpoint exists means a refused client sees a reset
                          // and no handshake; Complete(true) is what sends it.
                          if (!decision || decision->Refused()) return request.Complete(true);
                          std::error_code error;
                          std::shared_ptr<netstack::TcpEndpoint> endpoint = request.CreateEndpoint(error);
                          if (!endpoint) {
                            // The decision was accepted but no one will serve the flow, so its
                            // place must be given back here; on success that duty passes to the
                            // handler with the decision.
                            decision->Release();
                            request.Complete(true);
                            log::Debugf("tcp: could not accept %v: %v", Identity(id), error.message());
                            return;
                          }
                          request.Complete(false);
                          // Tuned before the handover, so the handler never sees a stream without
                          // its keepalive and buffer sizes.
                          TuneAccepted(*endpoint, settings);
                          handler.HandleTCP(netstack::TcpStream(std::move(endpoint)), std::move(decision));
                        });
  stack.SetUdpForwarder([&handler](netstack::UdpForwarderRequest& request) {
    const netstack::FlowId& id = request.Id();
    std::unique_ptr<FlowHandler::Decision> decision = handler.Route(Protocol::kUDP, id.local, id.remote);
    // Returning false leaves the datagram unclaimed, and the stack answers it with an ICMP port
    // unreachable.
    if (!decision || decision->Refused()) return false;
    std::error_code error;
    std::shared_ptr<netstack::UdpEndpoint> endpoint = request.CreateEndpoint(error);
    if (!endpoint) {
      decision->Release();
      log::Debugf("udp: could not create an endpoint for %v: %v", Identity(id), error.message());
      return false;
    }
    handler.HandleUDP(netstack::UdpConn(std::move(endpoint)), std::move(decision));
    return true;
  });
}

}  // namespace

flow::Status ConfigureStack(netstack::Stack& stack, const StackSettings& settings) {
  for (netstack::IpVersion v : {netstack::IpVersion::kV4, netstack::IpVersion::kV6}) {
    if (auto s = Check(stack.SetDefaultTtl(v, 64), "set default TTL: %s"); !s) return s;
    if (auto s = Check(stack.SetForwarding(v, true), "set forwarding: %s"); !s) return s;
  }
  (void)stack.SetIcmpRateLimit(1000, 50);
  // Builds minimum, default and maximum around the configured size. 212992 lies between 4096 and
  // 4194304 and passes; 1024 is too small; -1 becomes 0 instead of wrapping to a huge unsigned
  // number.
  const auto range = [](std::int64_t size) {
    // A negative size cannot be a default; it is handed on as one the stack refuses.
    return netstack::BufferSizeRange{4096, size < 0 ? 0 : static_cast<std::size_t>(size), 4194304};
  };
  if (auto s = CheckTcp(stack.SetTcpSendBufferRange(range(settings.tcp_send_buffer)), "send buffer"); !s)
    return s;
  if (auto s = CheckTcp(stack.SetTcpReceiveBufferRange(range(settings.tcp_receive_buffer)), "receive buffer");
      !s) {
    return s;
  }
  stack.SetTcpRingMemory(settings.ring_memory);
  if (auto s = CheckTcp(stack.SetTcpCongestionControl("reno"), "congestion control"); !s) return s;
  if (auto s = CheckTcp(stack.SetTcpDelay(false), "delay"); !s) return s;
  if (auto s = CheckTcp(stack.SetTcpModerateReceiveBuffer(false), "moderate receive buffer"); !s) return s;
  if (auto s = CheckTcp(stack.SetTcpSack(true), "SACK"); !s) return s;
  return CheckTcp(stack.SetTcpRecovery(1), "recovery");
}

// The casts rely on ConfigureStack having refused negative sizes already. With these keepalive
// values a vanished peer is given up after about 60 + 9 × 30 = 330 seconds of silence.
void TuneAccepted(netstack::TcpEndpoint& endpoint, const StackSettings& settings) {
  endpoint.SetKeepalive(true);
  endpoint.SetSendBufferSize(static_cast<std::size_t>(settings.tcp_send_buffer));
  endpoint.SetReceiveBufferSize(static_cast<std::size_t>(settings.tcp_receive_buffer));
  if (auto s = endpoint.SetKeepaliveIdle(std::chrono::seconds(60)); !s) {
    log::Debugf("tcp: could not set keepalive: %v", s.error().message());
  }
  if (auto s = endpoint.SetKeepaliveInterval(std::chrono::seconds(30)); !s) {
    log::Debugf("tcp: could not set keepalive: %v", s.error().message());
  }
  if (auto s = endpoint.SetKeepaliveCount(9); !s) {
    log::Debugf("tcp: could not set keepalive probes: %v", s.error().message());
  }
}

flow::Result<std::unique_ptr<netstack::Stack>> NewStack(asio::any_io_executor executor,
                                                        tunlink::Endpoint& link,
                                                        const StackSettings& settings, FlowHandler& handler) {
  auto stack = std::make_unique<netstack::Stack>(executor);
  if (auto s = ConfigureStack(*stack, settings); !s) {
    stack->Close();
    return std::unexpected(s.error());
  }
  // The forwarders are in place before the link is attached, so no packet arrives before they
  // can take it.
  InstallForwarders(*stack, settings, handler);
  // The echo handler outlives this function, while the local unique_ptr is moved out to the
  // caller. The stack object itself does not move, so a plain pointer to it stays valid.
  netstack::Stack* raw = stack.get();
  stack->SetIcmpV4Handler(
      [raw](const netstack::IcmpPacket& p) { return netstack::AnswerEcho(*raw, kNic, p); });
  if (auto s = AttachTun(*stack, link); !s) {
    stack->Close();
    return std::unexpected(s.error());
  }
  return stack;
}

}  // namespace trelk::tunnel
