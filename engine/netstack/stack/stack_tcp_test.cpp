#include <gtest/gtest.h>

#include <cstring>

#include <map>
#include <string>
#include <thread>

#include "netstack/stack/stack.h"
#include "netstack/stack/tcp_endpoint.h"
#include "netstack/stack/test_stack.h"
#include "netstack/testing/packets.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/tcp.h"

namespace netstack {
namespace {

using testing::Bytes;
namespace f = wire::tcp_flag;

struct Seen {
  Address src;
  Address dst;
  wire::TcpHeader h;
  Bytes payload;
};

class TcpTest : public TestStack {
 protected:
  const AddrPort client{Address::Parse("10.0.0.2"), 40000};
  const AddrPort server{Address::Parse("203.0.113.7"), 443};

  static Bytes Segment(const AddrPort& from, const AddrPort& to, uint8_t flags, uint32_t seq, uint32_t ack,
                       const Bytes& data, const wire::TcpOptions& o) {
    wire::TcpHeader h;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = 65535;
    h.options = o;
    return testing::TcpPacket(from, to, h, data);
  }

  void Send(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes& data = {}, wire::TcpOptions o = {},
            const AddrPort* from = nullptr) {
    Inject(Segment(from ? *from : client, server, flags, seq, ack, data, o));
  }

  // A segment of the batch that the link is reading: the stack's timers (a delayed ACK among
  // them) wait until the batch is over.
  void SendInBatch(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes& data, const wire::TcpOptions& o) {
    Deliver(Segment(client, server, flags, seq, ack, data, o));
  }

  std::vector<Seen> Out() {
    std::vector<Seen> out;
    for (const Bytes& p : Drain()) {
      auto ip = wire::ParseIp(p);
      EXPECT_TRUE(ip);
      auto seg = wire::ParseTcp(ip->payload, ip->src, ip->dst);
      EXPECT_TRUE(seg) << "outbound segment checksum";
      if (!ip || !seg) continue;
      out.push_back({ip->src, ip->dst, seg->header, Bytes(seg->payload.begin(), seg->payload.end())});
    }
    return out;
  }

  static wire::TcpOptions SynOptions() {
    wire::TcpOptions o;
    o.mss = 1460;
    o.window_scale = 7;
    o.sack_permitted = true;
    o.timestamps = wire::TcpTimestamps{100, 0};
    return o;
  }

  // Accepts every request and keeps its endpoint.
  void AcceptAll() {
    stack.SetTcpForwarder(0, 2048, [this](TcpForwarderRequest& r) {
      std::error_code error;
      auto ep = r.CreateEndpoint(error);
      ASSERT_TRUE(ep) << error.message();
      r.Complete(false);
      accepted.push_back(ep);
    });
  }

  // Opens a connection from `from` (by default `client`); returns the server's initial sequence
  // number.
  uint32_t Handshake(const AddrPort* from = nullptr) {
    Send(f::kSyn, 1000, 0, {}, SynOptions(), from);
    auto out = Out();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return 0;
    EXPECT_EQ(out[0].h.flags, f::kSyn | f::kAck);
    const uint32_t iss = out[0].h.seq;
    wire::TcpOptions ts;
    ts.timestamps =
        wire::TcpTimestamps{101, out[0].h.options.timestamps ? out[0].h.options.timestamps->value : 0};
    Send(f::kAck, 1001, iss + 1, {}, ts, from);
    return iss;
  }

