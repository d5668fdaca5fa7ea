/*
 * Drives a real stack through a fake packet file and checks both what it writes back and what
 * reaches the flow handler. The fixture pushes one raw packet at a time, polls the io_context on
 * the test's own thread and collects the replies, so no test waits or needs a network. Port 1
 * stands for a refused flow throughout. A parameterised suite covers start-up failing on buffer
 * sizes outside the permitted range.
 */
#include "tunnel/stack.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "netstack/testing/packets.h"
#include "netstack/wire/icmp.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/tcp.h"
#include "tunlink/fake_packet_file.h"

namespace trelk::tunnel {
namespace {

using netstack::Address;
using netstack::AddrPort;
using Bytes = std::vector<std::uint8_t>;

// Refuses port 1 and takes everything else, keeping what it was handed.
class TestHandler : public FlowHandler {
 public:
  // Counts releases in the handler rather than in itself, because the decision is gone by the time
  // a test looks.
  struct TestDecision : Decision {
    TestDecision(bool refused, int& releases) : refused(refused), releases(releases) {}
    bool Refused() const override { return refused; }
    void Release() override { ++releases; }
    bool refused;
    int& releases;
  };

  std::unique_ptr<Decision> Route(Protocol protocol, const AddrPort& local, const AddrPort& remote) override {
    routed.push_back({protocol, local, remote});
    return std::make_unique<TestDecision>(local.port == 1, releases);
  }
  // Keeping the stream holds the connection open after the call; the decision is dropped
  // unreleased, so `releases` counts only what the forwarders gave back.
  void HandleTCP(netstack::TcpStream stream, std::unique_ptr<Decision>) override {
    streams.push_back(std::move(stream));
  }
  void HandleUDP(netstack::UdpConn conn, std::unique_ptr<Decision>) override {
    conns.push_back(std::move(conn));
  }

  struct Routed {
    Protocol protocol;
    AddrPort local;
    AddrPort remote;
  };
  std::vector<Routed> routed;
  std::vector<netstack::TcpStream> streams;
  std::vector<netstack::UdpConn> conns;
  int releases = 0;
};

const AddrPort kClient{Address::Parse("10.0.0.2"), 40000};

// Members are destroyed in reverse order, so the stack goes first, while the handler, link, file
// and io_context it uses still exist. Keep `stack` last.
class TunnelStackTest : public ::testing::Test {
 protected:
  TunnelStackTest() : file(io), link(io.get_executor(), file, 1500) { file.hold = true; }

  // ASSERT_TRUE needs a void function and leaves only Start, not the test that called it. The
  // default sizes lie inside the permitted range.
  void Start(StackSettings settings = {212992, 212992}) {
    auto made = NewStack(io.get_executor(), link, settings, handler);
    ASSERT_TRUE(made) << made.error().Message();
    stack = std::move(*made);
  }

  // Feeds a packet through the link and returns what the stack wrote back.
  std::vector<Bytes> Exchange(Bytes packet) {
    // Drops earlier output, so the result holds only the answers to this packet.
    file.ClearWrites();
    file.Push(std::move(packet));
    // A context that has run out of work stays stopped, and poll would then return without running
    // anything on a second exchange.
    io.restart();
    io.poll();
    return file.Writes();
  }

