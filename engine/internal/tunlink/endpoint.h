// The link between the tun device and the stack: the stack's channel endpoint (a queue of
// outbound packets) with a task reading raw IP packets from the tun into the stack, and two
// writers taking turns at writing the stack's packets to the tun: a task on the stack's thread,
// and a thread of its own that takes over while packets pile up. One IPv4 or IPv6 packet per
// read or write; the first byte's upper four bits give the version.
//
// A tun made with the virtio-net header carries it in front of every packet. With segmentation
// offload on, a read may then bring a TCP segment of up to 64 KB that the sending side's kernel
// has not split, with a checksum to be trusted, and the stack's large segments go out whole with
// a partial checksum for the kernel to split and finish: the per-packet costs of the tun, the
// stack and the ACKs are paid once per segment instead of once per MTU. With UDP segmentation, a
// read may bring many datagrams that a sender wrote in one call; the link hands them to the
// stack one by one.
//
// A tun write runs the receiving side's kernel work for the packet inside the call, most of the
// cost of a packet. A few packets at a time are best written on the stack's thread, where the
// replies they cause are ready to read right after; a backlog is better written beside it, so
// that the stack's thread moves on to the relays meanwhile.
#ifndef TRELK_TUNLINK_ENDPOINT_H
#define TRELK_TUNLINK_ENDPOINT_H

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "flow/error.h"
#include "netstack/stack/link.h"
#include "tunlink/vnet_header.h"

namespace trelk::tunlink {

// What the link reads and writes packets through (the tun accounting of package tunnel).
class PacketFile {
 public:
  virtual ~PacketFile() = default;
  // One read of one packet; an error ends the link's reading for good.
  virtual asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) = 0;
  // One write of one packet, on the stack's thread.
  virtual asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> packet) = 0;
  // Likewise, on the link's writer thread: it blocks while the device is full.
  virtual flow::Status WriteBlocking(std::span<const std::uint8_t> packet) = 0;
  // Ends a WriteBlocking that waits for room, and makes later ones fail instead of waiting, so
  // that the writer thread can end. Any thread.
  virtual void Interrupt() = 0;
};

// What the tun descriptor was found to carry.
struct Offload {
  bool header = false;        // the virtio-net header in front of every packet
  bool segmentation = false;  // TCP segments past the MTU, both ways (needs the header)
  // Many UDP datagrams in one inbound packet, which the link cuts apart (needs segmentation).
  bool udp_segmentation = false;
};

// The channel endpoint's outbound queue holds this many packets.
inline constexpr std::size_t kQueuePackets = 1024;
// The read loop yields to the rest of the engine after this many packets in a row.
inline constexpr std::size_t kReadBurst = 64;
// A backlog of this many outbound packets goes to the writer thread, or of this many large
// segments: the few segments one relay's read brings are written fastest on the stack's thread,
// while many streams' segments keep it from the relays unless they go beside it.
inline constexpr std::size_t kHandoffPackets = 32;
inline constexpr std::size_t kHandoffSegments = 4;

class Endpoint : public netstack::ChannelEndpoint {
 public:
  Endpoint(asio::any_io_executor executor, PacketFile& packets, std::uint32_t mtu, Offload offload = {});
  ~Endpoint() override;

  // Attaches the link to the stack's dispatcher; the first attach starts the read loop and the
  // write task on the executor, and the writer thread.
  void Attach(netstack::NetworkDispatcher* dispatcher) override;

  // Closes the queue and waits for the writer thread to end. Idempotent; called once the stack's
  // thread has stopped, before the tun is closed.
  void Stop();

 protected:
  void WriteLinkHeader(std::span<std::uint8_t> header, std::span<const std::uint8_t> packet,
                       std::uint16_t segment_size) override;

 private:
  asio::awaitable<void> ReadPackets();
  void InjectUdpSegment(std::span<const std::uint8_t> packet, const VnetHeader& header);
  asio::awaitable<void> WritePackets();
  void WritePacketsOnThread();

  asio::any_io_executor executor_;
  PacketFile& packets_;
  std::uint32_t mtu_;
  Offload offload_;
  std::vector<std::uint8_t> datagram_;  // one datagram of a UDP segment at a time
  bool started_ = false;
  std::thread writer_;
};

}  // namespace trelk::tunlink

#endif
