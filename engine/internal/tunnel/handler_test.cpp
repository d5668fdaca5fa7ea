/*
 * These tests drive the handler at three depths. Most call Route directly and compare the verdict,
 * the refusal counters and the exact log lines. One calls ServeTCP over a loopback connection
 * after the only place has been taken. The last sends a packet through a real stack and follows
 * the datagram to a scripted session and back. Copies of a slots::Limit share their state, so a
 * test can watch or use up the places of the handler it configured.
 */
#include "tunnel/handler.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "flow/prefix.h"
#include "flow/tcp_stream.h"
#include "log/log.h"
#include "netstack/testing/packets.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/udp.h"
#include "tunlink/fake_packet_file.h"
#include "tunnel/fake_upstream.h"

namespace trelk::tunnel {
namespace {

// Only makes the handler's DNS server non-null. The tests that use it stop at the verdict, so
// neither method needs to serve anything.
class FakeDNS final : public DNS {
 public:
  asio::awaitable<void> ServeStream(flow::Stream&, flow::AddrPort) override { co_return; }
  asio::awaitable<void> ServePacket(netstack::UdpConn&, flow::AddrPort) override { co_return; }
};

std::shared_ptr<fakeip::Mapper> NewMapper() {
  auto mapper =
      fakeip::Mapper::New(*flow::ParsePrefix("198.18.0.0/15"), *flow::ParsePrefix("fc00::/18"), 16, 0);
  EXPECT_TRUE(mapper.has_value());
  return std::shared_ptr<fakeip::Mapper>(std::move(*mapper));
}

// One row of the routing table: what goes in, then what must come out. An empty counter means that
// all five counters stay at zero, and an empty line means that nothing is logged.
struct RouteCase {
  const char* name;
  Protocol protocol;
  // An address, or "fake:" and a name for the fake address the pool hands out for it.
  std::string destination;
  std::uint16_t port;
  bool allow_ipv6;
  bool may_carry_udp;
  bool limit_full;
  Verdict verdict;
  std::string target;   // relay verdicts
  std::string counter;  // the one refusal counter that rises, if any
  std::string line;     // the one line logged, as its sink level and its text, if any
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, DecidesCountsAndLogs) {
  const RouteCase& c = GetParam();
  std::vector<std::string> lines;
  // The sink holds a reference to `lines`, so log::Reset has to run before the vector goes out of
  // scope. Each entry starts with the level, which is 0 for Debugf and 2 for Errorf in the
  // expected lines.
  log::SetSink(log::kDebug, [&lines](int level, std::string_view text) {
    lines.push_back(std::to_string(level) + " " + std::string(text));
  });
  asio::io_context io;
  auto upstream = std::make_shared<FakeUpstream>();
  upstream->may_carry_udp = c.may_carry_udp;
  std::shared_ptr<fakeip::Mapper> names = NewMapper();
  auto quic = std::make_shared<quicmiss::List>();
  // Noted for every row, so the rows can show that the same name is refused on UDP port 443 but
  // relayed on port 80.
  quic->Note("quic.host.test");
  // A full limit is made with zero places rather than by filling one. The handler can live on the
  // stack here because Route does not call shared_from_this.
  Handler handler(io.get_executor(), {upstream, std::make_shared<FakeDNS>(), names, quic,
                                      slots::Limit(c.limit_full ? 0 : 4), c.allow_ipv6});

  std::string text = c.destination;
  // The address comes from the same mapper the handler holds, so its lookup leads back to the
  // name: "fake:mail.host.test" drops its first 5 characters and asks for mail.host.test.
  if (text.starts_with("fake:")) text = names->Addresses(text.substr(5))->v4.to_string();
  const netstack::AddrPort destination{netstack::Address::Parse(text), c.port};
  // Stops a row whose text gives no address, as Route would refuse that before reaching the check
  // the row is about.
  ASSERT_FALSE(destination.addr.Empty()) << text;
  const netstack::AddrPort client{netstack::Address::Parse("10.0.0.2"), 40000};

  std::unique_ptr<FlowHandler::Decision> made = handler.Route(c.protocol, destination, client);
  // A reference into `made`, which must outlive it.
  const RouteDecision& decision = static_cast<const RouteDecision&>(*made);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(made->Refused(), c.verdict == Verdict::kRefuse);
  if (c.verdict == Verdict::kRelay) {
    EXPECT_EQ(decision.target.String(), c.target);
    EXPECT_EQ(decision.client.Addr.to_string(), "10.0.0.2");
    EXPECT_EQ(decision.client.Port, 40000);
  }
  const std::pair<const char*, std::int64_t> counters[] = {
      {"ipv6", handler.IPv6Refused()}, {"fake", handler.FakeMissed()}, {"quic", handler.QUICRefused()},
      {"udp", handler.UDPRefused()},   {"tcp", handler.TCPRefused()},
  };
  // Checks all five counters, so a refusal that is counted twice or under a second heading fails
  // as well.
  for (const auto& [name, value] : counters) EXPECT_EQ(value, c.counter == name ? 1 : 0) << name;
  log::Reset();
  // Comparing the whole list also catches extra lines.
  EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
}

constexpr auto kTCP = Protocol::kTCP;
constexpr auto kUDP = Protocol::kUDP;

// Several rows meet two conditions at once to pin the order of the checks. DNSOverIPv6WithIPv6Off
// has IPv6 off and no places yet still goes to DNS, and QUICMissBeforeUDPGate has a proxy without
// UDP yet raises only "quic". The row names become test names, so they must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTest,
    ::testing::Values(
        RouteCase{"DNSOverIPv6WithIPv6Off", kUDP, "2001:db8::53", 53, false, true, true, Verdict::kDNS, "",
                  "", ""},
        RouteCase{"TCPDNSEvenWhenFull", kTCP, "10.9.9.9", 53, true, true, true, Verdict::kDNS, "", "", ""},
        RouteCase{"IPv6Off", kTCP, "2001:db8::1", 443, false, true, false, Verdict::kRefuse, "", "ipv6", ""},
        RouteCase{"IPv6On", kTCP, "2001:db8::1", 443, true, true, false, Verdict::kRelay, "[2001:db8::1]:443",
                  "", ""},
        RouteCase{"FakeAddressGivesTheName", kTCP, "fake:mail.host.test", 993, true, true, false,
                  Verdict::kRelay, "mail.host.test:993", "", ""},
        RouteCase{"UnknownFakeAddress", kTCP, "198.19.200.1", 80, true, true, false, Verdict::kRefuse, "",
                  "fake", "0 tcp 198.19.200.1:80: not a name of this session, refusing"},
        RouteCase{"PlainAddress", kTCP, "10.1.2.3", 80, true, true, false, Verdict::kRelay, "10.1.2.3:80", "",
                  ""},
        RouteCase{"MappedIPv4WithIPv6Off", kTCP, "::ffff:10.0.0.1", 80, false, true, false, Verdict::kRelay,
                  "10.0.0.1:80", "", ""},
        RouteCase{"TCPOverLimit", kTCP, "10.1.2.3", 80, true, true, true, Verdict::kRefuse, "", "tcp",
                  "2 tcp 10.1.2.3:80 refused: concurrent connection limit reached"},
        RouteCase{"QUICMiss", kUDP, "fake:quic.host.test", 443, true, true, false, Verdict::kRefuse, "",
                  "quic", "0 udp quic.host.test:443: QUIC does not get through the proxy, refusing"},
        RouteCase{"QUICMissBeforeUDPGate", kUDP, "fake:quic.host.test", 443, true, false, false,
                  Verdict::kRefuse, "", "quic",
                  "0 udp quic.host.test:443: QUIC does not get through the proxy, refusing"},
        RouteCase{"UDPNotCarried", kUDP, "10.1.2.3", 123, true, false, false, Verdict::kRefuse, "", "udp",
                  ""},
        RouteCase{"UDPRelayed", kUDP, "10.1.2.3", 123, true, true, false, Verdict::kRelay, "10.1.2.3:123", "",
                  ""},
        RouteCase{"UDPToAFakeAddressGivesTheName", kUDP, "fake:quic.host.test", 80, true, true, false,
                  Verdict::kRelay, "quic.host.test:80", "", ""},
        RouteCase{"UDPOverLimit", kUDP, "10.1.2.3", 123, true, true, true, Verdict::kRefuse, "", "udp",
                  "0 udp 10.1.2.3:123 refused: concurrent connection limit reached"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// What a flow holds of the descriptors counts beside its place: a flow that finds too few left
// is refused as one over the connection limit, and the line says which ran out.
TEST(HandlerTest, FlowsOverTheDescriptorBudgetAreRefusedAsOverTheLimit) {
  struct Case {
    Protocol protocol;
    std::int64_t places, descriptors;
    Verdict verdict;
    std::string line;
  };
  // The rows sit on both sides of each boundary: UDP is refused with 1 descriptor and relayed with
  // 2, TCP is refused with 0 and relayed with 1. The last row has descriptors to spare but no
  // place, so its line must name the connection limit.
  const Case cases[] = {
      {kUDP, 4, 1, Verdict::kRefuse, "0 udp 10.1.2.3:123 refused: descriptor budget reached"},
      {kUDP, 4, 2, Verdict::kRelay, ""},
      {kTCP, 4, 0, Verdict::kRefuse, "2 tcp 10.1.2.3:123 refused: descriptor budget reached"},
      {kTCP, 4, 1, Verdict::kRelay, ""},
      {kTCP, 0, 5, Verdict::kRefuse, "2 tcp 10.1.2.3:123 refused: concurrent connection limit reached"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    log::SetSink(log::kDebug, [&lines](int level, std::string_view text) {
      lines.push_back(std::to_string(level) + " " + std::string(text));
    });
    asio::io_context io;
    const slots::Limit limit(c.places, c.descriptors);
    // The DNS server can be null because port 123 never reaches the DNS branch.
    Handler handler(io.get_executor(), {std::make_shared<FakeUpstream>(), nullptr, NewMapper(),
                                        std::make_shared<quicmiss::List>(), limit, true});
    // Must stay alive until the Held check below, since a UDP decision carries the place.
    auto made = handler.Route(c.protocol, {netstack::Address::Parse("10.1.2.3"), 123},
                              {netstack::Address::Parse("10.0.0.2"), 40000});
    log::Reset();
    const std::string name = std::string(ProtocolText(c.protocol)) + " with " + std::to_string(c.places) +
                             " places and " + std::to_string(c.descriptors) + " descriptors";
    EXPECT_EQ(static_cast<const RouteDecision&>(*made).verdict, c.verdict) << name;
    EXPECT_EQ(c.protocol == kUDP ? handler.UDPRefused() : handler.TCPRefused(),
              c.verdict == Verdict::kRefuse ? 1 : 0)
        << name;
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << name;
    // TCP is left out because Route only looks at the limit for it and takes nothing.
    if (c.protocol == kUDP && c.verdict == Verdict::kRelay) {
      EXPECT_EQ(limit.Held(), slots::kDatagramDescriptors) << "the decision holds the flow's descriptors";
    }
  }
}

// A flood of flows over the limit is counted in full; its lines come at most once a second for
// each protocol, also when it reaches the handlers of two shards that share their gates.
TEST(HandlerTest, RefusalsOverTheLimitAreLoggedOnceASecond) {
  std::vector<std::string> lines;
  log::SetSink(log::kDebug, [&lines](int level, std::string_view text) {
    lines.push_back(std::to_string(level) + " " + std::string(text));
  });
  asio::io_context io;
  // Both handlers get this one object. With a null refusal_log each would make its own gates and
  // the flood would log twice as many lines.
  const auto gates = std::make_shared<RefusalLog>();
  const slots::Limit none(0);
  Handler handler(io.get_executor(), {std::make_shared<FakeUpstream>(), nullptr, NewMapper(),
                                      std::make_shared<quicmiss::List>(), none, true, false, nullptr, gates});
  Handler other(io.get_executor(), {std::make_shared<FakeUpstream>(), nullptr, NewMapper(),
                                    std::make_shared<quicmiss::List>(), none, true, false, nullptr, gates});
  // Even rounds go to one handler and odd rounds to the other, so each sees 250 flows per protocol
  // in a flood. The ports run from 1000 to 1499 and so stay clear of the DNS port.
  const auto flood = [&] {
    for (int i = 0; i < 500; ++i) {
      for (Protocol protocol : {kTCP, kUDP}) {
        EXPECT_TRUE((i % 2 == 0 ? handler : other)
                        .Route(protocol,
                               {netstack::Address::Parse("10.1.2.3"), static_cast<std::uint16_t>(1000 + i)},
                               {netstack::Address::Parse("10.0.0.2"), 40000})
                        ->Refused());
      }
    }
  };
  flood();
  // Only round 0 gets through the gates, TCP first as in the inner loop, hence port 1000 in both
  // lines. This relies on the flood taking less than the gates' one second.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"2 tcp 10.1.2.3:1000 refused: concurrent connection limit reached",
                                      "0 udp 10.1.2.3:1000 refused: concurrent connection limit reached"}));
  // Longer than the one second of the gates, so each lets one more line through.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  flood();
  log::Reset();
  // Two floods with one line per protocol give 2 x 2 = 4 lines, while the counters miss nothing: 2
  // x 500 = 1000 refusals per protocol, half of them, 500, in each handler.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(handler.TCPRefused() + other.TCPRefused(), 1000);
  EXPECT_EQ(handler.UDPRefused() + other.UDPRefused(), 1000);
  EXPECT_EQ(handler.TCPRefused(), 500);
}

// With four places free and IPv6 allowed, the missing server is the only reason left to refuse.
TEST(HandlerTest, DNSIsRefusedWithoutADNSServer) {
  asio::io_context io;
  Handler handler(io.get_executor(), {std::make_shared<FakeUpstream>(), nullptr, NewMapper(),
                                      std::make_shared<quicmiss::List>(), slots::Limit(4), true});
  auto decision = handler.Route(kUDP, {netstack::Address::Parse("10.0.0.1"), 53},
                                {netstack::Address::Parse("10.0.0.2"), 5353});
  EXPECT_TRUE(decision->Refused());
}

// The place is taken only when the flow starts: a connection that passed routing while a place
// was free is closed when none is left by then.
TEST(HandlerTest, ServeClosesTheConnectionWhenTheLimitFilledAfterRouting) {
  asio::io_context io;
  auto upstream = std::make_shared<FakeUpstream>();
  slots::Limit limit(1);
  Handler handler(io.get_executor(),
                  {upstream, nullptr, NewMapper(), std::make_shared<quicmiss::List>(), limit, true});
  auto made = handler.Route(kTCP, {netstack::Address::Parse("10.1.2.3"), 80},
                            {netstack::Address::Parse("10.0.0.2"), 40000});
  ASSERT_FALSE(made->Refused());
  // Uses up the single place between routing and serving. It stays in scope until the end of the
  // test, so ServeTCP finds none.
  std::optional<slots::Place> held = limit.TryTake();
  ASSERT_TRUE(held);

  // Port 0 lets the system pick a free port. The blocking connect can finish before accept is
  // called, because the listening socket's backlog completes the handshake, so one thread is
  // enough.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  flow::TcpStream app(std::move(socket));
  flow::TcpStream conn(acceptor.accept());
  std::optional<flow::Error> end;
  // The coroutine captures locals by reference, which works because io.run below finishes it
  // before they go away. Calling ServeTCP directly, not HandleTCP, avoids the need for a
  // shared_ptr to the handler.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await handler.ServeTCP(conn, std::move(static_cast<RouteDecision&>(*made)));
        std::uint8_t buffer[8];
        // The read ends only because ServeTCP closed its side; if the connection stayed open,
        // io.run would not return.
        auto n = co_await app.Read(buffer);
        if (!n) end = n.error();
      },
      asio::detached);
  io.run();
  // Route let this flow pass, so the one refusal comes from ServeTCP. The empty dial list shows
  // that it gave up before the proxy was asked.
  EXPECT_EQ(handler.TCPRefused(), 1);
  EXPECT_TRUE(upstream->dialled.empty());
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->Is(flow::ErrorKind::kEndOfStream)) << end->Message();
}