  asio::io_context io;
  tunlink::FakePacketFile file;
  tunlink::Endpoint link;
  TestHandler handler;
  std::unique_ptr<netstack::Stack> stack;
};

// Exactly one packet comes back, the reset, which shows that no SYN-ACK went out before the
// refusal.
TEST_F(TunnelStackTest, RefusedConnectionIsResetWithoutHandshake) {
  Start();
  netstack::wire::TcpHeader syn;
  syn.seq = 7;
  syn.flags = netstack::wire::tcp_flag::kSyn;
  const AddrPort dest{Address::Parse("203.0.113.7"), 1};
  auto out = Exchange(netstack::testing::TcpPacket(kClient, dest, syn));
  ASSERT_EQ(out.size(), 1u);
  auto ip = netstack::wire::ParseIp(out[0]);
  auto seg = netstack::wire::ParseTcp(ip->payload, ip->src, ip->dst);
  ASSERT_TRUE(seg);
  // A reset that answers a segment without an ACK, such as this SYN, carries the ACK flag itself.
  EXPECT_EQ(seg->header.flags, netstack::wire::tcp_flag::kRst | netstack::wire::tcp_flag::kAck);
  ASSERT_EQ(handler.routed.size(), 1u);
  EXPECT_EQ(handler.routed[0].protocol, Protocol::kTCP);
  EXPECT_EQ(handler.routed[0].local, dest);
  EXPECT_EQ(handler.routed[0].remote, kClient);
  EXPECT_TRUE(handler.streams.empty());
}

TEST_F(TunnelStackTest, AcceptedFlowsReachTheHandler) {
  Start();
  netstack::wire::TcpHeader syn;
  syn.seq = 7;
  syn.flags = netstack::wire::tcp_flag::kSyn;
  const AddrPort web{Address::Parse("198.18.0.5"), 443};
  auto out = Exchange(netstack::testing::TcpPacket(kClient, web, syn));
  ASSERT_EQ(out.size(), 1u);
  auto ip = netstack::wire::ParseIp(out[0]);
  EXPECT_EQ(ip->src, web.addr);
  // The handler has its stream after a single SYN: the client's final ACK was never sent, so the
  // handover does not wait for it.
  ASSERT_EQ(handler.streams.size(), 1u);
  EXPECT_EQ(handler.streams[0].LocalAddress(), web);
  EXPECT_EQ(handler.streams[0].RemoteAddress(), kClient);

  const AddrPort dns{Address::Parse("198.18.0.53"), 53};
  // An accepted datagram draws no answer from the stack; any reply is up to the handler.
  EXPECT_TRUE(Exchange(netstack::testing::UdpPacket(kClient, dns, Bytes{1, 2, 3})).empty());
  ASSERT_EQ(handler.conns.size(), 1u);
  EXPECT_EQ(handler.conns[0].LocalAddress(), dns);
  EXPECT_EQ(handler.routed.back().protocol, Protocol::kUDP);
  // Both flows were served, so neither decision may be released by the forwarders.
  EXPECT_EQ(handler.releases, 0);
}

TEST_F(TunnelStackTest, RefusedDatagramGetsPortUnreachableAndPingsAreAnswered) {
  Start();
  auto out = Exchange(netstack::testing::UdpPacket(kClient, {Address::Parse("198.18.0.9"), 1}, Bytes{1}));
  ASSERT_EQ(out.size(), 1u);
  auto ip = netstack::wire::ParseIp(out[0]);
  auto icmp = netstack::wire::ParseIcmpV4(ip->payload);
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->type, netstack::wire::icmp4::kDestUnreachable);

  const Address pinged = Address::Parse("203.0.113.7");
  out = Exchange(netstack::testing::EchoRequest(kClient.addr, pinged, 1, 1, Bytes{9}));
  ASSERT_EQ(out.size(), 1u);
  ip = netstack::wire::ParseIp(out[0]);
  // The reply comes from the pinged address, though the stack was never given it.
  EXPECT_EQ(ip->src, pinged);
  EXPECT_EQ(netstack::wire::ParseIcmpV4(ip->payload)->type, netstack::wire::icmp4::kEchoReply);
  // A ping to a multicast group must stay unanswered.
  EXPECT_TRUE(
      Exchange(netstack::testing::EchoRequest(kClient.addr, Address::Parse("224.0.0.1"), 1, 1, Bytes{9}))
          .empty());
}

struct BadBuffer {
  const char* name;
  StackSettings settings;
  const char* error;
};

class ConfigureStackTest : public ::testing::TestWithParam<BadBuffer> {};

// The options are set before the link is attached, so a refused size must leave the link untouched
// as well as return its error text.
TEST_P(ConfigureStackTest, BufferOutsideItsRangeFailsTheStart) {
  asio::io_context io;
  tunlink::FakePacketFile file(io);
  tunlink::Endpoint link(io.get_executor(), file, 1500);
  TestHandler handler;
  auto made = NewStack(io.get_executor(), link, GetParam().settings, handler);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), GetParam().error);
  EXPECT_FALSE(link.IsAttached());
}

// The range runs from 4096 to 4194304: 1024 is below it, -1 is turned into 0 and so falls below
// too, and 8 << 20 = 8388608 is above it. The last argument names each case after its `name`
// field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureStackTest,
    ::testing::Values(BadBuffer{"SendBelow", {1024, 212992}, "set TCP send buffer: invalid argument"},
                      BadBuffer{"SendNegative", {-1, 212992}, "set TCP send buffer: invalid argument"},
                      BadBuffer{
                          "ReceiveAbove", {212992, 8 << 20}, "set TCP receive buffer: invalid argument"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelk::tunnel
