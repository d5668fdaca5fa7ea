// Feeds arbitrary packets to the stack's inbound path, as the tun link would. The input is a
// series of records: a flags byte, a 2-byte length and the packet. Flag bit 0 asks for the
// checksums to be made right first, so that mutations reach past the checksum checks.
#include <asio.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "netstack/stack/echo.h"
#include "netstack/stack/stack.h"
#include "netstack/stack/tcp_endpoint.h"
#include "netstack/stack/udp_endpoint.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace {

using namespace netstack;

// Recomputes the IP header checksum and the upper layer's checksum where the layout is plain
// (IPv4 with any header length, IPv6 without extension headers).
void FixChecksums(std::vector<uint8_t>& p) {
  if (p.empty()) return;
  size_t hlen = 0;
  uint8_t proto = 0;
  Address src, dst;
  size_t end = p.size();
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    hlen = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (hlen < 20 || hlen > p.size()) return;
    end = wire::Load16(&p[2]);
    if (end < hlen || end > p.size()) return;
    wire::Store16(&p[10], 0);
    wire::Store16(&p[10], wire::ChecksumOf({p.data(), hlen}));
    proto = p[9];
    src = Address::V4(std::span<const uint8_t, 4>(&p[12], 4));
    dst = Address::V4(std::span<const uint8_t, 4>(&p[16], 4));
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    hlen = 40;
    end = 40 + wire::Load16(&p[4]);
    if (end > p.size()) return;
    proto = p[6];
    src = Address::V6(std::span<const uint8_t, 16>(&p[8], 16));
    dst = Address::V6(std::span<const uint8_t, 16>(&p[24], 16));
  } else {
    return;
  }
  std::span<uint8_t> upper(p.data() + hlen, end - hlen);
  size_t at = 0;
  bool pseudo = true;
  if (proto == wire::kProtoTcp && upper.size() >= 20) {
    at = 16;
  } else if (proto == wire::kProtoUdp && upper.size() >= 8) {
    at = 6;
  } else if (proto == wire::kProtoIcmp && upper.size() >= 8) {
    at = 2;
    pseudo = false;
  } else if (proto == wire::kProtoIcmpV6 && upper.size() >= 8) {
    at = 2;
  } else {
    return;
  }
  wire::Store16(&upper[at], 0);
  wire::Checksum sum;
  if (pseudo) sum.AddPseudoHeader(src, dst, proto, static_cast<uint32_t>(upper.size()));
  wire::Store16(&upper[at], sum.Add(upper).Finish());
}

struct Harness {
  asio::io_context io;
  ChannelEndpoint link{io.get_executor(), 1024, 1500};
  Stack stack{io.get_executor()};
  std::vector<std::shared_ptr<UdpEndpoint>> udp;
  std::vector<std::shared_ptr<TcpEndpoint>> tcp;

  Harness() {
    (void)stack.CreateNic(1, link);
    (void)stack.SetPromiscuousMode(1, true);
    (void)stack.SetSpoofing(1, true);
    stack.SetRouteTable({{Subnet{Address::Parse("0.0.0.0"), 0}, 1}, {Subnet{Address::Parse("::"), 0}, 1}});
    stack.SetIcmpV4Handler([this](const IcmpPacket& p) { return AnswerEcho(stack, 1, p); });
    // Odd ports are refused; even ones get an endpoint that echoes what it reads.
    stack.SetTcpForwarder(0, 16, [this](TcpForwarderRequest& r) {
      if (r.Id().local.port % 2 == 1) return r.Complete(true);
      std::error_code error;
      auto ep = r.CreateEndpoint(error);
      if (!ep) return r.Complete(true);
      r.Complete(false);
      tcp.push_back(ep);
      asio::co_spawn(io, EchoStream(ep), asio::detached);
    });
    stack.SetUdpForwarder([this](UdpForwarderRequest& r) {
      if (r.Id().local.port % 2 == 1) return false;
      std::error_code error;
      auto ep = r.CreateEndpoint(error);
      if (!ep) return false;
      udp.push_back(ep);
      asio::co_spawn(io, Echo(ep), asio::detached);
      return true;
    });
  }

  static asio::awaitable<void> Echo(std::shared_ptr<UdpEndpoint> ep) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto n = co_await ep->Read(buf);
      if (!n) co_return;
      (void)ep->Write({buf.data(), *n});
    }
  }

  static asio::awaitable<void> EchoStream(std::shared_ptr<TcpEndpoint> ep) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await ep->Read(buf);
      if (!n || *n == 0) break;
      if (!co_await ep->Write({buf.data(), *n})) break;
    }
    (void)ep->CloseWrite();
  }

  void Poll() {
    io.restart();
    io.poll();
    while (!link.Front().empty()) link.Pop();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  std::vector<uint8_t> packet;
  while (size >= 3) {
    const uint8_t flags = data[0];
    size_t len = static_cast<size_t>(data[1]) << 8 | data[2];
    data += 3;
    size -= 3;
    if (len > size) len = size;
    packet.assign(data, data + len);
    data += len;
    size -= len;
    if (flags & 1) FixChecksums(packet);
    // The link passes on only what starts with a version it knows.
    if (!packet.empty() && packet.size() <= h.link.Mtu() &&
        ((packet[0] >> 4) == 4 || (packet[0] >> 4) == 6)) {
      h.link.InjectInbound(packet[0] >> 4, packet);
    }
    h.Poll();
  }
  for (auto& ep : h.udp) ep->Close();
  for (auto& ep : h.tcp) ep->Close();
  h.stack.Close();
  h.Poll();
  return 0;
}
