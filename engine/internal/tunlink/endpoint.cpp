#include "tunlink/endpoint.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "flow/priority.h"
#include "flow/task.h"
#include "tunlink/udp_segment.h"
#include "tunlink/vnet_header.h"

namespace trelk::tunlink {

Endpoint::Endpoint(asio::any_io_executor executor, PacketFile& packets, std::uint32_t mtu, Offload offload)
    : netstack::ChannelEndpoint(executor, kQueuePackets, mtu),
      executor_(executor),
      packets_(packets),
      mtu_(mtu),
      offload_{offload.header, offload.header && offload.segmentation,
               offload.header && offload.segmentation && offload.udp_segmentation} {
  if (offload_.header) SetLinkHeader(kVnetHeaderSize);
  if (offload_.segmentation) SetSegmentation(kMaxSegmentationPacket);
  if (offload_.udp_segmentation) datagram_.resize(mtu);
  SetHandoff(kHandoffPackets, offload_.segmentation ? kHandoffSegments * kMaxSegmentationPacket : 0);
}

void Endpoint::WriteLinkHeader(std::span<std::uint8_t> header, std::span<const std::uint8_t> packet,
                               std::uint16_t segment_size) {
  WriteVnetHeader(header, HeaderForOutbound(packet, segment_size));
}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Attach(netstack::NetworkDispatcher* dispatcher) {
  netstack::ChannelEndpoint::Attach(dispatcher);
  if (dispatcher == nullptr || started_) return;
  started_ = true;
  flow::Spawn(executor_, ReadPackets());
  flow::Spawn(executor_, WritePackets());
  writer_ = std::thread([this] {
    flow::RaiseThreadPriority();
    WritePacketsOnThread();
  });
}

void Endpoint::Stop() {
  if (!writer_.joinable()) return;
  Close();
  packets_.Interrupt();
  writer_.join();
}

asio::awaitable<void> Endpoint::ReadPackets() {
  // One byte more than the MTU, so that a packet longer than the MTU shows as an over-long read;
  // with segmentation, room for the largest segment the kernel hands over.
  const std::size_t header = offload_.header ? kVnetHeaderSize : 0;
  std::vector<std::uint8_t> buffer(
      header + (offload_.segmentation ? kMaxSegmentationRead : static_cast<std::size_t>(mtu_) + 1));
  for (std::size_t run = 0;; ++run) {
    // A read that finds a packet waiting returns without giving up the thread: after a burst,
    // the writer, the relays and the timers get their turn.
    if (run == kReadBurst) {
      run = 0;
      co_await asio::post(executor_, asio::use_awaitable);
    }
    // Each packet read may queue a reply; when the writer thread falls behind, reading waits for
    // it rather than have the queue refuse the replies.
    if (Crowded()) co_await WaitForRoom();
    flow::Result<std::size_t> n = co_await packets_.Read(buffer);
    if (!n) {
      Close();
      co_return;
    }
    std::span<const std::uint8_t> packet(buffer.data(), *n);
    bool trusted = false;
    bool segment = false;
    if (offload_.header) {
      auto framed = ParseVnetPacket(packet);
      if (!framed) continue;
      packet = framed->packet;
      if (framed->header.segmentation == Segmentation::kUdp) {
        InjectUdpSegment(packet, framed->header);
        continue;
      }
      trusted = framed->header.needs_checksum || framed->header.checksum_valid;
      segment = offload_.segmentation && framed->header.segmentation != Segmentation::kNone;
    }
    // An over-long packet is one past the MTU that is not a segment to be taken whole.
    if (packet.empty() || (packet.size() > mtu_ && !segment) || !IsAttached()) continue;
    const int version = packet[0] >> 4;
    if (version != 4 && version != 6) continue;
    // The stack takes what it keeps of the packet during the call, so the buffer is reused.
    InjectInbound(version, packet, trusted);
  }
}

// Each datagram is one packet to the stack; one longer than the MTU is over-long, as it would be
// on its own. Without UDP segmentation asked for, such a packet is dropped whole.
void Endpoint::InjectUdpSegment(std::span<const std::uint8_t> packet, const VnetHeader& header) {
  if (!offload_.udp_segmentation || !IsAttached()) return;
  const auto segment = UdpSegment::Parse(packet, header);
  if (!segment) return;
  for (std::size_t i = 0; i < segment->Count(); ++i) {
    if (segment->PacketSize(i) > mtu_) continue;
    InjectInbound(segment->version(), segment->Build(i, datagram_), true);
  }
}

// A queued packet is one contiguous block: it goes to the tun in one write, with no copy.
asio::awaitable<void> Endpoint::WritePackets() {
  while (co_await WaitOutbound()) {
    if (!TakeTurn(Writer::kTask)) continue;
    do {
      for (auto packet = Front(); !packet.empty(); packet = Front()) {
        (void)co_await packets_.Write(packet);
        Pop();
        if (Closed()) co_return;
      }
    } while (GiveTurn(Writer::kTask));
  }
}

void Endpoint::WritePacketsOnThread() {
  while (WaitHandoff()) {
    if (!TakeTurn(Writer::kThread)) continue;  // the task is writing; it hands the backlog on
    do {
      for (auto packet = Front(); !packet.empty(); packet = Front()) {
        (void)packets_.WriteBlocking(packet);
        Pop();
        if (Closed()) return;
      }
    } while (GiveTurn(Writer::kThread));
  }
}

}  // namespace trelk::tunlink
