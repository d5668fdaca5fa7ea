#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cooldown/gate.h"
#include "dns/flows.h"
#include "dns/https_records.h"
#include "dns/message.h"
#include "fakeip/mapper.h"
#include "flow/context.h"
#include "flow/error.h"
#include "flow/stream.h"
#include "flow/target.h"
#include "flow/upstream.h"
#include "slots/limit.h"

namespace trelk::dns {

// How long a forwarded query may take in all, and its UDP attempt within that; zero takes the
// defaults of 5 s and 2 s.
struct Timings {
  flow::Duration Forward{};
  flow::Duration UDPWait{};
};

// The fake addresses of a name, or nothing when the pool has none to spare.
using Pool = std::function<std::optional<fakeip::Pair>(std::string_view name)>;
// Whether HTTP/3 must not be offered for a name.
using Blocked = std::function<bool(std::string_view name)>;

struct Packet {
  std::size_t size = 0;
  asio::ip::udp::endpoint source;
};

// One UDP flow of the stack: the client's datagrams in, answers out to a given client address.
// Used from one task at a time for reading; answers may be sent from several tasks.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into buffer; a time-out (flow::IsTimeout) past the read deadline.
  virtual asio::awaitable<flow::Result<Packet>> ReadFrom(std::span<uint8_t> buffer) = 0;
  virtual asio::awaitable<flow::Status> WriteTo(std::span<const uint8_t> payload,
                                                asio::ip::udp::endpoint to) = 0;
  virtual flow::Status SetReadDeadline(std::optional<flow::TimePoint> deadline) = 0;
};

// The resolver the engine forwards to when a query was addressed to one of its own DNS
// addresses: a build setting (TRELK_DEFAULT_RESOLVER), port 53.
flow::Target DefaultResolver();

// The engine's DNS server. It answers address queries with fake addresses and SVCB queries
// itself, HTTPS queries with a record of its own only where the name's resolver has one, and
// forwards every other query through the proxy: to the default resolver when the query was sent
// to one of the listen addresses, else to the address it was sent to. A failed forward is
// answered with SERVFAIL. Every shard of the engine serves its DNS flows through the one server at
// once: what they share is atomic or behind the pool's, the records' and the QUIC list's locks.
class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  static constexpr int maxFlows = 256;

  // quicBlocked may be empty (never blocked).
  static std::shared_ptr<Resolver> New(std::shared_ptr<flow::Upstream> dialer, Pool fake, bool allowIPv6,
                                       slots::Limit slots, Blocked quicBlocked,
                                       std::vector<asio::ip::address> listen, flow::Target defaultResolver,
                                       Timings timings);

  // Serves one UDP flow until its client goes quiet and its forwards have answered. The caller
  // closes the flow afterwards.
  asio::awaitable<void> ServePacket(PacketConn& conn, asio::ip::address destination);
  // Serves one TCP connection of length-prefixed queries. The caller closes it afterwards.
  asio::awaitable<void> ServeStream(flow::Stream& conn, asio::ip::address destination);
  // Measures the UDP round trip to the default resolver through the proxy and logs it.
  asio::awaitable<void> MeasureRoundTrip();

  // Answers written to clients, and flows refused for lack of a place.
  uint64_t Served() const { return served_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Why HTTP/3 is not offered for a name, or an empty text.
  std::string withheldHTTP3(std::string_view name) const;
  bool mayForwardOverUDP() const;
  // The local answer to a query, or nothing when it is to be forwarded.
  std::optional<std::vector<uint8_t>> answerLocally(std::span<const uint8_t> query) const;
  // Forwards a query to the target and gives the answer for the client: SERVFAIL when forwarding
  // failed, fitted to the client's UDP size for a UDP client. An HTTPS query is answered in the
  // engine's form from what the target says of the name, and with no record when it says nothing.
  asio::awaitable<flow::Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> query, bool tcpClient,
                                                               flow::Target target);

 private:
  Resolver() = default;

  // A place for a flow whose pending read `stop` ends, or null (counted and logged).
  std::shared_ptr<FlowTable::Entry> takeFlow(asio::any_io_executor executor, std::function<void()> stop);
  flow::Target targetFor(const asio::ip::address& destination) const;
  // The engine's HTTPS answer: its own record where the name's resolver has one, offering only
  // what that record lists, and HTTP/3 only while it is not withheld.
  std::optional<std::vector<uint8_t>> httpsAnswer(const Message& query, const HTTPSRecord& record) const;
  asio::awaitable<flow::Result<std::vector<uint8_t>>> askHTTPS(const Message& query, flow::Target target);
  // UDP first where it may go (for a UDP client), then TCP, all before `overall`: the answer as
  // the resolver gave it; `overUDP` says whether it came over UDP.
  asio::awaitable<flow::Result<std::vector<uint8_t>>> forward(std::span<const uint8_t> query, bool tcpClient,
                                                              const flow::Target& target,
                                                              flow::TimePoint overall, bool& overUDP);
  asio::awaitable<flow::Result<std::vector<uint8_t>>> forwardUDP(std::span<const uint8_t> query,
                                                                 const flow::Target& target,
                                                                 flow::TimePoint deadline);
  asio::awaitable<flow::Result<std::vector<uint8_t>>> forwardTCP(std::span<const uint8_t> query,
                                                                 const flow::Target& target,
                                                                 flow::TimePoint deadline);
  flow::Result<std::vector<uint8_t>> fitForUDP(std::span<const uint8_t> query,
                                               std::vector<uint8_t> answer) const;

  std::shared_ptr<flow::Upstream> dialer_;
  Pool fake_;
  bool allowIPv6_ = false;
  slots::Limit slots_;
  Timings timings_;
  cooldown::Gate udpSilence_{std::chrono::seconds(60)};
  Blocked quicBlocked_;
  std::vector<asio::ip::address> listen_;
  flow::Target defaultResolver_;
  FlowTable flows_{maxFlows};
  mutable HTTPSRecords https_;
  std::atomic<uint64_t> served_{0}, dropped_{0};
};

}  // namespace trelk::dns
