// The stack: one NIC over a link endpoint, IPv4 and IPv6, and TCP, UDP, ICMPv4 and ICMPv6 on
// top. It terminates whatever flow a client opens: in promiscuous mode the NIC accepts every
// destination address, and with spoofing on the stack answers from the address the client
// addressed. New TCP connection requests and new UDP flows go to forwarders that accept or
// refuse them; accepted ones become endpoints that the stream and datagram adapters wrap.
//
// Everything runs on the executor's one thread: call the stack only from there. Counters may be
// read from any thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "netstack/stack/counters.h"
#include "netstack/stack/error.h"
#include "netstack/stack/flow_table.h"
#include "netstack/stack/link.h"
#include "netstack/stack/rate_limit.h"
#include "netstack/stack/steering.h"
#include "netstack/stack/time_wait_table.h"
#include "netstack/stack/timer_wheel.h"
#include "netstack/tcp/ring_memory.h"
#include "netstack/wire/address.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace netstack {

namespace tcp {
struct Segment;
}

class TcpEndpoint;
class UdpEndpoint;

using NicId = int;
using Clock = std::chrono::steady_clock;
using Status = std::expected<void, std::error_code>;

enum class IpVersion { kV4, kV6 };

struct Subnet {
  Address address;
  int prefix = 0;
  bool Contains(const Address& a) const;
};

struct Route {
  Subnet destination;
  NicId nic = 0;
};

// A way out that FindRoute found: the NIC and the two addresses.
struct RouteInfo {
  NicId nic = 0;
  Address local;
  Address remote;
};

// TCP buffer sizes: the smallest and largest an endpoint may be given, and the default.
struct BufferSizeRange {
  size_t min = 0;
  size_t default_size = 0;
  size_t max = 0;
};

// An ICMP message handed to the ICMPv4 handler.
struct IcmpPacket {
  const wire::IpPacket& ip;
  std::span<const uint8_t> message;  // type, code, checksum and body
};

// A connection request waiting for the TCP forwarder's decision.
class TcpForwarderRequest {
 public:
  const FlowId& Id() const { return id_; }
  // Creates the connection's endpoint; the stack then answers the request with a SYN-ACK and
  // finishes the handshake. At most once per request; null with `error` set on failure.
  std::shared_ptr<TcpEndpoint> CreateEndpoint(std::error_code& error);
  // Ends the request; with `send_reset` (or without an endpoint) the client gets a reset.
  void Complete(bool send_reset);

 private:
  friend class Stack;
  TcpForwarderRequest(class Stack& stack, const FlowId& id, const tcp::Segment& syn)
      : stack_(stack), id_(id), syn_(syn) {}

  class Stack& stack_;
  FlowId id_;
  const tcp::Segment& syn_;
  std::shared_ptr<TcpEndpoint> endpoint_;
  bool completed_ = false;
};

// The first datagram of a UDP flow that no endpoint holds yet.
class UdpForwarderRequest {
 public:
  const FlowId& Id() const { return id_; }
  std::span<const uint8_t> Payload() const { return payload_; }
  // Creates the flow's endpoint; this datagram and every later one of the flow go to it until
  // it is closed. At most once per request; null with `error` set on failure.
  std::shared_ptr<UdpEndpoint> CreateEndpoint(std::error_code& error);

 private:
  friend class Stack;
  UdpForwarderRequest(class Stack& stack, const FlowId& id, std::span<const uint8_t> payload)
      : stack_(stack), id_(id), payload_(payload) {}

  class Stack& stack_;
  FlowId id_;
  std::span<const uint8_t> payload_;
  std::shared_ptr<UdpEndpoint> endpoint_;
};

class Stack final : public NetworkDispatcher {
 public:
  // The receive window the TCP forwarder keeps when given 0.
  static constexpr size_t kDefaultReceiveWindow = 0;

  using TcpHandler = std::function<void(TcpForwarderRequest&)>;
  // True when the datagram was handled; false leaves it to the stack (port unreachable).
  using UdpHandler = std::function<bool(UdpForwarderRequest&)>;
  // True when the message was handled; false leaves it to the stack.
  using IcmpHandler = std::function<bool(const IcmpPacket&)>;

  explicit Stack(asio::any_io_executor executor);
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Closes every endpoint (open streams and datagram connections fail from then on), detaches
  // and closes the link. Idempotent.
  void Close();
  bool Closed() const { return closed_; }

  asio::any_io_executor Executor() const { return executor_; }

  // Network options.
  Status SetDefaultTtl(IpVersion version, int ttl);  // 1 to 255
  uint8_t DefaultTtl(IpVersion version) const { return ttl_[version == IpVersion::kV4 ? 0 : 1]; }
  // Forwarding between NICs; with one NIC it only marks the protocol as forwarding.
  Status SetForwarding(IpVersion version, bool on);
  // ICMP error messages: at most `burst` at once, refilled at `per_second`.
  Status SetIcmpRateLimit(double per_second, int burst);