// A datagram from a client on the tun reaches the proxy's session addressed to the name behind
// the fake address, and the reply comes back from the address the client sent to.
TEST(HandlerTest, UDPFlowsGoThroughTheStackToTheProxyAndBack) {
  asio::io_context io;
  tunlink::FakePacketFile file(io);
  file.hold = true;
  tunlink::Endpoint link(io.get_executor(), file, 1500);
  auto upstream = std::make_shared<FakeUpstream>();
  auto script = std::make_shared<SessionScript>(io.get_executor());
  // One echo makes the session answer the single datagram with its own payload, so exactly one
  // reply packet is due on the tun.
  script->echoes = 1;
  upstream->session = script;
  std::shared_ptr<fakeip::Mapper> names = NewMapper();
  // With a single place, Full tells whether the flow is holding it.
  slots::Limit limit(1);
  // HandleUDP calls shared_from_this, which throws unless a shared_ptr owns the handler.
  auto handler = std::make_shared<Handler>(
      io.get_executor(),
      HandlerConfig{upstream, nullptr, names, std::make_shared<quicmiss::List>(), limit, true});
  auto stack = NewStack(io.get_executor(), link, {212992, 212992}, *handler);
  ASSERT_TRUE(stack) << stack.error().Message();

  const netstack::AddrPort client{netstack::Address::Parse("10.0.0.2"), 40000};
  // Asking for the name's address registers it in the mapper, which has to happen before the
  // packet is routed.
  const netstack::AddrPort destination{
      netstack::Address::Parse(names->Addresses("game.host.test")->v4.to_string()), 3478};
  const std::vector<std::uint8_t> payload = {'p', 'i', 'n', 'g'};
  file.Push(netstack::testing::UdpPacket(client, destination, payload));
  // poll runs what is ready without blocking, and restart is needed because the context stops when
  // it runs out of work. The cap of 100 rounds turns a lost reply into a failed assertion instead
  // of a hang.
  for (int i = 0; i < 100 && file.Writes().empty(); ++i) {
    io.restart();
    io.poll();
  }

  ASSERT_EQ(script->sent.size(), 1u);
  // The session must see the name and not the fake address, which means nothing outside this
  // mapper.
  EXPECT_EQ(script->sent[0].target, flow::Target::OfName("game.host.test", 3478));
  EXPECT_EQ(script->sent[0].payload, payload);
  const auto writes = file.Writes();
  ASSERT_EQ(writes.size(), 1u);
  auto ip = netstack::wire::ParseIp(writes[0]);
  ASSERT_TRUE(ip);
  // Source and destination are swapped against the request, and the source is still the fake
  // address: the client knows no other peer for this flow.
  EXPECT_EQ(ip->src, destination.addr);
  EXPECT_EQ(ip->dst, client.addr);
  auto udp = netstack::wire::ParseUdp(ip->payload, ip->src, ip->dst);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->src_port, destination.port);
  EXPECT_EQ(udp->dst_port, client.port);
  // The form with both end iterators also fails when the lengths differ.
  EXPECT_TRUE(std::equal(udp->payload.begin(), udp->payload.end(), payload.begin(), payload.end()));
  EXPECT_EQ(handler->Udp().Opened(), 1);
  EXPECT_TRUE(limit.Full()) << "the running flow holds the place";

  // Closing the stack ends the flow: the session is closed and the place given back.
  (*stack)->Close();
  // The flow's task needs further turns of the context to notice the close, so this polls until
  // the place is back, again with a cap.
  for (int i = 0; i < 100 && limit.Full(); ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_FALSE(limit.Full());
  // At least one, because the session's destructor calls Close as well and may add to an explicit
  // call.
  EXPECT_GE(script->closes, 1);
  EXPECT_EQ(handler->Udp().Received(), 1);
}

}  // namespace
}  // namespace trelk::tunnel