  std::vector<std::shared_ptr<TcpEndpoint>> accepted;
};

// While the link's queue is crowded a connection holds its new data back instead of having the
// queue refuse it; the data follows once the writers have made room.
TEST_F(TcpTest, NewDataWaitsForRoomInACrowdedQueue) {
  AcceptAll();
  Handshake();
  Out();
  ASSERT_EQ(accepted.size(), 1u);
  TcpStream stream(accepted[0]);
  const size_t crowd = link.Capacity() / 2 + 10;
  for (size_t i = 0; i < crowd; ++i) {
    auto room = link.Reserve(40);
    ASSERT_FALSE(room.empty());
    room[0] = 0x45;
    link.Commit();
  }
  const std::string reply = "held back";
  auto w = Run(stream.Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, reply.size());
  EXPECT_EQ(link.Queued(), crowd);  // taken into the send buffer, not sent
  // The writers bring the queue down to a quarter; the held data goes out behind what waits.
  while (link.Queued() > link.Capacity() / 4) {
    ASSERT_FALSE(link.Front().empty());
    link.Pop();
  }
  Poll();
  std::vector<Bytes> data;
  for (const Bytes& p : Drain()) {
    auto ip = wire::ParseIp(p);
    if (!ip || ip->protocol != wire::kProtoTcp) continue;
    auto seg = wire::ParseTcp(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(seg);
    if (!seg->payload.empty()) data.emplace_back(seg->payload.begin(), seg->payload.end());
  }
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(std::string(data[0].begin(), data[0].end()), reply);
  EXPECT_EQ(stack.Counters().tx_dropped.Load(), 0);
}

TEST_F(TcpTest, AnAckStillWaitingInTheQueueIsOverwrittenByTheConnectionsNextOne) {
  AcceptAll();
  const uint32_t iss = Handshake();
  Out();
  wire::TcpOptions ts;
  ts.timestamps = wire::TcpTimestamps{102, 0};
  const Bytes full(1448, 'x');
  uint32_t seq = 1001;
  const auto send_full = [&] {
    SendInBatch(f::kAck, seq, iss + 1, full, ts);
    seq += 1448;
  };
  // Every second segment is acknowledged at once, and nothing drains the link meanwhile: the
  // waiting ACK takes each later one's content in its place. The segments come in one batch, as
  // from a busy link, so the odd ones' delayed ACKs never fire between them.
  for (int i = 0; i < 8; ++i) send_full();
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.ack, seq);
  EXPECT_EQ(stack.Counters().tx_acks_replaced.Load(), 3);

  // One that the writer has taken goes out as it is; the next ACK follows it.
  send_full();
  send_full();
  const uint32_t taken = seq;
  ASSERT_FALSE(link.Front().empty());
  send_full();
  send_full();
  out = Out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].h.ack, taken);
  EXPECT_EQ(out[1].h.ack, seq);
  EXPECT_EQ(stack.Counters().tx_acks_replaced.Load(), 3);

  // Duplicate ACKs tell the sender something of their own, and an ACK with SACK blocks is never
  // overwritten nor overwrites: each goes out as it was sent.
  send_full();
  send_full();
  const uint32_t acked = seq;
  for (int i = 0; i < 2; ++i) SendInBatch(f::kAck, acked - 1448, iss + 1, full, ts);  // old, duplicates
  seq += 1448;                                                                        // a hole
  send_full();                                              // out of order: a SACK block
  SendInBatch(f::kAck, seq - 2 * 1448, iss + 1, full, ts);  // the hole filled
  out = Out();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].h.ack, acked);
  EXPECT_EQ(out[1].h.ack, acked);
  EXPECT_EQ(out[2].h.ack, acked);
  EXPECT_EQ(out[3].h.ack, acked);
  EXPECT_GT(out[3].h.options.sack_count, 0u);
  EXPECT_EQ(out[4].h.ack, seq);
  EXPECT_EQ(stack.Counters().tx_acks_replaced.Load(), 3);
}

