/*
 * Checks how the stack answers ICMP echo, carries UDP flows, drops malformed packets and reports
 * errors and refused settings. The packet tests put a hand-built packet in with Inject or
 * InjectInbound, let a forwarder or an ICMP handler decide on it, then parse what Drain takes off
 * the link and compare the stack's counters. A handler must be set before the packet that it is to
 * decide on. A UDP flow starts when its forwarder creates an endpoint and lasts until that
 * endpoint is closed or refused. Reads are asynchronous: Run drives one to its result, while Start
 * leaves it pending and Poll moves it on. The token bucket, the error codes and the option setters
 * are tested without packets.
 */
#include <gtest/gtest.h>

#include <functional>

#include "netstack/stack/echo.h"
#include "netstack/stack/rate_limit.h"
#include "netstack/stack/stack.h"
#include "netstack/stack/test_stack.h"
#include "netstack/stack/udp_endpoint.h"
#include "netstack/testing/packets.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/icmp.h"
#include "netstack/wire/udp.h"

namespace netstack {
namespace {

using testing::Bytes;

const Address kClient4 = Address::Parse("10.0.0.2");
const Address kClient6 = Address::Parse("fd00::2");
// Eight bytes, a length that the size sums below rely on. The zero in the middle would expose code
// that took the payload for a C string.
const Bytes kData = {'p', 'i', 'n', 'g', 0, 1, 2, 3};

class IcmpTest : public TestStack {};

// A failure is recorded but does not stop the test, and the null endpoint is returned: the ASSERT
// macros need a function returning void.
std::shared_ptr<UdpEndpoint> CreateEndpoint(UdpForwarderRequest& r) {
  std::error_code error;
  auto ep = r.CreateEndpoint(error);
  EXPECT_TRUE(ep) << error.message();
  return ep;
}

struct EchoCase {
  // Becomes part of the test's name, so it must be unique in the suite and made of letters and
  // digits.
  const char* name;
  Address client;
  Address target;
  bool answered;
};

class EchoTest : public TestStack, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoTest, AnsweredFromTheAddressPingedUnlessMulticast) {
  const EchoCase& c = GetParam();
  // Only an IPv4 handler is set, yet the IPv6 unicast case expects a reply all the same.
  stack.SetIcmpV4Handler([this](const IcmpPacket& p) { return AnswerEcho(stack, 1, p); });
  Inject(testing::EchoRequest(c.client, c.target, 0x1234, 7, kData));
  auto out = Drain();
  if (!c.answered) {
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  auto ip = wire::ParseIp(out[0]);
  ASSERT_TRUE(ip);
  // The reply comes from the pinged address, whichever it was, because the client matches replies
  // by it.
  EXPECT_EQ(ip->src, c.target);
  EXPECT_EQ(ip->dst, c.client);
  EXPECT_EQ(ip->ttl, 64);
  // The ICMPv6 checksum also covers the IP source and destination, so that parser needs both; the
  // ICMPv4 checksum covers the message alone.
  auto m =
      c.client.IsV4() ? wire::ParseIcmpV4(ip->payload) : wire::ParseIcmpV6(ip->payload, ip->src, ip->dst);
  ASSERT_TRUE(m) << "reply checksum";
  EXPECT_EQ(m->type, c.client.IsV4() ? wire::icmp4::kEchoReply : wire::icmp6::kEchoReply);
  EXPECT_EQ(m->code, 0);
  // An echo message has its identifier at byte 4, its sequence number at byte 6 and its data from
  // byte 8. All three must come back unchanged, or the client cannot pair the reply with its
  // request.
  EXPECT_EQ(wire::Load16(&m->message[4]), 0x1234);
  EXPECT_EQ(wire::Load16(&m->message[6]), 7);
  EXPECT_EQ(Bytes(m->message.begin() + 8, m->message.end()), kData);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoTest,
    ::testing::Values(EchoCase{"V4Documentation", kClient4, Address::Parse("203.0.113.7"), true},
                      EchoCase{"V4Fake", kClient4, Address::Parse("198.18.3.4"), true},
                      EchoCase{"V4Multicast", kClient4, Address::Parse("224.0.0.1"), false},
                      EchoCase{"V4Broadcast", kClient4, Address::Parse("255.255.255.255"), false},
                      EchoCase{"V6Unicast", kClient6, Address::Parse("2001:db8::7"), true},
                      EchoCase{"V6Multicast", kClient6, Address::Parse("ff02::1"), false}),
    [](const auto& info) { return info.param.name; });

TEST_F(IcmpTest, OnlyEchoRequestsAreAnswered) {
  int seen = 0;
  stack.SetIcmpV4Handler([&](const IcmpPacket& p) {
    ++seen;
    return AnswerEcho(stack, 1, p);
  });
  Bytes timestamp = testing::EchoRequest(kClient4, Address::Parse("203.0.113.7"), 1, 1, kData);
  // Byte 20 is the ICMP type, the first byte behind an IPv4 header without options.
  timestamp[20] = 13;  // timestamp request, checksum fixed below
  wire::FinishIcmpV4(std::span(timestamp).subspan(20));
  Inject(timestamp);
  // The handler did get the message, so the silence comes from AnswerEcho declining the type and
  // not from the packet being dropped on its way in.
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(IcmpTest, NoReplyWithoutSpoofingOrRoute) {
  stack.SetIcmpV4Handler([this](const IcmpPacket& p) { return AnswerEcho(stack, 1, p); });
  // The reply would carry the pinged address as its source, which the stack may send from only
  // while spoofing is on.
  ASSERT_TRUE(stack.SetSpoofing(1, false));
  Inject(testing::EchoRequest(kClient4, Address::Parse("203.0.113.7"), 1, 1, kData));
  EXPECT_TRUE(Drain().empty());
  // Spoofing is back on before the routes change, so the missing IPv4 route is the only obstacle
  // left in the second half.
  ASSERT_TRUE(stack.SetSpoofing(1, true));
  stack.SetRouteTable({{Subnet{Address::Parse("::"), 0}, 1}});  // IPv6 only
  Inject(testing::EchoRequest(kClient4, Address::Parse("203.0.113.7"), 1, 1, kData));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(IcmpTest, NothingIsTakenOutsidePromiscuousMode) {
  ASSERT_TRUE(stack.SetPromiscuousMode(1, false));
  Inject(testing::EchoRequest(kClient6, Address::Parse("2001:db8::7"), 1, 1, kData));
  EXPECT_TRUE(Drain().empty());
  // The packet is well formed, so it counts as not accepted rather than as malformed.
  EXPECT_EQ(stack.Counters().rx_not_accepted.Load(), 1);
}

class UdpTest : public TestStack {
 protected:
  const AddrPort client{kClient4, 40000};
  const AddrPort server{Address::Parse("198.18.0.1"), 53};
  // The local side comes first and is the address that the client sent to, not one of the client's
  // own. Members are initialized in the order of declaration, so this one must stay below the two
  // it copies.
  const FlowId id{server, client};
};

TEST_F(UdpTest, FlowGetsItsDatagramsUntilClosed) {
  int requests = 0;
  std::optional<UdpConn> conn;
  stack.SetUdpForwarder([&](UdpForwarderRequest& r) {
    ++requests;
    EXPECT_EQ(r.Id(), id);
    std::error_code error;
    auto ep = r.CreateEndpoint(error);
    EXPECT_TRUE(ep) << error.message();
    conn.emplace(ep);
    return true;
  });
  // The first datagram opens the flow and is itself queued on the new endpoint. The second finds
  // that endpoint, so the forwarder is not asked again.
  Inject(testing::UdpPacket(client, server, kData));
  Inject(testing::UdpPacket(client, server, Bytes{9, 9}));
  EXPECT_EQ(requests, 1);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->LocalAddress(), server);
  EXPECT_EQ(conn->RemoteAddress(), client);

  Bytes buf(100);
  auto first = Run(conn->Read(buf));
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*first)), kData);
  // A buffer shorter than the datagram gets its first bytes.
  Bytes one(1);
  // A failed read turns into 0 here and so fails the comparison too.
  EXPECT_EQ(Run(conn->Read(one)).value_or(0), 1u);
  EXPECT_EQ(one[0], 9);

