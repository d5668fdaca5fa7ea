// What the engine needs of a proxy client: streams to targets and UDP packet sessions through
// the proxy. The SOCKS5 and CONNECT clients implement it; the relays, the DNS server and the
// check use it.
#ifndef TRELK_FLOW_UPSTREAM_H
#define TRELK_FLOW_UPSTREAM_H

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "flow/context.h"
#include "flow/error.h"
#include "flow/stream.h"
#include "flow/target.h"

namespace trelk::flow {

struct Datagram {
  std::size_t size = 0;
  // Where the datagram came from; absent when the proxy named the source by a domain name.
  std::optional<asio::ip::udp::endpoint> source;
};

// A UDP session through the proxy.
class PacketSession {
 public:
  virtual ~PacketSession() = default;
  // Sends one datagram to the target.
  virtual asio::awaitable<Status> WriteTo(std::span<const std::uint8_t> payload, Target target) = 0;
  // Receives one datagram's payload into buffer; a payload longer than buffer fails (TooLarge).
  virtual asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buffer) = 0;
  virtual Status SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  // Ends the session; a pending ReadFrom fails with kClosed. Closing twice is harmless.
  virtual void Close() = 0;
};

class Upstream {
 public:
  virtual ~Upstream() = default;
  // Names the proxy for log lines; never shows the password.
  virtual std::string Description() const = 0;
  // A stream to the target through the proxy, or an error.
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> DialTCP(Context ctx, Target target) = 0;
  // A packet session through the proxy, or an error (RefusedUDP when the proxy refuses UDP).
  virtual asio::awaitable<Result<std::unique_ptr<PacketSession>>> DialUDP(Context ctx) = 0;
  // Whether UDP may be tried through this proxy now.
  virtual bool MayCarryUDP() const = 0;
};

// The capability of a proxy client to ask whether its proxy grants UDP; the SOCKS5 client has it.
class UDPProber {
 public:
  virtual ~UDPProber() = default;
  // True when the proxy grants UDP within one attempt of perAttempt, false when it refuses,
  // fails or does not answer in time, nullopt when ctx ended.
  virtual asio::awaitable<std::optional<bool>> ProbeUDP(Context ctx, Duration perAttempt) = 0;
};

}  // namespace trelk::flow

#endif