// The stack's timers serve many connections a tick at a time; a lone segment's ACK still goes
// within the machine's ACK delay of its arrival, for every connection.
TEST_F(TcpTest, LoneSegmentsOfManyConnectionsAreAcknowledgedWithinTheDelay) {
  AcceptAll();
  constexpr uint16_t kConnections = 300;
  std::vector<AddrPort> clients;
  std::vector<uint32_t> iss;
  for (uint16_t i = 0; i < kConnections; ++i) {
    clients.push_back({client.addr, static_cast<uint16_t>(41000 + i)});
    iss.push_back(Handshake(&clients.back()));
  }
  Out();
  wire::TcpOptions ts;
  ts.timestamps = wire::TcpTimestamps{102, 0};
  const Bytes full(1448, 'x');
  for (uint16_t i = 0; i < kConnections; ++i)
    Deliver(Segment(clients[i], server, f::kAck, 1001, iss[i] + 1, full, ts));
  const auto arrived = Clock::now();
  std::vector<Seen> out = Out();
  std::this_thread::sleep_until(arrived + tcp::Config{}.delayed_ack);
  for (Seen& s : Out()) out.push_back(std::move(s));
  std::map<uint16_t, uint32_t> acks;
  for (const Seen& s : out) {
    EXPECT_TRUE(s.payload.empty());
    EXPECT_TRUE(acks.emplace(s.h.dst_port, s.h.ack).second) << "a second ACK to " << s.h.dst_port;
  }
  ASSERT_EQ(acks.size(), kConnections);
  for (const auto& [port, ack] : acks) EXPECT_EQ(ack, 1001u + 1448) << port;
}

TEST_F(TcpTest, RefusedRequestIsResetWithoutHandshake) {
  int asked = 0;
  stack.SetTcpForwarder(0, 2048, [&](TcpForwarderRequest& r) {
    ++asked;
    EXPECT_EQ(r.Id().local, server);
    EXPECT_EQ(r.Id().remote, client);
    r.Complete(true);
  });
  Send(f::kSyn, 5000, 0, {}, SynOptions());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(out[0].h.flags, f::kRst | f::kAck);
  EXPECT_EQ(out[0].h.ack, 5001u);
  EXPECT_EQ(out[0].src, server.addr);
  EXPECT_EQ(out[0].h.src_port, server.port);
  EXPECT_EQ(stack.TcpEndpointCount(), 0u);
  EXPECT_EQ(stack.TcpRequestsInFlight(), 0u);
}

TEST_F(TcpTest, UndecidedRequestAndMissingForwarderAreReset) {
  Send(f::kSyn, 1, 0);
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.flags, f::kRst | f::kAck);
  stack.SetTcpForwarder(0, 2048, [](TcpForwarderRequest&) {});
  Send(f::kSyn, 1, 0);
  out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.flags, f::kRst | f::kAck);
}

TEST_F(TcpTest, SegmentOfNoConnectionIsReset) {
  AcceptAll();
  Send(f::kAck, 7, 12345);
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.flags, f::kRst);
  EXPECT_EQ(out[0].h.seq, 12345u);
  Send(f::kRst, 7, 0);  // nothing answers a reset
  EXPECT_TRUE(Out().empty());
  EXPECT_TRUE(accepted.empty());
  // Counted: a segment with data or a FIN; a bare ACK or a reset is not.
  EXPECT_EQ(stack.Counters().tcp_unknown_segments.Load(), 0);
  Send(f::kAck | f::kFin, 7, 12345);
  Send(f::kAck, 7, 12345, {'x'});
  EXPECT_EQ(Out().size(), 2u);
  EXPECT_EQ(stack.Counters().tcp_unknown_segments.Load(), 2);
}