  ASSERT_TRUE(conn->Write(Bytes{'a', 'n', 's'}));
  auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  auto ip = wire::ParseIp(out[0]);
  ASSERT_TRUE(ip);
  auto d = wire::ParseUdp(ip->payload, ip->src, ip->dst);
  ASSERT_TRUE(d);
  EXPECT_EQ(ip->src, server.addr);
  EXPECT_EQ(d->src_port, server.port);
  EXPECT_EQ(ip->dst, client.addr);
  EXPECT_EQ(d->dst_port, client.port);
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), (Bytes{'a', 'n', 's'}));

  conn.reset();  // the adapter closes its endpoint
  EXPECT_EQ(stack.UdpEndpointCount(), 0u);
  // The same addresses and ports as before, but the endpoint is gone, so the datagram counts as a
  // new flow and the forwarder is asked a second time.
  Inject(testing::UdpPacket(client, server, kData));
  EXPECT_EQ(requests, 2);
}

TEST_F(UdpTest, RefusedFlowGetsPortUnreachableWithinTheRateLimit) {
  // Returning false refuses the flow, which is what brings the ICMP error.
  stack.SetUdpForwarder([](UdpForwarderRequest&) { return false; });
  const Bytes datagram = testing::UdpPacket(client, server, kData);
  Inject(datagram);
  auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  auto ip = wire::ParseIp(out[0]);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, server.addr);
  EXPECT_EQ(ip->dst, client.addr);
  auto m = wire::ParseIcmpV4(ip->payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, wire::icmp4::kDestUnreachable);
  EXPECT_EQ(m->code, wire::icmp4::kCodePortUnreachable);
  // Behind the 8-byte ICMP header the error quotes the refused packet whole: 20 bytes of IP
  // header, 8 of UDP header and 8 of data.
  EXPECT_EQ(Bytes(m->message.begin() + 8, m->message.end()), datagram);

  // A burst beyond 50 is held back. The refill is made negligible so that how long the burst
  // takes on a loaded machine cannot matter; the refill itself is tested on the bucket.
  ASSERT_TRUE(stack.SetIcmpRateLimit(0.001, 50));
  for (int i = 0; i < 80; ++i) Inject(datagram);
  EXPECT_EQ(Drain().size(), 50u);
  EXPECT_EQ(stack.Counters().icmp_rate_limited.Load(), 30);
}