  // TCP options, in the names the stack knows them by.
  Status SetTcpSendBufferRange(const BufferSizeRange& range);
  Status SetTcpReceiveBufferRange(const BufferSizeRange& range);
  Status SetTcpCongestionControl(std::string_view name);  // "reno"
  Status SetTcpDelay(bool on);                            // the Nagle delay; only off
  Status SetTcpModerateReceiveBuffer(bool on);            // only off: buffers keep their size
  Status SetTcpSack(bool on);
  Status SetTcpRecovery(int recovery);  // 1: RACK loss detection
  // The memory that connections made from now on take their rings' bytes past the minimum from;
  // it must outlive them. None (the default): rings have the sizes set.
  void SetTcpRingMemory(tcp::RingMemory* memory) { ring_memory_ = memory; }
  const BufferSizeRange& TcpSendBufferRange() const { return send_buffer_; }
  const BufferSizeRange& TcpReceiveBufferRange() const { return receive_buffer_; }

  // The NIC. Creating it attaches the link, which must outlive the stack.
  Status CreateNic(NicId id, ChannelEndpoint& link);
  Status SetPromiscuousMode(NicId id, bool on);
  Status SetSpoofing(NicId id, bool on);
  void SetRouteTable(std::vector<Route> routes) { routes_ = std::move(routes); }

  // A way from `local` to `remote` on NIC `nic`: a route must reach `remote`, and without
  // spoofing `local` would have to be the NIC's own address (it has none).
  std::expected<RouteInfo, std::error_code> FindRoute(NicId nic, const Address& local,
                                                      const Address& remote) const;
  // Sends `payload` as one IP packet of `protocol` through the route.
  Status WritePacket(const RouteInfo& route, uint8_t protocol, uint8_t ttl, uint8_t tos,
                     std::span<const uint8_t> payload);

  // Handlers. The forwarders must be set before the link starts delivering.
  void SetTcpForwarder(size_t receive_window, size_t max_in_flight, TcpHandler handler);
  void SetUdpForwarder(UdpHandler handler) { udp_handler_ = std::move(handler); }
  void SetIcmpV4Handler(IcmpHandler handler) { icmp4_handler_ = std::move(handler); }

  // Inbound from the link.
  void DeliverNetworkPacket(int version, std::span<const uint8_t> packet) override;
  void DeliverTrustedPacket(int version, std::span<const uint8_t> packet) override;

  // Sharing the device's flows with other stacks: new connection requests may go to another
  // stack, and segments of connections held elsewhere are passed on. It must outlive the stack;
  // none (the default): every flow stays here.
  void SetTcpSteering(TcpSteering* steering) { steering_ = steering; }
  // A packet another stack passed on: handled here, never passed on again.
  void DeliverPassed(const InboundPacket& packet);
  bool HoldsTcp(const FlowId& id) const { return tcp_.Contains(id); }

  const StackCounters& Counters() const { return counters_; }
  // Every TCP connection the stack knows of, those that only wait out TIME-WAIT included.
  size_t TcpEndpointCount() const { return tcp_.Size() + time_waits_.Size(); }
  // Of those, the connections that only wait out TIME-WAIT.
  size_t TcpEndpointsInTimeWait() const;
  size_t UdpEndpointCount() const { return udp_.Size(); }
  size_t TcpRequestsInFlight() const { return in_flight_; }
  // The wake-ups the connections have queued: at most one each.
  size_t TcpWakeUps() const { return timers_.Size(); }

 private:
  friend class TcpEndpoint;
  friend class UdpEndpoint;
  friend class TcpForwarderRequest;
  friend class UdpForwarderRequest;

  bool NicAccepts(const wire::IpPacket& ip) const;
  // Room for a packet of `upper_size` upper-layer bytes from `local` to `remote`, the IP header
  // already written; the upper layer goes after `header_size` bytes. Counts tx_dropped when
  // the queue is full. A segment for the link to split may be longer than the MTU.
  std::span<uint8_t> ReservePacket(const Address& local, const Address& remote, uint8_t protocol,
                                   size_t upper_size, uint8_t ttl, uint8_t tos, bool segment = false);
  // The packet's ticket in the link's queue; `segment_size` as for ChannelEndpoint::Commit.
  uint64_t CommitPacket(uint16_t segment_size = 0);