TEST_F(TcpTest, AcceptedConnectionCarriesDataBothWaysAndIsReleased) {
  AcceptAll();
  Send(f::kSyn, 1000, 0, {}, SynOptions());
  auto synack = Out();
  ASSERT_EQ(synack.size(), 1u);
  const Seen& sa = synack[0];
  EXPECT_EQ(sa.h.flags, f::kSyn | f::kAck);
  EXPECT_EQ(sa.src, server.addr);
  EXPECT_EQ(sa.dst, client.addr);
  EXPECT_EQ(sa.h.ack, 1001u);
  EXPECT_EQ(sa.h.options.mss, 1460);
  EXPECT_TRUE(sa.h.options.sack_permitted);
  EXPECT_TRUE(sa.h.options.window_scale.has_value());
  ASSERT_TRUE(sa.h.options.timestamps.has_value());
  EXPECT_EQ(sa.h.options.timestamps->echo, 100u);
  EXPECT_EQ(stack.TcpRequestsInFlight(), 1u);
  ASSERT_EQ(accepted.size(), 1u);
  TcpStream stream(accepted[0]);

  const uint32_t iss = sa.h.seq;
  wire::TcpOptions ts;
  ts.timestamps = wire::TcpTimestamps{101, sa.h.options.timestamps->value};
  Send(f::kAck, 1001, iss + 1, {}, ts);
  EXPECT_EQ(stack.TcpRequestsInFlight(), 0u);
  EXPECT_EQ(accepted[0]->State(), tcp::State::kEstablished);

  const std::string hello = "hello, stack";
  EXPECT_TRUE(stream.Received().first.empty());
  Send(f::kAck | f::kPsh, 1001, iss + 1, Bytes(hello.begin(), hello.end()), ts);
  // Lent, then taken in part; a Read gets the rest.
  const auto lent = stream.Received().first;
  EXPECT_EQ(std::string(lent.begin(), lent.end()), hello);
  stream.Consume(7);
  Bytes buf(100);
  auto n = Run(stream.Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), hello.substr(7));
  EXPECT_TRUE(stream.Received().first.empty());

  // Half of the reply written, the rest filled into the lent room.
  const std::string reply = "and back";
  auto w = Run(stream.Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), 4)));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 4u);
  auto room = stream.Room().first;
  ASSERT_GE(room.size(), 4u);
  std::memcpy(room.data(), reply.data() + 4, 4);
  stream.Commit(4, false);
  std::string sent;
  for (const Seen& s : Out()) {
    if (s.payload.empty()) continue;
    EXPECT_EQ(s.h.seq, iss + 1 + sent.size());
    sent.append(s.payload.begin(), s.payload.end());
    EXPECT_EQ(s.h.ack, 1001u + hello.size());
  }
  EXPECT_EQ(sent, reply);

  // The client half-closes: the read side ends, writing goes on.
  const uint32_t cseq = 1001 + static_cast<uint32_t>(hello.size());
  const uint32_t sseq = iss + 1 + static_cast<uint32_t>(reply.size());
  Send(f::kAck | f::kFin, cseq, sseq, {}, ts);
  auto eof = Run(stream.Read(buf));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
  ASSERT_TRUE(stream.CloseWrite());
  auto fin = Out();
  ASSERT_FALSE(fin.empty());
  EXPECT_TRUE(fin.back().h.flags & f::kFin);
  EXPECT_EQ(fin.back().h.seq, sseq);
  Send(f::kAck, cseq + 1, sseq + 1, {}, ts);
  EXPECT_EQ(stack.TcpEndpointCount(), 0u);
  auto after = Run(stream.Write(Bytes{1}));
  EXPECT_FALSE(after);
}

