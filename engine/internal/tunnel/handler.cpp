/*
 * Route runs a fixed order of checks on a decision that starts as a refusal, so an early return
 * refuses the flow. The decision then comes back through HandleTCP or HandleUDP, which move it
 * into a task that runs ServeTCP or ServeUDP. A UDP flow's place is taken in Route and travels
 * inside the decision, while a TCP flow's place is taken only in ServeTCP. HandleTCP and HandleUDP
 * call shared_from_this, so a handler that gets flows this way must be owned by a shared_ptr.
 */
#include "tunnel/handler.h"

#include "flow/task.h"
#include "log/log.h"
#include "tunnel/stream.h"

namespace trelk::tunnel {
namespace {

std::string Text(const flow::AddrPort& address) {
  return flow::Target::OfAddr(address.Addr, address.Port).String();
}

}  // namespace

const char* ProtocolText(Protocol protocol) { return protocol == Protocol::kTCP ? "tcp" : "udp"; }

std::optional<flow::AddrPort> AddrPortFromAddress(const netstack::AddrPort& address) {
  const netstack::Address& a = address.addr;
  if (a.IsV4()) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(a.Data(), 4, bytes.begin());
    return flow::AddrPort{asio::ip::address_v4(bytes), address.port};
  }
  if (a.IsV6()) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(a.Data(), 16, bytes.begin());
    const asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped())
      return flow::AddrPort{asio::ip::make_address_v4(asio::ip::v4_mapped, v6), address.port};
    return flow::AddrPort{v6, address.port};
  }
  return std::nullopt;
}

// The relays read config_, not the moved-from parameter, so config_ must stay declared before tcp_
// and udp_. The upstream is dereferenced here and must not be null.
Handler::Handler(asio::any_io_executor executor, HandlerConfig config)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      tcp_(*config_.upstream, config_.budget),
      udp_(*config_.upstream, config_.quic, config_.trace_udp, {}, config_.budget) {
  // From here on refusal_log is set, which lets RefuseOverLimit use it without a check.
  if (!config_.refusal_log) config_.refusal_log = std::make_shared<RefusalLog>();
}

// `local` is the address the client sent to and `remote` is the client itself. The first check
// that applies settles the flow, so a refusal raises at most one counter.
std::unique_ptr<FlowHandler::Decision> Handler::Route(Protocol protocol, const netstack::AddrPort& local,
                                                      const netstack::AddrPort& remote) {
  auto decision = std::make_unique<RouteDecision>();
  const std::optional<flow::AddrPort> destination = AddrPortFromAddress(local);
  if (!destination) return decision;
  const std::optional<flow::AddrPort> client = AddrPortFromAddress(remote);
  if (!client) return decision;
  decision->destination = *destination;

  // DNS comes before the IPv6 and limit checks, so it is answered even with IPv6 off or no place
  // left, and it takes no place.
  if (destination->Port == 53) {
    if (!config_.dns) {
      log::Debugf("%s %s: no local DNS server in this engine, refusing", ProtocolText(protocol),
                  Text(*destination));
      return decision;
    }
    decision->verdict = Verdict::kDNS;
    return decision;
  }
  // This precedes the name lookup, so a fake IPv6 address is refused here too when IPv6 is off.
  if (!config_.allow_ipv6 && destination->Addr.is_v6()) {
    ipv6_refused_.fetch_add(1);
    return decision;
  }
  std::optional<flow::Target> target = TargetFor(protocol, *destination);
  if (!target) return decision;

  if (protocol == Protocol::kUDP) {
    // Asked before MayCarryUDP, so a flow that fails both checks is counted as a QUIC refusal
    // only.
    if (target->IsName() && udp_.RefusesQUIC(target->Name, target->Port)) {
      quic_refused_.fetch_add(1);
      return decision;
    }
    if (!config_.upstream->MayCarryUDP()) {
      udp_refused_.fetch_add(1);
      return decision;
    }
    // Taking the place now, not just looking, keeps it reserved until the flow is served.
    decision->place = config_.slots.TryTake(slots::kDatagramDescriptors);
    if (!decision->place) {
      RefuseOverLimit(protocol, *target);
      return decision;
    }
    decision->verdict = Verdict::kRelay;
    decision->client = *client;
    decision->target = std::move(*target);
    return decision;
  }

  // This only looks: the limit can still fill before ServeTCP takes the place, so ServeTCP has to
  // handle that case again.
  if (config_.slots.Full(slots::kStreamDescriptors)) {
    RefuseOverLimit(protocol, *target);
    return decision;
  }
  decision->verdict = Verdict::kRelay;
  decision->client = *client;
  decision->target = std::move(*target);
  return decision;
}

