#include "tunlink/endpoint.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "flow/task.h"

namespace trelk::tunlink {

Endpoint::Endpoint(asio::any_io_executor executor, PacketFile& packets, std::uint32_t mtu)
    : netstack::ChannelEndpoint(executor, kQueuePackets, mtu),
      executor_(executor),
      packets_(packets),
      mtu_(mtu) {
  SetHandoff(kHandoffPackets);
}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Attach(netstack::NetworkDispatcher* dispatcher) {
  netstack::ChannelEndpoint::Attach(dispatcher);
  if (dispatcher == nullptr || started_) return;
  started_ = true;
  flow::Spawn(executor_, ReadPackets());
  flow::Spawn(executor_, WritePackets());
  writer_ = std::thread([this] { WritePacketsOnThread(); });
}

void Endpoint::Stop() {
  if (!writer_.joinable()) return;
  Close();
  packets_.Interrupt();
  writer_.join();
}

asio::awaitable<void> Endpoint::ReadPackets() {
  // One byte more than the MTU, so that a packet longer than the MTU shows as an over-long read.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(mtu_) + 1);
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
    if (*n == 0 || *n > mtu_ || !IsAttached()) continue;
    const int version = buffer[0] >> 4;
    if (version != 4 && version != 6) continue;
    // The stack takes what it keeps of the packet during the call, so the buffer is reused.
    InjectInbound(version, {buffer.data(), *n});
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