// A connection that waits out TIME-WAIT after its user let go is kept as its TIME-WAIT record
// alone: the endpoint goes, the client's repeated FIN is still acknowledged, and the wait ends on
// the client's reset or on a newer request for the same four-tuple, which opens a new connection.
TEST_F(TcpTest, TimeWaitOutlivesTheEndpointAsItsRecord) {
  AcceptAll();
  const struct {
    const char* ending;
    uint16_t port;
  } cases[] = {{"reset", 40001}, {"newer request", 40002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    accepted.clear();
    const AddrPort from{client.addr, c.port};
    Send(f::kSyn, 1000, 0, {}, SynOptions(), &from);
    const auto syn_ack = Out();
    ASSERT_EQ(syn_ack.size(), 1u);
    const uint32_t iss = syn_ack[0].h.seq;
    wire::TcpOptions ts;
    ts.timestamps = wire::TcpTimestamps{101, syn_ack[0].h.options.timestamps->value};
    Send(f::kAck, 1001, iss + 1, {}, ts, &from);
    ASSERT_EQ(accepted.size(), 1u);
    const std::weak_ptr<TcpEndpoint> endpoint = accepted[0];
    { TcpStream(std::exchange(accepted, {})[0]); }  // our side closes first: our FIN
    const auto fin = Out();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_TRUE(fin[0].h.flags & f::kFin);

    // The client acknowledges our FIN with its own: TIME-WAIT, and the endpoint is gone.
    ts.timestamps->value = 102;
    Send(f::kAck | f::kFin, 1001, iss + 2, {}, ts, &from);
    ASSERT_EQ(Out().size(), 1u);
    EXPECT_TRUE(endpoint.expired());
    EXPECT_EQ(stack.TcpEndpointCount(), 1u);
    EXPECT_EQ(stack.TcpEndpointsInTimeWait(), 1u);

    // Our ACK was lost: the FIN again gets the same answer, which echoes the timestamp of the
    // FIN that was in sequence.
    ts.timestamps->value = 103;
    Send(f::kAck | f::kFin, 1001, iss + 2, {}, ts, &from);
    const auto again = Out();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].h.flags, f::kAck);
    EXPECT_EQ(again[0].h.seq, iss + 2);
    EXPECT_EQ(again[0].h.ack, 1002u);
    ASSERT_TRUE(again[0].h.options.timestamps);
    EXPECT_EQ(again[0].h.options.timestamps->echo, 102u);

    if (std::string(c.ending) == "reset") {
      Send(f::kRst, 1002, 0, {}, {}, &from);
      EXPECT_TRUE(Out().empty());
      EXPECT_EQ(stack.TcpEndpointCount(), 0u);
    } else {
      wire::TcpOptions newer = SynOptions();
      newer.timestamps->value = 200;
      Send(f::kSyn, 5000, 0, {}, newer, &from);
      const auto answer = Out();
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(answer[0].h.flags, f::kSyn | f::kAck);
      EXPECT_EQ(answer[0].h.ack, 5001u);
      EXPECT_EQ(accepted.size(), 1u);
      EXPECT_EQ(stack.TcpEndpointCount(), 1u);
    }
    EXPECT_EQ(stack.TcpEndpointsInTimeWait(), 0u);
  }
}

TEST_F(TcpTest, RequestsBeyondTheInFlightLimitAreDroppedAndCounted) {
  stack.SetTcpForwarder(0, 2, [this](TcpForwarderRequest& r) {
    std::error_code error;
    accepted.push_back(r.CreateEndpoint(error));
  });
  for (uint16_t port = 1; port <= 3; ++port) {
    const AddrPort from{client.addr, port};
    Send(f::kSyn, 1000, 0, {}, {}, &from);
  }
  EXPECT_EQ(Out().size(), 2u);  // two SYN-ACKs, the third request unanswered
  EXPECT_EQ(stack.Counters().tcp_requests_dropped.Load(), 1);
  EXPECT_EQ(stack.TcpRequestsInFlight(), 2u);
  // Once a handshake ends, here by a reset, there is room again.
  accepted[0]->Abort();
  Out();
  EXPECT_EQ(stack.TcpRequestsInFlight(), 1u);
  const AddrPort third{client.addr, 3};
  Send(f::kSyn, 1000, 0, {}, {}, &third);
  EXPECT_EQ(Out().size(), 1u);
  EXPECT_EQ(accepted.size(), 3u);
  for (auto& ep : accepted) ep->Abort();
}

TEST_F(TcpTest, ResetByClientFailsTheStream) {
  AcceptAll();
  const uint32_t iss = Handshake();
  ASSERT_EQ(accepted.size(), 1u);
  TcpStream stream(accepted[0]);
  Bytes buf(10);
  auto pending = Start(stream.Read(buf));
  Poll();
  EXPECT_FALSE(pending->has_value());
  Send(f::kRst, 1001, iss + 1);
  Poll();
  ASSERT_TRUE(pending->has_value());
  ASSERT_FALSE(**pending);
  EXPECT_EQ((*pending)->error(), Errc::kConnectionReset);
  EXPECT_EQ(stack.TcpEndpointCount(), 0u);
}

