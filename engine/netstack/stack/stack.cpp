/*
 * Takes IP packets from one attached link, hands them to TCP, UDP or ICMP handling, and builds the
 * packets that go back out through the same link. Inbound, Deliver parses the packet, asks
 * NicAccepts and branches on the protocol; a UDP packet goes to the endpoint of its flow, or to
 * the forwarder's handler, which may create one. Outbound, FindRoute decides whether a packet may
 * leave, ReservePacket writes its IP header straight into the link's queue, the caller fills in
 * the rest, and CommitPacket makes it visible to the link's writer. The link, the table of UDP
 * flows, the counters and the closed flag are shared by these paths. CreateNic has to come before
 * any traffic, and Close ends it for good.
 */
#include "netstack/stack/stack.h"

#include <cstring>

#include "netstack/stack/udp_endpoint.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/icmp.h"
#include "netstack/wire/udp.h"

namespace netstack {

namespace {

// The starting range for both the send and the receive buffer; the maximum also caps the ranges
// set later, through CheckRange.
constexpr size_t kMaxTcpBuffer = 4194304;
constexpr size_t kMinTcpBuffer = 4096;
constexpr size_t kDefaultTcpBuffer = 32768;

// The index into ttl_ and forwarding_. Code below that writes ttl_[1] or picks 0 or 1 by IsV4
// relies on the same order.
int Family(IpVersion v) { return v == IpVersion::kV4 ? 0 : 1; }

Status Fail(Errc e) { return std::unexpected(make_error_code(e)); }

Status CheckRange(const BufferSizeRange& r) {
  // The stack's own limits bound every range; a default outside its range is refused.
  if (r.min < 1 || r.min > r.max || r.max > kMaxTcpBuffer) return Fail(Errc::kInvalidArgument);
  if (r.default_size < r.min || r.default_size > r.max) return Fail(Errc::kInvalidArgument);
  return {};
}

}  // namespace

// Compares the whole bytes of the prefix first, then the bits left over. Addresses of different
// families never match, and a prefix of 0 matches every address of its own family.
bool Subnet::Contains(const Address& a) const {
  if (a.Size() != address.Size()) return false;
  const int bits = prefix;
  if (bits < 0 || static_cast<size_t>(bits) > a.Size() * 8) return false;
  const int whole = bits / 8;
  if (std::memcmp(a.Data(), address.Data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // A prefix that ends on a byte boundary is decided by now. Going on with a full-length one, such
  // as /32 for IPv4, would read a byte past the address.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.Data()[whole] & mask) == (address.Data()[whole] & mask);
}

Stack::Stack(asio::any_io_executor executor)
    : executor_(executor),
      icmp_limit_(1000, 50),
      send_buffer_{kMinTcpBuffer, kDefaultTcpBuffer, kMaxTcpBuffer},
      receive_buffer_{kMinTcpBuffer, kDefaultTcpBuffer, kMaxTcpBuffer},
      timers_(TickOf(Clock::now())),
      timer_(executor),
      random_(std::random_device{}()) {
  iss_secret_[0] = random_();
  iss_secret_[1] = random_();
}

Stack::~Stack() { Close(); }

// Runs once; the destructor's call after an explicit Close returns at once. The stack keeps a
// plain pointer to the link, so the link has to live until this has run.
void Stack::Close() {
  if (closed_) return;
  // Comes before closed_ is set, because ReservePacket refuses everything from then on, including
  // whatever closing TCP would send.
  CloseTcp();
  closed_ = true;
  // Others may hold an endpoint through its shared pointer after the table lets go of it, so each
  // is detached from the stack first.
  udp_.ForEach([](const FlowId&, const std::shared_ptr<UdpEndpoint>& endpoint) { endpoint->Detach(); });
  udp_.Clear();
  if (link_ != nullptr) {
    // The callback set in CreateNic captures this stack, so it is taken off a link that may
    // outlive it.
    link_->SetRelieved({});
    link_->Attach(nullptr);
    link_->Close();
  }
  held_.clear();
}

Status Stack::SetDefaultTtl(IpVersion version, int ttl) {
  if (ttl < 1 || ttl > 255) return Fail(Errc::kInvalidArgument);
  ttl_[Family(version)] = static_cast<uint8_t>(ttl);
  return {};
}

Status Stack::SetForwarding(IpVersion version, bool on) {
  forwarding_[Family(version)] = on;
  return {};
}

Status Stack::SetIcmpRateLimit(double per_second, int burst) {
  if (per_second < 0 || burst < 0) return Fail(Errc::kInvalidArgument);
  // Reset also refills the bucket to `burst`. A burst of 0 stops the errors altogether, since
  // Allow needs a whole token; a rate of 0 lets `burst` more through and then none.
  icmp_limit_.Reset(per_second, burst);
  return {};
}

Status Stack::SetTcpSendBufferRange(const BufferSizeRange& range) {
  if (auto ok = CheckRange(range); !ok) return ok;
  send_buffer_ = range;
  return {};
}

Status Stack::SetTcpReceiveBufferRange(const BufferSizeRange& range) {
  if (auto ok = CheckRange(range); !ok) return ok;
  receive_buffer_ = range;
  return {};
}

// Nothing is stored: the call succeeds only for the one algorithm accepted. The delay, receive
// buffer moderation and recovery setters below work the same way, succeeding for a single value.
Status Stack::SetTcpCongestionControl(std::string_view name) {
  if (name != "reno") return Fail(Errc::kInvalidArgument);
  return {};
}

Status Stack::SetTcpDelay(bool on) {
  if (on) return Fail(Errc::kNotSupported);
  return {};
}

Status Stack::SetTcpModerateReceiveBuffer(bool on) {
  if (on) return Fail(Errc::kNotSupported);
  return {};
}

Status Stack::SetTcpSack(bool on) {
  sack_ = on;
  return {};
}

Status Stack::SetTcpRecovery(int recovery) {
  if (recovery != 1) return Fail(Errc::kNotSupported);
  return {};
}

void Stack::SetTcpForwarder(size_t receive_window, size_t max_in_flight, TcpHandler handler) {
  if (receive_window != kDefaultReceiveWindow) forwarder_window_ = receive_window;
  max_in_flight_ = max_in_flight;
  tcp_handler_ = std::move(handler);
}

// One NIC per stack: link_ is not cleared again, so a second call fails whatever its id. The link
// is borrowed, not owned.
Status Stack::CreateNic(NicId id, ChannelEndpoint& link) {
  if (closed_) return Fail(Errc::kStackClosed);
  if (id <= 0) return Fail(Errc::kInvalidArgument);
  if (link_ != nullptr) return Fail(Errc::kDuplicateNic);
  link_ = &link;
  nic_ = id;
  // Set before Attach, since a link may start its own tasks there and the callback should be in
  // place by then.
  link.SetRelieved([this] { ResumeHeld(); });
  link.Attach(this);
  return {};
}

Status Stack::SetPromiscuousMode(NicId id, bool on) {
  if (link_ == nullptr || id != nic_) return Fail(Errc::kUnknownNic);
  promiscuous_ = on;
  return {};
}

Status Stack::SetSpoofing(NicId id, bool on) {
  if (link_ == nullptr || id != nic_) return Fail(Errc::kUnknownNic);
  spoofing_ = on;
  return {};
}

// Answers whether a packet may go from `local` to `remote`; the addresses come back unchanged. The
// routes only need to hold one entry that covers the destination, so their order does not affect
// the result. Replies pass the inbound destination as `local`, which is why they too need
// spoofing.
std::expected<RouteInfo, std::error_code> Stack::FindRoute(NicId nic, const Address& local,
                                                           const Address& remote) const {
  if (link_ == nullptr || nic != nic_) return std::unexpected(make_error_code(Errc::kUnknownNic));
  // The NIC owns no address, so only spoofing lets anything leave.
  if (!spoofing_ || local.Size() != remote.Size() || local.IsMulticastOrBroadcast()) {
    return std::unexpected(make_error_code(Errc::kNoRoute));
  }
  for (const Route& r : routes_) {
    if (r.nic == nic && r.destination.Contains(remote)) return RouteInfo{nic, local, remote};
  }
  return std::unexpected(make_error_code(Errc::kNoRoute));
}

Status Stack::WritePacket(const RouteInfo& route, uint8_t protocol, uint8_t ttl, uint8_t tos,
                          std::span<const uint8_t> payload) {
  std::span<uint8_t> upper = ReservePacket(route.local, route.remote, protocol, payload.size(), ttl, tos);
  if (upper.empty() && !payload.empty()) {
    // An empty span does not say why the reservation failed, so the reasons are tested again in
    // ReservePacket's order; what remains is a full queue.
    return Fail(link_ == nullptr || closed_                                       ? Errc::kStackClosed
                : wire::IpHeaderSize(route.local) + payload.size() > link_->Mtu() ? Errc::kMessageTooLong
                                                                                  : Errc::kQueueFull);
  }
  std::memcpy(upper.data(), payload.data(), payload.size());
  CommitPacket();
  return {};
}

// Reserves the whole IP packet in the link's queue, writes the IP header and returns the part
// behind it for the caller to fill, checksum included. Nothing is sent until CommitPacket; a
// caller that returns without it leaves the space to the next reservation. No other packet may be
// reserved between the two calls, or it would take the same place.
std::span<uint8_t> Stack::ReservePacket(const Address& local, const Address& remote, uint8_t protocol,
                                        size_t upper_size, uint8_t ttl, uint8_t tos, bool segment) {
  if (link_ == nullptr || closed_) return {};
  const size_t hlen = wire::IpHeaderSize(local);
  // With an MTU of 1500 and a 20-byte IPv4 header, up to 1480 bytes fit. A segment is measured
  // against the link's segmentation limit instead, which is 0 for a link that splits nothing, so
  // that every segment is refused there. A packet that is too long is not counted as dropped.
  if (hlen + upper_size > (segment ? link_->MaxSegmentationPacket() : link_->Mtu())) return {};
  std::span<uint8_t> packet = link_->Reserve(hlen + upper_size);
  if (packet.empty()) {
    counters_.tx_dropped.Add();
    return {};
  }
  wire::WriteIpHeader(packet, {local, remote, protocol, ttl, tos, ip_id_++}, upper_size);
  return packet.subspan(hlen);
}

// Has to follow a successful ReservePacket. The ticket returned identifies the packet in the
// link's queue, where it can be edited until a writer takes it.
uint64_t Stack::CommitPacket(uint16_t segment_size) {
  counters_.tx_packets.Add();
  return link_->Commit(segment_size);
}

bool Stack::NicAccepts(const wire::IpPacket& ip) const {
  // Without an address of its own the NIC takes packets only in promiscuous mode. A source that
  // could not be answered (unspecified, multicast, broadcast) is never taken.
  if (!promiscuous_) return false;
  if (ip.src.IsMulticastOrBroadcast()) return false;
  const uint8_t zero[16] = {};
  return std::memcmp(ip.src.Data(), zero, ip.src.Size()) != 0;
}

void Stack::DeliverNetworkPacket(int version, std::span<const uint8_t> packet) {
  // Keeps the raw packet at hand for the code that Deliver calls. It is a view of the link's
  // bytes, valid only during this call.
  inbound_ = {version, packet, false};
  Deliver(version, packet, wire::Checksums::kVerify);
}

void Stack::DeliverTrustedPacket(int version, std::span<const uint8_t> packet) {
  inbound_ = {version, packet, true};
  Deliver(version, packet, wire::Checksums::kTrusted);
}

// Delivers a packet with the trust it was recorded with. passed_ is true only while Deliver runs,
// so that packets coming from the link afterwards are not taken for passed ones.
void Stack::DeliverPassed(const InboundPacket& packet) {
  inbound_ = packet;
  passed_ = true;
  Deliver(packet.version, packet.bytes,
          packet.trusted ? wire::Checksums::kTrusted : wire::Checksums::kVerify);
  passed_ = false;
}

void Stack::Deliver(int version, std::span<const uint8_t> packet, wire::Checksums checksums) {
  if (closed_) return;
  // Counted before parsing, so the total includes packets that are then found malformed,
  // unsupported or not accepted.
  counters_.rx_packets.Add();
  auto ip = version == 4 ? wire::ParseIpv4(packet) : wire::ParseIpv6(packet);
  if (!ip) {
    (ip.error() == wire::ParseError::kUnsupported ? counters_.rx_unsupported : counters_.rx_malformed).Add();
    return;
  }
  if (!NicAccepts(*ip)) {
    counters_.rx_not_accepted.Add();
    return;
  }
  switch (ip->protocol) {
    case wire::kProtoTcp:
      HandleTcp(*ip, checksums);
      return;
    case wire::kProtoUdp:
      HandleUdp(*ip, checksums);
      return;
    case wire::kProtoIcmp:
      // ICMP of the other IP version leaves the switch and is counted as an unknown protocol.
      if (version == 4) {
        HandleIcmpV4(*ip);
        return;
      }
      break;
    case wire::kProtoIcmpV6:
      if (version == 6) {
        HandleIcmpV6(*ip);
        return;
      }
      break;
    case 59:  // no next header: nothing to deliver
      return;
    default:
      break;
  }
  counters_.rx_unknown_protocol.Add();
}

void Stack::HandleIcmpV4(const wire::IpPacket& ip) {
  auto m = wire::ParseIcmpV4(ip.payload);
  if (!m) {
    counters_.rx_malformed.Add();
    return;
  }
  // What the handler leaves is dropped: the stack sends no ICMPv4 of its own in reply.
  if (icmp4_handler_) icmp4_handler_(IcmpPacket{ip, m->message});
}

void Stack::HandleIcmpV6(const wire::IpPacket& ip) {
  auto m = wire::ParseIcmpV6(ip.payload, ip.src, ip.dst);
  if (!m) {
    counters_.rx_malformed.Add();
    return;
  }
  // Echo requests to unicast addresses are answered; neighbour discovery and the rest have no
  // meaning on a link without link addresses.
  if (m->type != wire::icmp6::kEchoRequest || m->code != 0 || ip.dst.IsMulticastOrBroadcast()) return;
  // The reply goes out from the address that was pinged, so source and destination change places
  // from here on.
  auto route = FindRoute(nic_, ip.dst, ip.src);
  if (!route) return;
  std::span<uint8_t> reply = ReservePacket(ip.dst, ip.src, wire::kProtoIcmpV6, m->message.size(), ttl_[1], 0);
  if (reply.empty()) return;
  // The whole message is copied, so identifier, sequence number and data return as they came. Only
  // type and code are overwritten, and the checksum, which covers them, is computed last.
  std::memcpy(reply.data(), m->message.data(), m->message.size());
  reply[0] = wire::icmp6::kEchoReply;
  reply[1] = 0;
  wire::FinishIcmpV6(reply, ip.dst, ip.src);
  CommitPacket();
  counters_.icmp6_echo_answered.Add();
}

// A known flow gets the datagram directly. For a new one the forwarder's handler decides: true
// means it took the flow, false leads to a port unreachable, as does having no handler.
void Stack::HandleUdp(const wire::IpPacket& ip, wire::Checksums checksums) {
  auto d = wire::ParseUdp(ip.payload, ip.src, ip.dst, checksums);
  if (!d) {
    counters_.rx_malformed.Add();
    return;
  }
  // Seen from the stack: the packet's destination is the local end, its source the remote one.
  const FlowId id{{ip.dst, d->dst_port}, {ip.src, d->src_port}};
  if (const auto* endpoint = udp_.Find(id)) {
    if (!(*endpoint)->Enqueue(d->payload)) counters_.udp_rcvbuf_err.Add();
    return;
  }
  if (udp_handler_) {
    UdpForwarderRequest request(*this, id, d->payload);
    if (udp_handler_(request)) {
      // The handler may have created an endpoint, closed it again or made none. Only an open one
      // gets this first datagram, and a failure to queue it is counted but does not undo the flow.
      if (request.endpoint_ && !request.endpoint_->Closed() && !request.endpoint_->Enqueue(d->payload)) {
        counters_.udp_rcvbuf_err.Add();
      }
      return;
    }
    // A refused flow never keeps an endpoint.
    if (request.endpoint_) request.endpoint_->Close();
  }
  counters_.udp_unknown_port.Add();
  SendPortUnreachable(ip);
}

void Stack::SendPortUnreachable(const wire::IpPacket& ip) {
  // Never about multicast or broadcast, whose senders expect no answer from every listener.
  if (ip.dst.IsMulticastOrBroadcast()) return;
  auto route = FindRoute(nic_, ip.dst, ip.src);
  if (!route) return;
  // Asked only once a route is known, so errors that could not leave use up no tokens. A token
  // taken here stays spent even if the queue then turns out to be full.
  if (!icmp_limit_.Allow(Clock::now())) {
    counters_.icmp_rate_limited.Add();
    return;
  }
  const bool v4 = ip.src.IsV4();
  const size_t whole = ip.header.size() + ip.payload.size();
  const size_t limit = v4 ? wire::kIcmpV4QuoteLimit : wire::kIcmpV6QuoteLimit;
  // Quotes the offending packet from its IP header on, cut at the limit for its family.
  const size_t quote = whole < limit ? whole : limit;
  std::span<uint8_t> m = ReservePacket(ip.dst, ip.src, v4 ? wire::kProtoIcmp : wire::kProtoIcmpV6,
                                       wire::kIcmpHeaderSize + quote, ttl_[v4 ? 0 : 1], 0);
  if (m.empty()) return;
  m[0] = v4 ? wire::icmp4::kDestUnreachable : wire::icmp6::kDestUnreachable;
  m[1] = v4 ? wire::icmp4::kCodePortUnreachable : wire::icmp6::kCodePortUnreachable;
  // Clears the checksum and the four bytes after it, as reserved queue space may still hold an
  // earlier packet's bytes.
  std::memset(&m[2], 0, 6);
  // The quoted packet starts at its IP header, which the view's spans share.
  std::memcpy(&m[wire::kIcmpHeaderSize], ip.header.data(), quote);
  if (v4) {
    wire::FinishIcmpV4(m);
  } else {
    wire::FinishIcmpV6(m, ip.dst, ip.src);
  }
  CommitPacket();
  counters_.icmp_errors_sent.Add();
}

// Sends one datagram from the flow's local end to its remote end. Each failure is counted in
// udp_send_err, and a full queue also in tx_dropped through ReservePacket.
Status Stack::SendUdp(const FlowId& id, std::span<const uint8_t> payload) {
  auto fail = [this](Errc e) {
    counters_.udp_send_err.Add();
    return Fail(e);
  };
  if (closed_ || link_ == nullptr) return fail(Errc::kStackClosed);
  auto route = FindRoute(nic_, id.local.addr, id.remote.addr);
  if (!route) {
    counters_.udp_send_err.Add();
    return std::unexpected(route.error());
  }
  const size_t size = wire::kUdpHeaderSize + payload.size();
  // Checked ahead of the reservation so that an empty span below can only mean a full queue. For
  // IPv4 and an MTU of 1500 the largest payload is 1500 - 20 - 8 = 1472 bytes.
  if (wire::IpHeaderSize(id.local.addr) + size > link_->Mtu()) return fail(Errc::kMessageTooLong);
  std::span<uint8_t> d = ReservePacket(id.local.addr, id.remote.addr, wire::kProtoUdp, size,
                                       ttl_[id.local.addr.IsV4() ? 0 : 1], 0);
  if (d.empty()) return fail(Errc::kQueueFull);
  // The payload goes in before WriteUdp, because the UDP checksum covers it.
  std::memcpy(d.data() + wire::kUdpHeaderSize, payload.data(), payload.size());
  wire::WriteUdp(d, id.local.port, id.remote.port, id.local.addr, id.remote.addr);
  CommitPacket();
  return {};
}

// Tells the client that its flow is refused when the original datagram is no longer at hand: it
// rebuilds one without payload and passes it to SendPortUnreachable, whose multicast, route and
// rate checks apply as usual.
void Stack::RefuseUdp(const FlowId& id) {
  // The headers of a datagram from the client, which is all the client needs to find its socket.
  uint8_t quoted[wire::kIpv6HeaderSize + wire::kUdpHeaderSize] = {};
  const size_t header = wire::IpHeaderSize(id.remote.addr);
  const std::span<uint8_t> packet(quoted, header + wire::kUdpHeaderSize);
  // Remote is the source here, since the rebuilt datagram travels from the client to the stack.
  wire::WriteIpHeader(packet,
                      {id.remote.addr, id.local.addr, wire::kProtoUdp, ttl_[id.remote.addr.IsV4() ? 0 : 1]},
                      wire::kUdpHeaderSize);
  wire::WriteUdp(packet.subspan(header), id.remote.port, id.local.port, id.remote.addr, id.local.addr);
  if (auto ip = wire::ParseIp(packet)) SendPortUnreachable(*ip);
}

// The pointer is compared as well as the flow, so an old endpoint that closes late does not remove
// a newer one registered for the same flow.
void Stack::RemoveUdp(const FlowId& id, const UdpEndpoint* endpoint) {
  if (const auto* found = udp_.Find(id); found != nullptr && found->get() == endpoint) udp_.Erase(id);
}

// Allowed once per request; a second call gets kInvalidArgument. The endpoint is in the flow table
// as soon as this returns, shared by the table, the request and the caller, but the datagram that
// caused the request is queued to it only after the handler has returned true.
std::shared_ptr<UdpEndpoint> UdpForwarderRequest::CreateEndpoint(std::error_code& error) {
  if (endpoint_ || stack_.closed_) {
    error = make_error_code(endpoint_ ? Errc::kInvalidArgument : Errc::kStackClosed);
    return nullptr;
  }
  error.clear();
  endpoint_ = std::make_shared<UdpEndpoint>(stack_, id_);
  stack_.udp_.Insert(id_, endpoint_);
  return endpoint_;
}

}  // namespace netstack