// A fake address without a name must not fall through to the last line, which would relay the fake
// address itself as the target.
std::optional<flow::Target> Handler::TargetFor(Protocol protocol, const flow::AddrPort& destination) {
  if (config_.names) {
    if (std::optional<std::string> name = config_.names->Lookup(destination.Addr)) {
      return flow::Target::OfName(std::move(*name), destination.Port);
    }
    if (config_.names->Contains(destination.Addr)) {
      fake_missed_.fetch_add(1);
      log::Debugf("%s %s: not a name of this session, refusing", ProtocolText(protocol), Text(destination));
      return std::nullopt;
    }
  }
  return flow::Target::OfAddr(destination.Addr, destination.Port);
}

void Handler::RefuseOverLimit(Protocol protocol, const flow::Target& target) {
  const bool udp = protocol == Protocol::kUDP;
  (udp ? udp_refused_ : tcp_refused_).fetch_add(1);
  // A flood of flows over the limit is counted in full but logged once a second.
  cooldown::Gate& gate = udp ? config_.refusal_log->udp : config_.refusal_log->tcp;
  // The counter has already risen, so a shut gate drops only the log line.
  if (gate.IsShut()) return;
  gate.Shut();
  const char* reason =
      config_.slots.Full() ? "concurrent connection limit reached" : "descriptor budget reached";
  if (udp) {
    log::Debugf("udp %s refused: %s", target.String(), reason);
  } else {
    log::Errorf("tcp %s refused: %s", target.String(), reason);
  }
}

void Handler::HandleTCP(netstack::TcpStream stream, std::unique_ptr<FlowHandler::Decision> decision) {
  // The stack only hands back decisions that Route made.
  RouteDecision own = std::move(static_cast<RouteDecision&>(*decision));
  carried_.fetch_add(1, std::memory_order_relaxed);
  flow::Spawn(executor_,
              [self = shared_from_this(), stream = std::move(stream),
               own = std::move(own)]() mutable -> asio::awaitable<void> {
                // The wrapper lives in the coroutine's frame, so the reference given to ServeTCP
                // holds until serving ends.
                StackStream conn(std::move(stream));
                co_await self->ServeTCP(conn, std::move(own));
              });
}

void Handler::HandleUDP(netstack::UdpConn conn, std::unique_ptr<FlowHandler::Decision> decision) {
  RouteDecision own = std::move(static_cast<RouteDecision&>(*decision));
  carried_.fetch_add(1, std::memory_order_relaxed);
  flow::Spawn(executor_,
              [self = shared_from_this(), conn = std::move(conn), own = std::move(own)]() mutable
              -> asio::awaitable<void> { co_await self->ServeUDP(conn, std::move(own)); });
}

asio::awaitable<void> Handler::ServeUDP(netstack::UdpConn& conn, RouteDecision decision) {
  if (decision.verdict == Verdict::kDNS && config_.dns) {
    co_await config_.dns->ServePacket(conn, decision.destination);
  } else if (decision.verdict == Verdict::kRelay) {
    StackPacketConn client(conn);
    // The place taken in Route moves on into the relay.
    co_await udp_.Serve(client, decision.target, std::move(decision.place));
  }
  decision.Release();
  conn.Close();
}

asio::awaitable<void> Handler::ServeTCP(flow::Stream& conn, RouteDecision decision) {
  if (decision.verdict == Verdict::kDNS && config_.dns) {
    co_await config_.dns->ServeStream(conn, decision.destination);
  } else if (decision.verdict == Verdict::kRelay) {
    // When no place is left, the refusal is counted and logged here, nothing is dialled, and the
    // connection is closed below.
    if (std::optional<slots::Place> place = config_.slots.TryTake(slots::kStreamDescriptors)) {
      co_await tcp_.Serve(conn, decision.target, std::move(place));
    } else {
      RefuseOverLimit(Protocol::kTCP, decision.target);
    }
  }
  conn.Close();
}

}  // namespace trelk::tunnel