TEST_F(TcpTest, DeadlinesAndStackCloseEndWaits) {
  AcceptAll();
  Handshake();
  ASSERT_EQ(accepted.size(), 1u);
  TcpStream stream(accepted[0]);
  Bytes buf(10);
  stream.SetReadDeadline(Clock::now());
  auto timed_out = Run(stream.Read(buf));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), Errc::kTimeout);

  stream.SetReadDeadline(std::nullopt);
  auto pending = Start(stream.Read(buf));
  Poll();
  EXPECT_FALSE(pending->has_value());
  stack.Close();
  Poll();
  ASSERT_TRUE(pending->has_value());
  ASSERT_FALSE(**pending);
  EXPECT_EQ((*pending)->error(), Errc::kStackClosed);
  // The client's reset was queued before the link closed.
  EXPECT_TRUE(link.Closed());
  auto out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].h.flags & f::kRst);
}

TEST_F(TcpTest, BadChecksumIsDroppedUnanswered) {
  AcceptAll();
  wire::TcpHeader h;
  h.seq = 1;
  h.flags = f::kSyn;
  Bytes p = testing::TcpPacket(client, server, h);
  p.back() ^= 0x40;
  Inject(p);
  EXPECT_TRUE(Out().empty());
  EXPECT_EQ(stack.Counters().rx_malformed.Load(), 1);
  EXPECT_TRUE(accepted.empty());
}

// A connection that keeps moving its wake-up earlier (a busy one does so all day) holds one
// entry in the stack's timers, not one per move, and the wake-up that counts still comes.
TEST_F(TcpTest, ReplacedWakeUpsDoNotPileUp) {
  AcceptAll();
  const uint32_t iss = Handshake();
  ASSERT_EQ(accepted.size(), 1u);
  TcpEndpoint& ep = *accepted[0];
  ep.SetKeepalive(true);
  ASSERT_TRUE(ep.SetKeepaliveInterval(std::chrono::seconds(1)));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(ep.SetKeepaliveIdle(std::chrono::milliseconds(150) - i * std::chrono::microseconds(50)));
    ASSERT_EQ(stack.TcpWakeUps(), 1u) << "after " << i;
  }
  ASSERT_TRUE(ep.SetKeepaliveIdle(std::chrono::milliseconds(1)));
  std::vector<Seen> out;
  for (int i = 0; i < 2000 && out.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out = Out();
  }
  ASSERT_FALSE(out.empty()) << "no keep-alive probe";
  EXPECT_EQ(out[0].h.seq, iss);  // the probe: one before the next sequence number
}

TEST_F(TcpTest, TuningRangesAndKeepalive) {
  AcceptAll();
  Handshake();
  ASSERT_EQ(accepted.size(), 1u);
  TcpEndpoint& ep = *accepted[0];
  ep.SetKeepalive(true);
  EXPECT_TRUE(ep.SetKeepaliveIdle(std::chrono::seconds(60)));
  EXPECT_TRUE(ep.SetKeepaliveInterval(std::chrono::seconds(30)));
  EXPECT_TRUE(ep.SetKeepaliveCount(9));
  EXPECT_EQ(ep.SetKeepaliveIdle(std::chrono::seconds(0)).error(), Errc::kInvalidArgument);
  EXPECT_EQ(ep.SetKeepaliveCount(0).error(), Errc::kInvalidArgument);
  ep.SetSendBufferSize(1 << 30);  // clamped, not refused
  ep.SetReceiveBufferSize(16);
  EXPECT_EQ(ep.State(), tcp::State::kEstablished);
  ep.Abort();
  auto out = Out();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().h.flags & f::kRst);
}

}  // namespace
}  // namespace netstack