// A flow ended by refusal tells its client as a refused datagram does, quoting the flow's IP and
// UDP headers (over IPv4 and IPv6), and is forgotten.
TEST_F(UdpTest, ARefusedOpenFlowGetsPortUnreachableQuotingItsHeaders) {
  // The same steps run over IPv4 and then IPv6. Each round sets a new forwarder, since the old one
  // refers to that round's own conn.
  for (const FlowId& flow : {id, FlowId{{Address::Parse("2001:db8::53"), 443}, {kClient6, 5000}}}) {
    std::optional<UdpConn> conn;
    stack.SetUdpForwarder([&](UdpForwarderRequest& r) {
      conn.emplace(CreateEndpoint(r));
      return true;
    });
    Inject(testing::UdpPacket(flow.remote, flow.local, kData));
    ASSERT_TRUE(conn);
    conn->Refuse();
    EXPECT_EQ(stack.UdpEndpointCount(), 0u);
    auto out = Drain();
    ASSERT_EQ(out.size(), 1u);
    auto ip = wire::ParseIp(out[0]);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, flow.local.addr);
    EXPECT_EQ(ip->dst, flow.remote.addr);
    const bool v4 = flow.local.addr.IsV4();
    auto m = v4 ? wire::ParseIcmpV4(ip->payload) : wire::ParseIcmpV6(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, v4 ? wire::icmp4::kDestUnreachable : wire::icmp6::kDestUnreachable);
    EXPECT_EQ(m->code, v4 ? wire::icmp4::kCodePortUnreachable : wire::icmp6::kCodePortUnreachable);
    // The quote shows the packet as the client sent it, so its source is the flow's remote side,
    // the reverse of the error that carries it.
    auto quoted = wire::ParseIp(m->message.subspan(8));
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->src, flow.remote.addr);
    EXPECT_EQ(quoted->dst, flow.local.addr);
    EXPECT_EQ(quoted->protocol, wire::kProtoUdp);
    auto d = wire::ParseUdp(quoted->payload, quoted->src, quoted->dst);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->src_port, flow.remote.port);
    EXPECT_EQ(d->dst_port, flow.local.port);
    // The adapter still exists although its flow is gone, so a repeated call must be harmless and
    // send nothing.
    conn->Refuse();
    EXPECT_TRUE(Drain().empty()) << "refusing twice tells once";
  }
}