  void HandleIcmpV4(const wire::IpPacket& ip);
  void HandleIcmpV6(const wire::IpPacket& ip);
  void Deliver(int version, std::span<const uint8_t> packet, wire::Checksums checksums);
  // Back-pressure: while the link's queue is crowded, connections send no new data (their ACKs
  // and retransmissions still go), so that large segments and buffers never overflow it; they
  // go on once the writers have made room.
  bool MaySend(TcpEndpoint& endpoint);
  void ResumeHeld();
  void HandleUdp(const wire::IpPacket& ip, wire::Checksums checksums);
  void HandleTcp(const wire::IpPacket& ip, wire::Checksums checksums);
  void SendPortUnreachable(const wire::IpPacket& ip);

  // UDP.
  Status SendUdp(const FlowId& id, std::span<const uint8_t> payload);
  // A port-unreachable error to the flow's client about a datagram of the flow.
  void RefuseUdp(const FlowId& id);
  void RemoveUdp(const FlowId& id, const UdpEndpoint* endpoint);

  // TCP.
  void CloseTcp();  // resets and forgets every connection
  void NewConnectionRequest(const FlowId& id, const tcp::Segment& syn);
  std::shared_ptr<TcpEndpoint> CreateTcpEndpoint(const FlowId& id, const tcp::Segment& syn,
                                                 std::error_code& error);
  // `from` is the connection that sends, if any: a pure ACK of it may replace its previous one
  // while that still waits in the link's queue.
  void SendTcp(const FlowId& id, const tcp::Segment& segment, TcpEndpoint* from = nullptr);
  void SendReset(const FlowId& id, const tcp::Segment& to);
  // After every call into a connection: re-arm its timer, forget it once it is closed, keep only
  // its TIME-WAIT record once it waits that out and its user has let go.
  void AfterTcpCall(const std::shared_ptr<TcpEndpoint>& endpoint);
  void RetireToTimeWait(const std::shared_ptr<TcpEndpoint>& endpoint);
  void Forget(const std::shared_ptr<TcpEndpoint>& endpoint);  // drops it from the flows, if it is there
  // A segment for a flow that only waits out TIME-WAIT; false when there is none.
  bool InputTimeWait(const FlowId& id, const tcp::Segment& segment);
  void ExpireTimeWaits(Clock::time_point now);
  // The connection timers' ticks: the one that `t` falls in, the first that starts at or after
  // it, and when a tick starts.
  using TimerTick = TimerWheel<TcpEndpoint>::Tick;
  static TimerTick TickOf(Clock::time_point t);
  static TimerTick TickFrom(Clock::time_point t);
  static Clock::time_point TickStart(TimerTick tick);
  void HandshakeEnded(TcpEndpoint& endpoint);
  void ArmTimer();
  void OnTimer();
  uint32_t InitialSequence(const FlowId& id);

  asio::any_io_executor executor_;
  bool closed_ = false;
  StackCounters counters_;

  // Options.
  uint8_t ttl_[2] = {64, 64};
  bool forwarding_[2] = {false, false};
  TokenBucket icmp_limit_;
  BufferSizeRange send_buffer_;
  BufferSizeRange receive_buffer_;
  bool sack_ = true;
  tcp::RingMemory* ring_memory_ = nullptr;
  TcpSteering* steering_ = nullptr;
  // The packet being delivered, for steering to pass on; `passed` while it came from another
  // stack.
  InboundPacket inbound_;
  bool passed_ = false;

  // The NIC.
  ChannelEndpoint* link_ = nullptr;
  std::vector<std::weak_ptr<TcpEndpoint>> held_;  // waiting for room in the link's queue
  NicId nic_ = 0;
  bool promiscuous_ = false;
  bool spoofing_ = false;
  std::vector<Route> routes_;
  uint16_t ip_id_ = 0;

  // Handlers.
  TcpHandler tcp_handler_;
  std::optional<size_t> forwarder_window_;  // receive buffer of forwarded connections
  size_t max_in_flight_ = 0;
  size_t in_flight_ = 0;
  UdpHandler udp_handler_;
  IcmpHandler icmp4_handler_;

  // Endpoints by flow.
  FlowTable<std::shared_ptr<UdpEndpoint>> udp_;
  FlowTable<std::shared_ptr<TcpEndpoint>> tcp_;

  // Connection timers: each connection's next wake-up in a timing wheel of kTimerTick ticks
  // behind one Asio timer, which waits for the first tick that has any. A connection that
  // moves its deadline moves its entry; one timer wakes for every connection due in a tick.
  TimerWheel<TcpEndpoint> timers_;
  // The retired connections' TIME-WAIT records, swept for expired ones when the earliest is due,
  // at most once in kTimeWaitSweep.
  TimeWaitTable time_waits_;
  std::optional<Clock::time_point> time_wait_sweep_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_armed_;
  std::vector<std::shared_ptr<TcpEndpoint>> due_;

  std::mt19937_64 random_;
  uint64_t iss_secret_[2] = {};
};

}  // namespace netstack
