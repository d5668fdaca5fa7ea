// The link between the tun device and the stack: the stack's channel endpoint (a queue of
// outbound packets) with two tasks around it, one reading raw IP packets from the tun into the
// stack, one writing the stack's packets to the tun. One IPv4 or IPv6 packet per read or write,
// no link header; the first byte's upper four bits give the version.
#ifndef TRELK_TUNLINK_ENDPOINT_H
#define TRELK_TUNLINK_ENDPOINT_H

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "flow/error.h"
#include "netstack/stack/link.h"

namespace trelk::tunlink {

// What the link reads and writes packets through (the tun accounting of package tunnel).
class PacketFile {
 public:
  virtual ~PacketFile() = default;
  // One read of one packet; an error ends the link's reading for good.
  virtual asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) = 0;
  // One write of one packet.
  virtual asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> packet) = 0;
};

// The channel endpoint's outbound queue holds this many packets.
inline constexpr std::size_t kQueuePackets = 1024;
// The read loop yields to the rest of the engine after this many packets in a row.
inline constexpr std::size_t kReadBurst = 64;

class Endpoint : public netstack::ChannelEndpoint {
 public:
  Endpoint(asio::any_io_executor executor, PacketFile& packets, std::uint32_t mtu);

  // Attaches the link to the stack's dispatcher; the first attach starts the read loop and then
  // the write loop on the executor.
  void Attach(netstack::NetworkDispatcher* dispatcher) override;

 private:
  asio::awaitable<void> ReadPackets();
  asio::awaitable<void> WritePackets();

  asio::any_io_executor executor_;
  PacketFile& packets_;
  std::uint32_t mtu_;
  bool started_ = false;
};

}  // namespace trelk::tunlink

#endif