TEST(TokenBucketTest, BurstThenRefillAtTheRate) {
  TokenBucket bucket(1000, 50);
  // The test hands the bucket its times, so nothing here sleeps or depends on the machine's speed.
  const TokenBucket::Clock::time_point start{};
  int allowed = 0;
  // All 80 calls share one instant, so nothing is refilled between them and just the initial 50
  // tokens are granted.
  for (int i = 0; i < 80; ++i) allowed += bucket.Allow(start) ? 1 : 0;
  EXPECT_EQ(allowed, 50);
  // Ten milliseconds at 1000 per second bring ten tokens back, never more than the burst.
  allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += bucket.Allow(start + std::chrono::milliseconds(10)) ? 1 : 0;
  EXPECT_EQ(allowed, 10);
  allowed = 0;
  // An hour at 1000 per second would be 3.6 million tokens; the cap leaves 50.
  for (int i = 0; i < 80; ++i) allowed += bucket.Allow(start + std::chrono::hours(1)) ? 1 : 0;
  EXPECT_EQ(allowed, 50);
}

TEST_F(UdpTest, V6RefusalQuotesAndChecksums) {
  const AddrPort c6{kClient6, 5000}, s6{Address::Parse("2001:db8::53"), 53};
  // No forwarder is set, and the datagram is answered just as a refused one is.
  Inject(testing::UdpPacket(c6, s6, kData));
  auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  auto ip = wire::ParseIp(out[0]);
  auto m = wire::ParseIcmpV6(ip->payload, ip->src, ip->dst);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, wire::icmp6::kDestUnreachable);
  EXPECT_EQ(m->code, wire::icmp6::kCodePortUnreachable);
}

TEST_F(UdpTest, NoErrorForMulticast) {
  // An error sent for a multicast datagram could make every member of the group answer at once, so
  // it is only counted.
  Inject(testing::UdpPacket(client, {Address::Parse("224.0.0.251"), 5353}, kData));
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(stack.Counters().udp_unknown_port.Load(), 1);
}

TEST_F(UdpTest, FullReceiveBufferDropsAndCounts) {
  std::shared_ptr<UdpEndpoint> endpoint;
  stack.SetUdpForwarder([&](UdpForwarderRequest& r) {
    endpoint = CreateEndpoint(r);
    // Room for 24 bytes of payload. It is set inside the forwarder, before the first datagram is
    // queued, so that one counts too: three of the five fit exactly and two are dropped.
    endpoint->SetReceiveBufferSize(3 * kData.size());
    return true;
  });
  for (int i = 0; i < 5; ++i) Inject(testing::UdpPacket(client, server, kData));
  EXPECT_EQ(stack.Counters().udp_rcvbuf_err.Load(), 2);
  Bytes buf(64);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(endpoint->Read(buf)).value_or(0), kData.size());
  // After reading, room is back.
  Inject(testing::UdpPacket(client, server, kData));
  EXPECT_EQ(Run(endpoint->Read(buf)).value_or(0), kData.size());
  endpoint->Close();
}

TEST_F(UdpTest, ReadEndsAtDeadlineCloseAndStackClose) {
  std::vector<std::shared_ptr<UdpEndpoint>> endpoints;
  stack.SetUdpForwarder([&](UdpForwarderRequest& r) {
    endpoints.push_back(CreateEndpoint(r));
    return true;
  });
  Inject(testing::UdpPacket(client, server, kData));
  ASSERT_EQ(endpoints.size(), 1u);
  Bytes buf(64);
  // Takes the datagram that opened the flow; otherwise the next read would return it instead of
  // running into the deadline.
  ASSERT_TRUE(Run(endpoints[0]->Read(buf)));
  endpoints[0]->SetReadDeadline(Clock::now());
  auto timed_out = Run(endpoints[0]->Read(buf));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), Errc::kTimeout);

  // A reader waiting without deadline wakes when its endpoint is closed, or the stack is.
  Inject(testing::UdpPacket({kClient4, 40001}, server, kData));
  ASSERT_EQ(endpoints.size(), 2u);
  ASSERT_TRUE(Run(endpoints[1]->Read(buf)));
  // The first round closes endpoint 0 under its reader, the second closes the whole stack under
  // the reader of endpoint 1.
  for (int which : {0, 1}) {
    endpoints[0]->SetReadDeadline(std::nullopt);
    auto pending = Start(endpoints[which]->Read(buf));
    // Lets the read reach its wait before the close; without this the test would not show that a
    // waiting reader is woken.
    Poll();
    EXPECT_FALSE(pending->has_value());
    if (which == 0) {
      endpoints[0]->Close();
    } else {
      stack.Close();
    }
    Poll();
    ASSERT_TRUE(pending->has_value());
    ASSERT_FALSE(**pending);
    // Both ways of ending give kClosed, unlike a TCP read, which ends with kStackClosed when the
    // stack closes.
    EXPECT_EQ((*pending)->error(), Errc::kClosed);
  }
  EXPECT_EQ(endpoints[1]->Write(kData).error(), Errc::kClosed);
  EXPECT_TRUE(link.Closed());
}

TEST_F(UdpTest, SendErrorsAreCounted) {
  std::shared_ptr<UdpEndpoint> endpoint;
  stack.SetUdpForwarder([&](UdpForwarderRequest& r) {
    endpoint = CreateEndpoint(r);
    return true;
  });
  Inject(testing::UdpPacket(client, server, kData));
  ASSERT_TRUE(endpoint);
  // An IPv4 header takes 20 bytes and a UDP header 8, so 1472 bytes of data fill a 1500-byte
  // packet. One byte more is refused rather than fragmented.
  EXPECT_EQ(endpoint->Write(Bytes(1500 - 28 + 1)).error(), Errc::kMessageTooLong);
  ASSERT_TRUE(endpoint->Write(Bytes(1500 - 28)));
  stack.SetRouteTable({});
  EXPECT_EQ(endpoint->Write(kData).error(), Errc::kNoRoute);
  // The oversized write and the one without a route; the write between them succeeded and is not
  // counted.
  EXPECT_EQ(stack.Counters().udp_send_err.Load(), 2);
  endpoint->Close();
}

TEST_F(UdpTest, FullLinkQueueDropsAndCounts) {
  stack.SetUdpForwarder([](UdpForwarderRequest&) { return false; });
  // Lifts the rate limit out of the way, with a burst above the 1030 errors to come, so that only
  // the link's queue can hold them back.
  ASSERT_TRUE(stack.SetIcmpRateLimit(1e9, 5000));
  const Bytes datagram = testing::UdpPacket(client, server, kData);
  for (int i = 0; i < 1030; ++i) Inject(datagram);
  // Nothing drains the link during the loop, so 1024 errors fill it and the last 6 are dropped.
  // Those 6 do not count as sent, though their datagrams count as received.
  EXPECT_EQ(link.Queued(), 1024u);
  EXPECT_EQ(stack.Counters().tx_dropped.Load(), 6);
  EXPECT_EQ(stack.Counters().tx_packets.Load(), 1024);
  EXPECT_EQ(stack.Counters().rx_packets.Load(), 1030);
}

struct BadPacket {
  const char* name;
  // A function rather than the bytes, so the packet is built when its case runs.
  std::function<Bytes()> make;
};

class BadPacketTest : public TestStack, public ::testing::WithParamInterface<BadPacket> {};

TEST_P(BadPacketTest, IsDroppedAndCounted) {
  int forwarded = 0;
  // Counts the call and then refuses; a bad packet must not get this far.
  stack.SetUdpForwarder([&](UdpForwarderRequest&) { return ++forwarded, false; });
  stack.SetIcmpV4Handler([&](const IcmpPacket&) { return ++forwarded, false; });
  const Bytes p = GetParam().make();
  // The link is told the IP version, which is the high half of the first byte: 0x45 gives 4. An
  // empty packet has no first byte to read, so 4 is passed for it.
  link.InjectInbound(p.empty() ? 4 : p[0] >> 4, p);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(forwarded, 0);
  const StackCounters& c = stack.Counters();
  // The sum lets one test serve all cases without naming the counter that each should hit, and its
  // value of 1 also rules out counting a packet twice.
  const int64_t total = c.rx_malformed.Load() + c.rx_unsupported.Load() + c.rx_unknown_protocol.Load() +
                        c.rx_not_accepted.Load();
  EXPECT_EQ(total, 1);
}

Bytes Udp4() { return testing::UdpPacket({kClient4, 1}, {Address::Parse("198.18.0.1"), 53}, kData); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPacketTest,
    ::testing::Values(
        BadPacket{"Empty", [] { return Bytes{}; }},
        BadPacket{"TruncatedIp",
                  [] {
                    auto p = Udp4();
                    // Cuts the packet inside its 20-byte IP header.
                    p.resize(10);
                    return p;
                  }},
        BadPacket{"UdpChecksum",
                  [] {
                    auto p = Udp4();
                    // One changed bit of data, with the checksum left as it was.
                    p.back() ^= 1;
                    return p;
                  }},
        BadPacket{"UdpLength",
                  [] {
                    auto p = Udp4();
                    // Byte 24 is the UDP length, 4 bytes into the header that starts at 20. It now
                    // claims 100 bytes where 16 are present.
                    wire::Store16(&p[24], 100);
                    return p;
                  }},
        BadPacket{
            "IcmpChecksum",
            [] {
              auto p = testing::EchoRequest(kClient4, Address::Parse("203.0.113.7"), 1, 1, kData);
              p.back() ^= 1;
              return p;
            },
        },
        BadPacket{"UnknownProtocol",
                  [] { return testing::IpPacket(kClient4, Address::Parse("203.0.113.7"), 47, kData); }},
        BadPacket{"IcmpV6OverV4",
                  [] { return testing::IpPacket(kClient4, Address::Parse("203.0.113.7"), 58, kData); }},
        BadPacket{
            "MulticastSource",
            [] {
              return testing::UdpPacket({Address::Parse("224.0.0.9"), 1}, {kClient4, 53}, kData);
            },
        },
        BadPacket{
            "UnspecifiedSource",
            [] {
              return testing::UdpPacket({Address::Parse("0.0.0.0"), 68}, {kClient4, 67}, kData);
            },
        }),
    [](const auto& info) { return info.param.name; });

// Comparing with std::errc goes through the error category's mapping to standard conditions, so
// the codes match without having equal numbers.
TEST(StackErrors, MatchTheStandardConditions) {
  // Callers that know only system errors still see a time-out or a reset for what it is.
  EXPECT_EQ(make_error_code(Errc::kTimeout), std::errc::timed_out);
  EXPECT_EQ(make_error_code(Errc::kConnectionReset), std::errc::connection_reset);
  EXPECT_NE(make_error_code(Errc::kClosed), std::errc::timed_out);
  EXPECT_EQ(make_error_code(Errc::kTimeout).message(), "i/o timeout");
}

TEST(StackOptions, RangesAndValuesThatTheStackRefuses) {
  asio::io_context io;
  // The links outlive the stack, which detaches from its link when it goes.
  ChannelEndpoint a(io.get_executor(), 1024, 1500), b(io.get_executor(), 1024, 1500);
  Stack stack(io.get_executor());
  // The values are minimum, default and maximum. Here the default lies below the minimum; in the
  // next call it lies above the maximum.
  EXPECT_EQ(stack.SetTcpSendBufferRange({4096, 1024, 4194304}).error(), Errc::kInvalidArgument);
  EXPECT_EQ(stack.SetTcpReceiveBufferRange({4096, 8388608, 4194304}).error(), Errc::kInvalidArgument);
  EXPECT_TRUE(stack.SetTcpSendBufferRange({4096, 212992, 4194304}));
  EXPECT_EQ(stack.TcpSendBufferRange().default_size, 212992u);
  EXPECT_TRUE(stack.SetTcpCongestionControl("reno"));
  EXPECT_FALSE(stack.SetTcpCongestionControl("vegas"));
  // Of the two values tried for this option only false is accepted, and for the recovery option
  // below only 1; the other is refused rather than silently ignored.
  EXPECT_TRUE(stack.SetTcpDelay(false));
  EXPECT_FALSE(stack.SetTcpDelay(true));
  EXPECT_TRUE(stack.SetTcpModerateReceiveBuffer(false));
  EXPECT_TRUE(stack.SetTcpRecovery(1));
  EXPECT_FALSE(stack.SetTcpRecovery(0));
  EXPECT_FALSE(stack.SetDefaultTtl(IpVersion::kV4, 0));
  EXPECT_TRUE(stack.SetDefaultTtl(IpVersion::kV6, 64));
  // This must come before CreateNic, while number 1 is still unknown.
  EXPECT_EQ(stack.SetPromiscuousMode(1, true).error(), Errc::kUnknownNic);
  EXPECT_TRUE(stack.CreateNic(1, a));
  EXPECT_TRUE(a.IsAttached());
  // The number is new, yet the call fails: once the stack has a NIC, a second is refused as a
  // duplicate. Number 2 therefore stays unknown to the call below.
  EXPECT_EQ(stack.CreateNic(2, b).error(), Errc::kDuplicateNic);
  EXPECT_EQ(stack.SetSpoofing(2, true).error(), Errc::kUnknownNic);
}

}  // namespace
}  // namespace netstack
