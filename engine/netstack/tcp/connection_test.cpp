#include "netstack/tcp/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "netstack/tcp/test_memory.h"
#include "netstack/tcp/test_peer.h"

namespace netstack::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Bytes;
using testing::LimitedMemory;
using testing::Machine;
using testing::Sent;

struct Offer {
  std::optional<std::uint16_t> mss = 1460;
  std::optional<std::uint8_t> window_scale = 7;
  bool sack = true;
  bool timestamps = true;
};

// Plays the client: keeps its own sequence numbers and builds the segments it sends.
class TcpTest : public ::testing::Test {
 protected:
  Machine m;
  std::uint32_t peer_iss = 1000;
  std::uint32_t our_iss = 50000;
  std::uint32_t peer_nxt = 0;  // next sequence number the client sends
  std::uint32_t peer_ts = 700;
  std::uint32_t echo = 0;  // last TSval seen from the machine
  bool timestamps = true;
  std::uint8_t peer_shift = 7;
  std::vector<std::vector<std::uint8_t>> keep;  // payloads outlive the segments that view them

  Segment Syn(const Offer& o) {
    Segment s;
    s.seq = peer_iss;
    s.flags = flag::kSyn;
    s.window = 65535;
    s.mss = o.mss;
    s.window_scale = o.window_scale;
    s.sack_permitted = o.sack;
    if (o.timestamps) s.timestamps = Timestamps{peer_ts, 0};
    return s;
  }

  Sent Open(const Offer& o = {}) {
    timestamps = o.timestamps;
    peer_shift = o.window_scale.value_or(0);
    m.config.iss = our_iss;
    m.Open(Syn(o));
    peer_nxt = peer_iss + 1;
    Sent synack = m.Pop();
    Saw(synack);
    return synack;
  }

  void Establish(const Offer& o = {}) {
    Open(o);
    m.In(Ack(our_iss + 1));
    ASSERT_EQ(m.conn->state(), State::kEstablished);
  }

  void Saw(const Sent& s) {
    if (s.segment.timestamps) echo = s.segment.timestamps->value;
  }

  // A segment from the client at its current sequence number.
  Segment From(std::uint8_t flags, std::uint32_t ack, std::uint32_t window = 65535 * 128) {
    Segment s;
    s.seq = peer_nxt;
    s.ack = ack;
    s.flags = flags;
    s.window = static_cast<std::uint16_t>(std::min<std::uint32_t>(window >> peer_shift, 65535));
    if (timestamps) s.timestamps = Timestamps{++peer_ts, echo};
    return s;
  }
  Segment Ack(std::uint32_t ack, std::uint32_t window = 65535 * 128) { return From(flag::kAck, ack, window); }

  Segment Data(const std::string& text, std::uint32_t ack, std::uint32_t seq) {
    Segment s = Ack(ack);
    s.seq = seq;
    keep.push_back(Bytes(text));
    s.payload = keep.back();
    s.flags |= flag::kPsh;
    return s;
  }
  // Sends data in order and advances the client's sequence number.
  void Send(const std::string& text, std::uint32_t ack) {
    m.In(Data(text, ack, peer_nxt));
    peer_nxt += static_cast<std::uint32_t>(text.size());
  }

  std::uint32_t Una() const { return our_iss + 1; }

  // Drains and returns what the machine sent, noting its timestamps.
  std::vector<Sent> Drain() {
    std::vector<Sent> v;
    while (!m.out.empty()) {
      v.push_back(m.Pop());
      Saw(v.back());
    }
    return v;
  }
};

// --- Handshake ---------------------------------------------------------------------------

struct HandshakeCase {
  const char* name;
  Offer offer;
  Config config;
  std::uint16_t want_send_mss;
  std::optional<std::uint8_t> want_scale;
  bool want_sack;
  bool want_timestamps;
};

class HandshakeTest : public TcpTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, SynAckAnswersTheOffer) {
  const HandshakeCase& c = GetParam();
  m.config = c.config;
  const Sent synack = Open(c.offer);
  const Segment& s = synack.segment;
  EXPECT_EQ(s.flags, flag::kSyn | flag::kAck);
  EXPECT_EQ(s.seq, our_iss);
  EXPECT_EQ(s.ack, peer_iss + 1);
  EXPECT_EQ(s.mss, c.config.mss);
  EXPECT_EQ(s.window_scale, c.want_scale);
  EXPECT_EQ(s.sack_permitted, c.want_sack);
  EXPECT_EQ(s.timestamps.has_value(), c.want_timestamps);
  if (c.want_timestamps) {
    EXPECT_EQ(s.timestamps->echo, 700u);
  }
  EXPECT_EQ(s.window, std::min<std::size_t>(c.config.receive_buffer, 65535));
  EXPECT_TRUE(synack.data.empty());
  EXPECT_EQ(m.conn->send_mss(), c.want_send_mss);
  EXPECT_EQ(m.conn->state(), State::kSynReceived);

  m.In(Ack(our_iss + 1));
  EXPECT_EQ(m.conn->state(), State::kEstablished);
  EXPECT_TRUE(m.events & event::kEstablished);
  EXPECT_TRUE(m.out.empty());
}

Config Buffers(std::size_t receive) {
  Config c;
  c.receive_buffer = receive;
  return c;
}
Config NoOptions() {
  Config c;
  c.sack = false;
  c.timestamps = false;
  c.window_scaling = false;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"all_options", Offer{}, Config{}, 1448, 0, true, true},
        HandshakeCase{"big_buffer_scales", Offer{}, Buffers(4 << 20), 1448, 7, true, true},
        HandshakeCase{"no_options", Offer{std::nullopt, std::nullopt, false, false}, Config{}, 536,
                      std::nullopt, false, false},
        HandshakeCase{"small_peer_mss", Offer{1000, 2, true, false}, Config{}, 1000, 0, true, false},
        HandshakeCase{"tiny_peer_mss_floored", Offer{8, std::nullopt, false, false}, Config{}, 64,
                      std::nullopt, false, false},
        HandshakeCase{"we_decline_options", Offer{}, NoOptions(), 1460, std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, LostSynAckIsRepeatedWithBackoffThenGivenUp) {
  m.config.syn_ack_retries = 3;
  Open();
  const Time start = m.now;
  std::vector<Duration> gaps;
  Time last = start;
  while (m.conn->state() != State::kClosed) {
    m.Advance(*m.conn->NextDeadline() - m.now);
    while (!m.out.empty()) {
      EXPECT_EQ(m.Pop().segment.flags, flag::kSyn | flag::kAck);
      gaps.push_back(m.now - last);
      last = m.now;
    }
  }
  EXPECT_EQ(gaps, (std::vector<Duration>{seconds(1), seconds(2), seconds(4)}));
  EXPECT_EQ(m.conn->error(), Error::kTimedOut);
  EXPECT_TRUE(m.events & event::kClosed);
}

TEST_F(TcpTest, RepeatedSynGetsTheSynAckAgain) {
  Open();
  m.In(Syn({}));
  const Sent again = m.Pop();
  EXPECT_EQ(again.segment.flags, flag::kSyn | flag::kAck);
  EXPECT_EQ(again.segment.seq, our_iss);
}

TEST_F(TcpTest, HandshakeAckForTheWrongSequenceIsReset) {
  Open();
  m.In(Ack(our_iss + 7));
  const Sent rst = m.Pop();
  EXPECT_EQ(rst.segment.flags, flag::kRst);
  EXPECT_EQ(rst.segment.seq, our_iss + 7);
  EXPECT_EQ(m.conn->state(), State::kSynReceived);
  m.In(Ack(our_iss + 1));
  EXPECT_EQ(m.conn->state(), State::kEstablished);
}

TEST_F(TcpTest, ThirdAckMayCarryData) {
  Open();
  Send("hello", our_iss + 1);
  EXPECT_EQ(m.conn->state(), State::kEstablished);
  EXPECT_EQ(m.ReadAll(), "hello");
}

// --- Data --------------------------------------------------------------------------------

TEST_F(TcpTest, DataFromThePeerIsDeliveredAndAcknowledged) {
  m.config.delayed_ack = milliseconds(5);
  Establish();
  m.events = 0;
  Send("abc", Una());
  EXPECT_TRUE(m.events & event::kReadable);
  EXPECT_TRUE(m.out.empty());  // one small segment: the ACK waits a little
  m.Advance(milliseconds(5));
  Sent ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, peer_nxt);
  EXPECT_EQ(m.ReadAll(), "abc");

  // Two full segments are acknowledged at once.
  const std::string full(1448, 'x');
  Send(full, Una());
  Send(full, Una());
  ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, peer_nxt);
  EXPECT_EQ(m.ReadAll(), full + full);
}

TEST_F(TcpTest, WritesGoOutAtOnceInSegmentsOfTheMss) {
  Establish();
  const std::string text(3000, 'y');
  EXPECT_EQ(m.Write(text), 3000u);
  const auto sent = Drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].segment.seq, Una());
  EXPECT_EQ(sent[0].data.size(), 1448u);
  EXPECT_EQ(sent[1].segment.seq, Una() + 1448);
  EXPECT_EQ(sent[2].data.size(), 3000u - 2 * 1448);
  EXPECT_TRUE(sent[2].segment.Has(flag::kPsh));
  EXPECT_FALSE(sent[0].segment.Has(flag::kPsh));
  EXPECT_EQ(sent[0].Text() + sent[1].Text() + sent[2].Text(), text);

  // A small write goes out at once even with data in flight (no Nagle delay).
  m.Write("z");
  ASSERT_EQ(m.out.size(), 1u);
  EXPECT_EQ(m.Pop().Text(), "z");

  m.In(Ack(Una() + 3001));
  EXPECT_EQ(m.conn->Writable(), kDefaultBuffer);
  EXPECT_FALSE(m.conn->NextDeadline().has_value());
}

TEST_F(TcpTest, WriteTakesOnlyWhatTheBufferHolds) {
  m.config.send_buffer = kMinBuffer;
  Establish();
  EXPECT_EQ(m.conn->Write(std::vector<std::uint8_t>(10000, 1), m.now), kMinBuffer);
  EXPECT_EQ(m.conn->Writable(), 0u);
  Drain();
  m.events = 0;
  m.In(Ack(Una() + 1448));
  EXPECT_EQ(m.conn->Writable(), 1448u);
  EXPECT_TRUE(m.events & event::kWritable);
}

// --- Out of order and duplicates ---------------------------------------------------------

TEST_F(TcpTest, OutOfOrderDataWaitsForTheHoleAndIsSacked) {
  Establish();
  const std::uint32_t base = peer_nxt;
  m.In(Data("world", Una(), base + 5));
  Sent ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, base);
  ASSERT_EQ(ack.segment.sack_count, 1);
  EXPECT_EQ(ack.segment.sack[0], (SackBlock{base + 5, base + 10}));
  EXPECT_EQ(m.conn->Readable(), 0u);

  m.In(Data("hello", Una(), base));
  peer_nxt = base + 10;
  ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, base + 10);
  EXPECT_EQ(ack.segment.sack_count, 0);
  EXPECT_EQ(m.ReadAll(), "helloworld");

  // A duplicate is acknowledged again and not delivered twice.
  m.In(Data("hello", Una(), base));
  ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, base + 10);
  EXPECT_EQ(m.conn->Readable(), 0u);
  // So is a segment that overlaps what arrived: only its new part counts.
  m.In(Data("ldXYZ", Una(), base + 8));
  peer_nxt = base + 13;
  m.Advance(milliseconds(1));
  EXPECT_EQ(m.ReadAll(), "XYZ");
}

TEST_F(TcpTest, SackBlocksNameTheNewestRangeFirstAndFitTheOptionSpace) {
  for (const bool ts : {true, false}) {
    Machine fresh;
    m = std::move(fresh);
    Offer o;
    o.timestamps = ts;
    Establish(o);
    const std::uint32_t base = peer_nxt;
    for (std::uint32_t i : {1u, 3u, 5u, 7u, 9u}) m.In(Data("x", Una(), base + i));
    Sent ack;
    while (!m.out.empty()) ack = m.Pop();
    ASSERT_EQ(ack.segment.sack_count, ts ? 3 : 4);
    EXPECT_EQ(ack.segment.sack[0], (SackBlock{base + 9, base + 10}));
    EXPECT_EQ(ack.segment.sack[1], (SackBlock{base + 7, base + 8}));
  }
}

TEST_F(TcpTest, OutOfOrderFinIsHeldUntilTheDataBeforeIt) {
  Establish();
  const std::uint32_t base = peer_nxt;
  Segment fin = Data("end", Una(), base + 4);
  fin.flags |= flag::kFin;
  m.In(fin);
  EXPECT_EQ(m.conn->state(), State::kEstablished);
  m.In(Data("the ", Una(), base));
  EXPECT_EQ(m.conn->state(), State::kCloseWait);
  Sent ack;
  while (!m.out.empty()) ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, base + 8);  // the FIN counts
  EXPECT_EQ(m.ReadAll(), "the end");
  EXPECT_TRUE(m.conn->ReadClosed());
}

TEST_F(TcpTest, DataBeyondTheReceiveBufferIsCut) {
  m.config.receive_buffer = kMinBuffer;
  Establish();
  const std::string big(kMinBuffer + 100, 'b');
  Segment s = Data(big, Una(), peer_nxt);
  s.flags |= flag::kFin;
  m.In(s);
  EXPECT_EQ(m.conn->Readable(), kMinBuffer);
  const Sent ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, peer_nxt + kMinBuffer);  // the FIN past the cut is not taken
  EXPECT_EQ(ack.segment.window, 0);
  EXPECT_EQ(m.conn->state(), State::kEstablished);
}

// --- Receive window ----------------------------------------------------------------------

TEST_F(TcpTest, ClosedReceiveWindowOpensWhenTheApplicationReads) {
  m.config.receive_buffer = kMinBuffer;
  Establish();
  const std::string chunk(1024, 'w');
  for (int i = 0; i < 4; ++i) Send(chunk, Una());
  Sent ack;
  while (!m.out.empty()) ack = m.Pop();
  m.Advance(milliseconds(5));
  while (!m.out.empty()) ack = m.Pop();
  EXPECT_EQ(ack.segment.window, 0);

  // The peer's probe beyond the closed window is answered, not taken.
  m.In(Data("p", Una(), peer_nxt));
  ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, peer_nxt);
  EXPECT_EQ(ack.segment.window, 0);

  // Reading a little keeps the window shut (no silly window); reading enough opens it.
  std::vector<std::uint8_t> buf(100);
  m.conn->Read(buf, m.now);
  EXPECT_TRUE(m.out.empty());
  buf.resize(2000);
  m.conn->Read(buf, m.now);
  ack = m.Pop();
  EXPECT_EQ(ack.segment.window, 2100);
}

TEST_F(TcpTest, ReadingAnnouncesTheWindowOnlyOnceThePeersViewOfItIsDownToHalf) {
  m.config.receive_buffer = 65536;
  constexpr int kShift = 1;  // what a 64 KiB buffer announces its window with
  Establish();
  const auto read_all = [&] {
    std::vector<std::uint8_t> buf(65536);
    m.conn->Read(buf, m.now);
  };
  // Most of the window still open: the data's own ACK told the peer enough.
  Send(std::string(1448, 'a'), Una());
  Send(std::string(1448, 'b'), Una());
  m.Advance(milliseconds(5));
  Drain();
  read_all();
  EXPECT_TRUE(m.out.empty());

  // Unread data has brought the announced window below half the buffer: reading tells the peer.
  for (int i = 0; i < 24; ++i) Send(std::string(1448, 'c'), Una());
  m.Advance(milliseconds(5));
  Sent ack;
  for (const auto& s : Drain()) ack = s;
  EXPECT_LT(ack.segment.window << kShift, 32768u);
  read_all();
  ASSERT_FALSE(m.out.empty());
  ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, peer_nxt);
  EXPECT_EQ(ack.segment.window << kShift, 65536u);
}

// On a link that takes large segments whole, reads open the window in steps of one such segment,
// so that the peer sends whole ones rather than a segment per read.
TEST_F(TcpTest, ALinkTakingLargeSegmentsOpensTheWindowInLargeSteps) {
  m.config.receive_buffer = 131072;
  m.config.max_segment = 64000;
  Establish();
  for (int i = 0; i < 2; ++i) Send(std::string(50000, 'a'), Una());
  m.Advance(milliseconds(5));
  Drain();
  std::vector<std::uint8_t> buf(16384);
  for (int i = 0; i < 3; ++i) {
    m.conn->Read(buf, m.now);
    EXPECT_TRUE(m.out.empty()) << "after read " << i;
  }
  m.conn->Read(buf, m.now);  // 64 KiB read
  ASSERT_FALSE(m.out.empty());
  EXPECT_EQ(m.Pop().segment.ack, peer_nxt);
}

// On such a link an ACK that cannot open the window yet waits for the reader, and the read that
// opens it carries it: one ACK per segment rather than one as it comes and a window update after.
// The peer fills a segment with whole packets (44 of 1448 bytes in 64000), and reading one opens
// the window by it. Left unread, the segment is acknowledged after the delayed-ACK time.
TEST_F(TcpTest, OnALinkTakingLargeSegmentsTheAckWaitsForTheReader) {
  m.config.receive_buffer = 131072;
  m.config.max_segment = 64000;
  m.config.delayed_ack = milliseconds(5);
  Establish();
  Send("x", Una());  // its ACK announces the whole buffer
  m.Advance(milliseconds(5));
  m.ReadAll();
  Drain();
  constexpr std::size_t kSegment = 44 * 1448;
  Send(std::string(kSegment, 'a'), Una());
  EXPECT_TRUE(m.out.empty());
  std::vector<std::uint8_t> buf(kSegment / 4);
  for (int i = 0; i < 3; ++i) {
    m.conn->Read(buf, m.now);
    EXPECT_TRUE(m.out.empty()) << "after read " << i;
  }
  m.conn->Read(buf, m.now);
  ASSERT_EQ(m.out.size(), 1u);
  const Sent ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, peer_nxt);
  constexpr int kShift = 2;                                // what a 128 KiB buffer announces its window with
  EXPECT_GE(ack.segment.window << kShift, 131072u - 128);  // opened by the whole segment

  Send(std::string(kSegment, 'b'), Una());
  EXPECT_TRUE(m.out.empty());
  m.Advance(milliseconds(5));
  ASSERT_EQ(m.out.size(), 1u);
  EXPECT_EQ(m.Pop().segment.ack, peer_nxt);
}

TEST_F(TcpTest, PeerWindowIsScaled) {
  Establish();  // the peer's shift is 7
  m.In(Ack(Una(), 10 * 128));
  m.Write(std::string(5000, 's'));
  std::size_t sent = 0;
  for (const auto& s : Drain()) sent += s.data.size();
  EXPECT_EQ(sent, 1280u);
}

TEST_F(TcpTest, BuffersCanBeResizedAfterTheHandshake) {
  m.config.receive_buffer = kMinBuffer;
  m.config.send_buffer = kMinBuffer;
  Establish();
  Send(std::string(1000, 'a'), Una());
  // Growing the receive buffer is bounded by what the negotiated scale can announce.
  m.conn->SetReceiveBuffer(kMaxBuffer);
  Send(std::string(1000, 'b'), Una());
  Send(std::string(1000, 'c'), Una());
  Sent ack;
  while (!m.out.empty()) ack = m.Pop();
  EXPECT_EQ(ack.segment.window, 0xffff - 3000);
  EXPECT_EQ(m.ReadAll(), std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  // Shrinking never drops what the buffer holds.
  Send(std::string(5000, 'd'), Una());
  m.conn->SetReceiveBuffer(1);
  EXPECT_EQ(m.ReadAll(), std::string(5000, 'd'));

  m.Write(std::string(kMinBuffer, 's'));
  EXPECT_EQ(m.conn->Writable(), 0u);
  m.events = 0;
  m.conn->SetSendBuffer(2 * kMinBuffer);
  EXPECT_EQ(m.conn->Writable(), kMinBuffer);
  EXPECT_TRUE(m.events & event::kWritable);
  std::string sent;
  for (const auto& seg : Drain()) sent += seg.Text();
  m.Write(std::string(100, 't'));
  for (const auto& seg : Drain()) sent += seg.Text();
  EXPECT_EQ(sent, std::string(kMinBuffer, 's') + std::string(100, 't'));
}

TEST_F(TcpTest, PeekShowsWrappedDataInTwoPieces) {
  m.config.receive_buffer = kMinBuffer;
  Establish();
  Send(std::string(3000, 'x'), Una());
  m.conn->Consume(2999, m.now);  // one byte left: an empty ring would start over at its beginning
  Send(std::string(1000, 'y') + std::string(1500, 'z'), Una());
  const auto [head, tail] = m.conn->Peek();
  EXPECT_EQ(head.size(), kMinBuffer - 2999);
  EXPECT_EQ(tail.size(), 2501 - (kMinBuffer - 2999));
  std::string joined(head.begin(), head.end());
  joined.append(tail.begin(), tail.end());
  EXPECT_EQ(joined, "x" + std::string(1000, 'y') + std::string(1500, 'z'));
  m.conn->Consume(1001, m.now);
  EXPECT_EQ(m.ReadAll(), std::string(1500, 'z'));
}

// --- Loss recovery -----------------------------------------------------------------------

TEST_F(TcpTest, RetransmissionTimeoutBacksOffAndGivesUp) {
  m.config.max_retransmits = 3;
  Offer o;
  o.sack = false;  // no tail loss probe in the way
  Establish(o);
  m.Write("data");
  EXPECT_EQ(Drain().size(), 1u);
  const std::uint32_t window_before = m.conn->congestion_window();
  std::vector<Duration> gaps;
  Time last = m.now;
  while (m.conn->state() != State::kClosed) {
    m.Advance(*m.conn->NextDeadline() - m.now);
    for (const auto& s : Drain()) {
      if (s.segment.Has(flag::kRst)) continue;
      EXPECT_EQ(s.Text(), "data");
      EXPECT_EQ(s.segment.seq, Una());
      gaps.push_back(m.now - last);
      last = m.now;
    }
  }
  // The handshake measured no delay: the minimum RTO, doubled each time.
  EXPECT_EQ(gaps, (std::vector<Duration>{milliseconds(200), milliseconds(400), milliseconds(800)}));
  EXPECT_EQ(m.conn->error(), Error::kTimedOut);
  EXPECT_EQ(m.conn->counters().timeouts, 3u);
  EXPECT_LT(m.conn->congestion_window(), window_before);
}

TEST_F(TcpTest, AckAfterTimeoutRestartsFromOneSegment) {
  Offer o;
  o.sack = false;
  Establish(o);
  m.Write(std::string(4 * 1448, 'r'));
  EXPECT_EQ(Drain().size(), 4u);
  m.Advance(milliseconds(200));
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);  // cwnd is one segment
  EXPECT_EQ(sent[0].segment.seq, Una());
  EXPECT_EQ(m.conn->congestion_window(), 1448u);
  m.In(Ack(Una() + 1448));
  sent = Drain();
  ASSERT_EQ(sent.size(), 2u);  // slow start: two more
  EXPECT_EQ(sent[0].segment.seq, Una() + 1448);
  EXPECT_EQ(sent[1].segment.seq, Una() + 2 * 1448);
  m.In(Ack(Una() + 4 * 1448));
  EXPECT_FALSE(m.conn->NextDeadline().has_value());
}

TEST_F(TcpTest, ThreeDuplicateAcksStartFastRetransmitWithoutSack) {
  Offer o;
  o.sack = false;
  Establish(o);
  m.Write(std::string(6 * 1448, 'f'));
  EXPECT_EQ(Drain().size(), 6u);
  m.In(Ack(Una() + 1448));
  for (int i = 0; i < 2; ++i) m.In(Ack(Una() + 1448));
  EXPECT_TRUE(m.out.empty());
  m.In(Ack(Una() + 1448));
  auto sent = Drain();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment.seq, Una() + 1448);
  EXPECT_EQ(m.conn->counters().fast_recoveries, 1u);
  EXPECT_EQ(m.conn->congestion_window(), 5u * 1448 / 2);
  // A partial ACK repairs the next hole at once (NewReno).
  m.In(Ack(Una() + 3 * 1448));
  sent = Drain();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment.seq, Una() + 3 * 1448);
  m.In(Ack(Una() + 6 * 1448));
  EXPECT_EQ(m.conn->congestion_window(), 5u * 1448 / 2);  // recovery ends at ssthresh
}

class RecoveryTest : public TcpTest {
 protected:
  // Handshake with a 40 ms round trip, then `segments` full segments in flight.
  void Start(int segments) {
    Open();
    m.now += milliseconds(40);
    m.In(Ack(Una()));
    ASSERT_EQ(m.conn->state(), State::kEstablished);
    m.Write(std::string(static_cast<std::size_t>(segments) * 1448, 'k'));
    sent_at = m.now;
    ASSERT_EQ(Drain().size(), static_cast<std::size_t>(segments));
    m.now += milliseconds(40);
  }
  std::uint32_t Seg(int i) const { return Una() + static_cast<std::uint32_t>(i) * 1448; }
  Segment Sack(std::uint32_t ack, std::vector<SackBlock> blocks) {
    Segment s = Ack(ack);
    s.sack_count = static_cast<std::uint8_t>(blocks.size());
    std::copy(blocks.begin(), blocks.end(), s.sack.begin());
    return s;
  }
  Time sent_at;
};

// With a link that splits segments, one segment carries many packets' data, yet each packet is
// what loss recovery tracks and sends again; a segment longer than the MSS is taken whole.
TEST_F(RecoveryTest, ASegmentTheLinkSplitsIsRecoveredPacketByPacket) {
  m.config.max_segment = 64000;
  Open();
  m.now += milliseconds(40);
  m.In(Ack(Una()));
  m.Write(std::string(6 * 1448, 'k'));
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 6 * 1448u);
  EXPECT_EQ(sent[0].segment.segment_size, 1448);
  m.now += milliseconds(40);
  m.In(Sack(Seg(0), {{Seg(1), Seg(4)}}));
  sent = Drain();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment.seq, Seg(0));
  EXPECT_EQ(sent[0].data.size(), 1448u);
  EXPECT_EQ(sent[0].segment.segment_size, 0);
  EXPECT_EQ(m.conn->counters().fast_recoveries, 1u);

  Send(std::string(30000, 'a'), Seg(0));
  for (const auto& s : Drain()) EXPECT_NE(s.segment.ack, peer_nxt);  // its ACK waits for the reader
  EXPECT_EQ(m.ReadAll(), std::string(30000, 'a'));
  sent = Drain();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().segment.ack, peer_nxt);  // read whole: more than two packets' worth
}

// With a link that splits segments, data written in pieces while two packets or more are in
// flight gathers into one segment, sent when the ACK comes or when a whole segment is there; with
// less in flight, or with the FIN, it goes at once.
TEST_F(RecoveryTest, PiecesWrittenWhilePacketsAreInFlightGoAsOneSegment) {
  m.config.max_segment = 4 * 1448;
  Open();
  m.now += milliseconds(40);
  m.In(Ack(Una()));
  m.Write(std::string(1448, 'a'));  // nothing in flight
  ASSERT_EQ(Drain().size(), 1u);
  m.Write(std::string(1000, 'b'));  // one packet in flight
  ASSERT_EQ(Drain().size(), 1u);
  m.Write(std::string(1448, 'c'));
  ASSERT_EQ(Drain().size(), 1u);  // now more than two
  for (int i = 0; i < 2; ++i) m.Write(std::string(2000, 'd'));
  EXPECT_TRUE(m.out.empty());
  m.In(Ack(Seg(1)));
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 4000u);

  std::uint32_t acked = Seg(0) + 1448 + 1000 + 1448 + 4000;
  m.In(Ack(acked));
  m.Write(std::string(2 * 1448, 'e'));  // nothing in flight
  ASSERT_EQ(Drain().size(), 1u);
  m.Write(std::string(3000, 'f'));
  EXPECT_TRUE(m.out.empty());
  m.Write(std::string(3000, 'g'));  // a whole segment is there
  sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 4 * 1448u);
  EXPECT_TRUE(m.out.empty());  // the rest waits

  m.conn->Shutdown(m.now);  // and goes with the FIN
  sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 6000u - 4 * 1448);
  EXPECT_NE(sent[0].segment.flags & flag::kFin, 0);
  acked += 2 * 1448 + 6000;
  EXPECT_EQ(sent[0].segment.seq + sent[0].data.size(), acked);
}

// A writer with more at hand has a short segment wait for it even with nothing in flight, until
// a write without that; a write that did not fit whole waits for nothing.
TEST_F(RecoveryTest, AShortSegmentWaitsWhileTheWriterHasMoreAtHand) {
  m.config.max_segment = 4 * 1448;
  m.config.send_buffer = kMinBuffer;  // less than a segment
  Open();
  m.now += milliseconds(40);
  m.In(Ack(Una()));
  m.conn->Write(Bytes(std::string(1000, 'a')), m.now, true);
  EXPECT_TRUE(m.out.empty());
  m.conn->Write(Bytes(std::string(1000, 'b')), m.now, true);
  EXPECT_TRUE(m.out.empty());
  m.conn->Write(Bytes(std::string(500, 'c')), m.now);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 2500u);
  m.In(Ack(Seg(0) + 2500));

  EXPECT_EQ(m.conn->Write(Bytes(std::string(5000, 'd')), m.now, true), kMinBuffer);
  sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), kMinBuffer);
}

TEST_F(RecoveryTest, ThreeSackedSegmentsMarkTheHoleLostAtOnce) {
  Start(6);
  m.In(Sack(Seg(0), {{Seg(1), Seg(4)}}));
  auto sent = Drain();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment.seq, Seg(0));
  EXPECT_EQ(sent[0].data.size(), 1448u);
  EXPECT_EQ(m.conn->counters().fast_recoveries, 1u);
  // Segments 4 and 5 were sent with the lost one but nothing later is known delivered: not lost.
  for (const auto& s : sent) EXPECT_NE(s.segment.seq, Seg(4));
}

TEST_F(RecoveryTest, OneSackedSegmentWaitsTheReorderingWindow) {
  Start(3);
  m.In(Sack(Seg(0), {{Seg(1), Seg(2)}}));
  EXPECT_TRUE(m.out.empty());  // could be reordering
  m.Advance(milliseconds(9));
  EXPECT_TRUE(m.out.empty());
  m.Advance(milliseconds(1));  // min RTT / 4
  auto sent = Drain();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment.seq, Seg(0));
  EXPECT_EQ(m.conn->counters().fast_recoveries, 1u);
}

TEST_F(RecoveryTest, ReorderedArrivalWithinTheWindowIsNoLoss) {
  Start(3);
  m.In(Sack(Seg(0), {{Seg(1), Seg(2)}}));
  m.now += milliseconds(5);
  m.In(Ack(Seg(2)));
  m.Advance(milliseconds(20));
  for (const auto& s : Drain()) EXPECT_NE(s.segment.seq, Seg(0));
  EXPECT_EQ(m.conn->counters().retransmits, 0u);
  EXPECT_EQ(m.conn->counters().fast_recoveries, 0u);
}

TEST_F(RecoveryTest, TailLossProbeResendsTheLastSegment) {
  Start(3);
  m.now = sent_at;
  m.Advance(milliseconds(79));
  EXPECT_TRUE(m.out.empty());
  m.Advance(milliseconds(1));  // two smoothed RTTs
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment.seq, Seg(2));
  EXPECT_EQ(m.conn->counters().tail_loss_probes, 1u);
  // The probe's ACK with SACK tells of the rest: the earlier two are repaired.
  m.now += milliseconds(40);
  m.In(Sack(Seg(0), {{Seg(2), Seg(3)}}));
  m.Advance(milliseconds(40));
  std::vector<std::uint32_t> seqs;
  for (const auto& s : Drain()) seqs.push_back(s.segment.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{Seg(0), Seg(1)}));
}

TEST_F(RecoveryTest, ProbeThatRepairedALossHalvesTheWindowButOneThatWasDuplicatedDoesNot) {
  for (const bool duplicated : {false, true}) {
    Machine fresh;
    m = std::move(fresh);
    Start(3);
    const std::uint32_t before = m.conn->congestion_window();
    m.now = sent_at;
    m.Advance(milliseconds(80));
    ASSERT_EQ(m.conn->counters().tail_loss_probes, 1u);
    Drain();
    m.now += milliseconds(40);
    // Everything arrived, the probe included; with a DSACK the original last segment had too.
    Segment ack = Ack(Seg(3));
    if (duplicated) {
      ack.sack_count = 1;
      ack.sack[0] = {Seg(2), Seg(3)};
    }
    m.In(ack);
    m.Write("more");
    Drain();
    m.In(Ack(Seg(3) + 4));
    EXPECT_EQ(m.conn->congestion_window(), duplicated ? before : before / 2) << duplicated;
  }
}

TEST_F(TcpTest, RetransmittedSynAckWithoutTimingLeavesAThreeSecondTimeout) {
  Offer o;
  o.sack = false;
  o.timestamps = false;
  Open(o);
  m.Advance(seconds(1));
  EXPECT_TRUE(m.Pop().segment.Has(flag::kSyn));
  m.In(Ack(Una()));
  ASSERT_EQ(m.conn->state(), State::kEstablished);
  m.Write("x");
  Drain();
  m.Advance(milliseconds(2999));
  EXPECT_TRUE(m.out.empty());
  m.Advance(milliseconds(1));
  EXPECT_EQ(m.Pop().Text(), "x");
}

// --- Zero window -------------------------------------------------------------------------

TEST_F(TcpTest, ZeroWindowIsProbedForAsLongAsThePeerAnswers) {
  m.config.max_retransmits = 2;
  Offer o;
  o.sack = false;
  Establish(o);
  m.In(Ack(Una(), 0));
  m.Write("waiting");
  EXPECT_TRUE(m.out.empty());
  std::vector<Duration> gaps;
  Time last = m.now;
  for (int i = 0; i < 5; ++i) {
    m.Advance(*m.conn->NextDeadline() - m.now);
    const auto sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].segment.seq, Una());
    EXPECT_EQ(sent[0].Text(), "w");  // one byte past the window
    gaps.push_back(m.now - last);
    last = m.now;
    m.In(Ack(Una(), 0));  // still shut
  }
  EXPECT_EQ(gaps, (std::vector<Duration>{milliseconds(200), milliseconds(400), milliseconds(800),
                                         milliseconds(1600), milliseconds(3200)}));
  EXPECT_EQ(m.conn->state(), State::kEstablished);

  m.In(Ack(Una(), 65535 * 128));  // open
  std::string got;
  for (const auto& s : Drain()) got += s.Text();
  EXPECT_EQ(got, "waiting");
}

TEST_F(TcpTest, UnansweredZeroWindowProbesEndTheConnection) {
  m.config.max_retransmits = 2;
  Establish();
  m.In(Ack(Una(), 0));
  m.Write("x");
  for (int i = 0; i < 10 && m.conn->state() != State::kClosed; ++i)
    m.Advance(*m.conn->NextDeadline() - m.now);
  EXPECT_EQ(m.conn->state(), State::kClosed);
  EXPECT_EQ(m.conn->error(), Error::kTimedOut);
}

// --- Keepalive ---------------------------------------------------------------------------

TEST_F(TcpTest, KeepaliveProbesAnIdlePeerAndGivesUpAfterNine) {
  Establish();
  m.conn->SetKeepalive(Keepalive{.enabled = true}, m.now);
  const Time start = m.now;
  m.Advance(seconds(60));
  Sent probe = m.Pop();
  EXPECT_EQ(probe.segment.seq, Una() - 1);
  EXPECT_TRUE(probe.data.empty());
  // An answer makes the peer idle again from now.
  m.In(Ack(Una()));
  m.Advance(seconds(59));
  EXPECT_TRUE(m.out.empty());
  m.Advance(seconds(1));
  EXPECT_EQ(m.Pop().segment.seq, Una() - 1);
  const Time first = m.now;
  std::vector<Duration> at;
  while (m.conn->state() != State::kClosed) {
    m.Advance(*m.conn->NextDeadline() - m.now);
    for (const auto& s : Drain()) {
      if (!s.segment.Has(flag::kRst)) at.push_back(m.now - first);
    }
  }
  EXPECT_EQ(at.size(), 8u);  // nine in all
  EXPECT_EQ(at.back(), seconds(8 * 30));
  EXPECT_EQ(m.now - first, seconds(9 * 30));
  EXPECT_EQ(m.conn->error(), Error::kTimedOut);
  EXPECT_GT(m.now - start, seconds(60));
}

// --- Closing -----------------------------------------------------------------------------

TEST_F(TcpTest, WeCloseFirstThenThePeer) {
  Establish();
  m.Write("bye");
  m.conn->Shutdown(m.now);
  EXPECT_EQ(m.conn->state(), State::kFinWait1);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].segment.Has(flag::kFin));
  EXPECT_EQ(sent[1].segment.seq, Una() + 3);
  EXPECT_EQ(m.conn->Write(Bytes("more"), m.now), 0u);
  m.In(Ack(Una() + 4));
  EXPECT_EQ(m.conn->state(), State::kFinWait2);

  // The peer goes on sending into the half-open connection.
  Send("still here", Una() + 4);
  EXPECT_EQ(m.ReadAll(), "still here");
  Segment fin = Ack(Una() + 4);
  fin.flags |= flag::kFin;
  m.In(fin);
  ++peer_nxt;
  EXPECT_EQ(m.conn->state(), State::kTimeWait);
  Sent ack;
  while (!m.out.empty()) ack = m.Pop();
  EXPECT_EQ(ack.segment.ack, peer_nxt);
  EXPECT_TRUE(m.conn->ReadClosed());
  m.Advance(m.config.time_wait);
  EXPECT_EQ(m.conn->state(), State::kClosed);
  EXPECT_EQ(m.conn->error(), Error::kNone);
}

TEST_F(TcpTest, PeerClosesFirstThenWe) {
  Establish();
  Segment fin = Data("last", Una(), peer_nxt);
  fin.flags |= flag::kFin;
  m.events = 0;
  m.In(fin);
  peer_nxt += 5;
  EXPECT_EQ(m.conn->state(), State::kCloseWait);
  EXPECT_TRUE(m.events & event::kReadable);
  EXPECT_EQ(m.Pop().segment.ack, peer_nxt);
  EXPECT_FALSE(m.conn->ReadClosed());  // data still unread
  EXPECT_EQ(m.ReadAll(), "last");
  EXPECT_TRUE(m.conn->ReadClosed());

  m.Write("answer");  // our direction stays open
  EXPECT_EQ(m.Pop().Text(), "answer");
  m.conn->Shutdown(m.now);
  EXPECT_EQ(m.conn->state(), State::kLastAck);
  EXPECT_TRUE(m.Pop().segment.Has(flag::kFin));
  m.In(Ack(Una() + 7));
  EXPECT_EQ(m.conn->state(), State::kClosed);
  EXPECT_EQ(m.conn->error(), Error::kNone);
  EXPECT_TRUE(m.events & event::kClosed);
}

TEST_F(TcpTest, SimultaneousCloseGoesThroughClosing) {
  Establish();
  m.conn->Shutdown(m.now);
  EXPECT_TRUE(m.Pop().segment.Has(flag::kFin));
  Segment fin = Ack(Una());  // the peer has not seen our FIN yet
  fin.flags |= flag::kFin;
  m.In(fin);
  ++peer_nxt;
  EXPECT_EQ(m.conn->state(), State::kClosing);
  m.In(Ack(Una() + 1));
  EXPECT_EQ(m.conn->state(), State::kTimeWait);
}

TEST_F(TcpTest, LostFinIsRetransmitted) {
  Offer o;
  o.sack = false;
  Establish(o);
  m.conn->Shutdown(m.now);
  EXPECT_TRUE(m.Pop().segment.Has(flag::kFin));
  m.Advance(milliseconds(200));
  const Sent again = m.Pop();
  EXPECT_TRUE(again.segment.Has(flag::kFin));
  EXPECT_EQ(again.segment.seq, Una());
}

TEST_F(TcpTest, CloseWithUnreadDataResets) {
  Establish();
  Send("unread", Una());
  m.Advance(milliseconds(1));
  Drain();
  m.conn->Close(m.now);
  const Sent rst = m.Pop();
  EXPECT_TRUE(rst.segment.Has(flag::kRst));
  EXPECT_EQ(rst.segment.seq, Una());
  EXPECT_EQ(m.conn->state(), State::kClosed);
  EXPECT_EQ(m.conn->error(), Error::kAborted);
}

TEST_F(TcpTest, DataAfterCloseResets) {
  Establish();
  m.conn->Close(m.now);
  EXPECT_TRUE(m.Pop().segment.Has(flag::kFin));
  m.In(Ack(Una() + 1));
  EXPECT_EQ(m.conn->state(), State::kFinWait2);
  Send("late", Una() + 1);
  EXPECT_TRUE(m.Pop().segment.Has(flag::kRst));
  EXPECT_EQ(m.conn->state(), State::kClosed);
}

TEST_F(TcpTest, FinWait2AfterCloseDoesNotWaitForever) {
  Establish();
  m.conn->Close(m.now);
  m.In(Ack(Una() + 1));
  EXPECT_EQ(m.conn->state(), State::kFinWait2);
  m.Advance(m.config.time_wait);
  EXPECT_EQ(m.conn->state(), State::kClosed);
}

TEST_F(TcpTest, AbortSendsResetAndFlushes) {
  Establish();
  Send("pending", Una());
  m.conn->Abort(m.now);
  Sent rst;
  while (!m.out.empty()) rst = m.Pop();
  EXPECT_EQ(rst.segment.flags, flag::kRst);
  EXPECT_EQ(m.conn->error(), Error::kAborted);
  EXPECT_EQ(m.conn->Readable(), 0u);
  EXPECT_FALSE(m.conn->NextDeadline().has_value());
}

// --- Resets in each state ------------------------------------------------------------------

class ResetTest : public TcpTest, public ::testing::WithParamInterface<State> {
 protected:
  // The peer's FIN, acknowledging `ack`.
  void PeerFin(std::uint32_t ack) {
    Segment f = Ack(ack);
    f.flags |= flag::kFin;
    m.In(f);
    ++peer_nxt;
  }

  // From ESTABLISHED: our FIN, its ACK, then the peer's FIN.
  void CloseToTimeWait() {
    m.conn->Shutdown(m.now);
    m.In(Ack(Una() + 1));
    PeerFin(Una() + 1);
  }

  // Brings the machine into `s`; the peer's next sequence number stays in peer_nxt.
  void Reach(State s) {
    if (s == State::kSynReceived) {
      Open();
      return;
    }
    Establish();
    switch (s) {
      case State::kFinWait1:
        m.conn->Shutdown(m.now);
        break;
      case State::kFinWait2:
        m.conn->Shutdown(m.now);
        m.In(Ack(Una() + 1));
        break;
      case State::kCloseWait:
        PeerFin(Una());
        break;
      case State::kClosing:
        m.conn->Shutdown(m.now);
        PeerFin(Una());
        break;
      case State::kLastAck:
        PeerFin(Una());
        m.conn->Shutdown(m.now);
        break;
      case State::kTimeWait:
        CloseToTimeWait();
        break;
      default:
        break;
    }
    ASSERT_EQ(m.conn->state(), s);
    Drain();
  }
};

TEST_P(ResetTest, ExactResetClosesAndOtherResetsAreChallenged) {
  const State s = GetParam();
  Reach(s);
  // In the window but not at the next expected byte: a challenge ACK, nothing else.
  Segment off = Ack(Una());
  off.flags = flag::kRst;
  off.seq = peer_nxt + 100;
  m.In(off);
  EXPECT_EQ(m.conn->state(), s);
  const auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment.flags, flag::kAck);
  EXPECT_EQ(sent[0].segment.ack, peer_nxt);
  // Out of the window: dropped without an answer.
  off.seq = peer_nxt + 10000000;
  m.In(off);
  EXPECT_EQ(m.conn->state(), s);
  EXPECT_TRUE(m.out.empty());

  Segment rst = Ack(Una());
  rst.flags = flag::kRst;
  m.In(rst);
  EXPECT_EQ(m.conn->state(), State::kClosed);
  const bool orderly = s == State::kClosing || s == State::kLastAck || s == State::kTimeWait;
  EXPECT_EQ(m.conn->error(), orderly ? Error::kNone : Error::kReset);
  EXPECT_TRUE(m.out.empty());  // a reset is never answered
}

INSTANTIATE_TEST_SUITE_P(States, ResetTest,
                         ::testing::Values(State::kSynReceived, State::kEstablished, State::kFinWait1,
                                           State::kFinWait2, State::kCloseWait, State::kClosing,
                                           State::kLastAck, State::kTimeWait),
                         [](const auto& info) {
                           std::string n = StateName(info.param);
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// --- TIME-WAIT ---------------------------------------------------------------------------

class TimeWaitTest : public ResetTest {};

TEST_F(TimeWaitTest, RepeatedFinIsAcknowledgedAndRestartsTheWait) {
  Reach(State::kTimeWait);
  m.Advance(m.config.time_wait - seconds(1));
  Segment fin = Ack(Una() + 1);
  fin.seq = peer_nxt - 1;
  fin.flags |= flag::kFin;
  m.In(fin);
  EXPECT_EQ(m.Pop().segment.ack, peer_nxt);
  m.Advance(seconds(2));
  EXPECT_EQ(m.conn->state(), State::kTimeWait);
  m.Advance(m.config.time_wait);
  EXPECT_EQ(m.conn->state(), State::kClosed);
}

TEST_F(TimeWaitTest, NewerSynEndsItForANewConnection) {
  Reach(State::kTimeWait);
  Segment syn = Syn({});
  syn.timestamps = Timestamps{peer_ts + 1000, 0};
  syn.seq = peer_nxt + 100000;
  EXPECT_EQ(m.In(syn), Connection::Verdict::kNewConnection);
  EXPECT_EQ(m.conn->state(), State::kClosed);
  EXPECT_EQ(m.conn->error(), Error::kNone);
}

TEST_F(TimeWaitTest, OlderSynIsNotANewConnection) {
  Reach(State::kTimeWait);
  Segment syn = Syn({});
  syn.timestamps = Timestamps{peer_ts - 50, 0};
  EXPECT_EQ(m.In(syn), Connection::Verdict::kTaken);
  EXPECT_EQ(m.conn->state(), State::kTimeWait);
}

// A finished connection holds no buffer past its own state, neither its rings nor the records of
// what it sent: TIME-WAIT keeps it for a while, and a burst of flows leaves as many behind.
TEST_F(TimeWaitTest, AFinishedConnectionHoldsNoBuffers) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    m.conn.reset();
    m.out.clear();
    Reach(State::kEstablished);
    Send("request", Una());
    EXPECT_EQ(m.ReadAll(), "request");
    ASSERT_EQ(m.Write(std::string(1000, 's')), 1000u);
    Drain();
    m.In(Ack(Una() + 1000));
    EXPECT_GT(m.conn->held_bytes(), 0u);
    if (reset) {
      Segment rst = Ack(Una() + 1000);
      rst.flags = flag::kRst;
      m.In(rst);
      ASSERT_EQ(m.conn->state(), State::kClosed);
    } else {
      m.conn->Shutdown(m.now);
      m.In(Ack(Una() + 1001));  // the FIN
      PeerFin(Una() + 1001);
      ASSERT_EQ(m.conn->state(), State::kTimeWait);
    }
    EXPECT_EQ(m.conn->held_bytes(), 0u);
  }
}

// --- Ring memory -------------------------------------------------------------------------

class RingMemoryTest : public ResetTest {};

// The receive ring asks when the connection opens and the send ring at the first write; each keeps
// the minimum whatever is left, and the window offered in the SYN-ACK is the receive ring that
// memory allowed.
TEST_F(RingMemoryTest, RingsTakeWhatTheMemoryHasPastTheMinimum) {
  struct Case {
    std::size_t room;
    std::size_t want_receive;
    std::size_t want_send;
  };
  const std::vector<Case> cases = {
      {1 << 20, kDefaultBuffer, kDefaultBuffer},
      {0, kMinBuffer, kMinBuffer},
      {10000, kMinBuffer + 10000, kMinBuffer},
      {30000, kDefaultBuffer, kMinBuffer + 30000 - (kDefaultBuffer - kMinBuffer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    LimitedMemory memory(c.room);
    m.conn.reset();
    m.out.clear();
    m.config.memory = &memory;
    const Sent synack = Open(Offer{.window_scale = std::nullopt});
    EXPECT_EQ(synack.segment.window, c.want_receive);
    m.In(Ack(our_iss + 1));
    ASSERT_EQ(m.conn->state(), State::kEstablished);
    EXPECT_EQ(memory.used(), c.want_receive - kMinBuffer);
    // The first write takes what is left, and the ring takes as much as it grew to.
    EXPECT_EQ(m.Write(std::string(2 * kDefaultBuffer, 's')), c.want_send);
    EXPECT_EQ(memory.used(), c.want_send + c.want_receive - 2 * kMinBuffer);
    EXPECT_LE(memory.peak(), c.room);
    // Everything the smaller ring was promised still arrives.
    const std::string data(c.want_receive, 'r');
    Send(data, Una());
    EXPECT_EQ(m.ReadAll(), data);
    m.conn.reset();
    EXPECT_EQ(memory.used(), 0u);
  }
}

// The share is the connection's: the receive ring is sized from a quarter of it and the send ring
// from what the receive ring leaves, even with room to spare; a ring that grew past a share set
// later keeps what it holds, and a larger share lets the next sizing grow it.
TEST_F(RingMemoryTest, RingsAreSizedFromTheConnectionsShare) {
  LimitedMemory memory(1 << 20);
  memory.SetShare(16384);
  m.config.memory = &memory;
  Establish();
  EXPECT_EQ(memory.used(), 4096u);
  EXPECT_EQ(m.Write(std::string(2 * kDefaultBuffer, 's')), kMinBuffer + 12288);
  EXPECT_EQ(memory.used(), 4096u + 12288u);
  memory.SetShare(2000);
  m.conn->SetSendBuffer(kDefaultBuffer);
  EXPECT_EQ(memory.used(), 4096u + 12288u);
  memory.SetShare(24000);
  m.conn->SetReceiveBuffer(kDefaultBuffer);
  EXPECT_EQ(memory.used(), 6000u + 12288u);
  m.conn.reset();
  EXPECT_EQ(memory.used(), 0u);
}

// A connection that moves data one way gets its whole share for that way: a receive ring whose
// window held the peer back (the reader found it half full or more) grows, once emptied, into
// what the send ring leaves, and a send ring sized beside a small receive ring takes the rest.
// Growing never narrows the window the peer was offered, and every byte still arrives in order.
TEST_F(RingMemoryTest, ARingThatHoldsThePeerBackGrowsIntoTheShareTheOtherLeaves) {
  LimitedMemory memory(1 << 20);
  memory.SetShare(40000);
  m.config.memory = &memory;
  m.config.receive_buffer = 1 << 16;
  Establish();
  ASSERT_EQ(memory.used(), 10000u);
  const std::size_t first = kMinBuffer + 10000;
  // A little data read at once is no sign of a narrow window: the ring stays.
  const std::string sent(1000, 'a');
  Send(sent, Una());
  EXPECT_EQ(m.ReadAll(), sent);
  EXPECT_EQ(memory.used(), 10000u);
  // A full window's worth, read after it arrived: the emptied ring takes the whole share.
  const std::string full(first, 'b');
  Send(full, Una());
  EXPECT_TRUE(m.ReadAll() == full);
  EXPECT_EQ(memory.used(), 40000u);
  // The grown ring takes a segment as long as itself whole.
  const std::string more(kMinBuffer + 40000, 'c');
  Send(more, Una());
  EXPECT_TRUE(m.ReadAll() == more);
  EXPECT_EQ(memory.used(), 40000u) << "the share is the most it grows to";
  // The send ring then takes only half the share, as the receive ring holds the rest.
  EXPECT_EQ(m.Write(std::string(2 * kDefaultBuffer, 's')), kMinBuffer + 20000);
  EXPECT_EQ(memory.used(), 60000u);
  m.conn.reset();
  EXPECT_EQ(memory.used(), 0u);
}

// A connection that only receives holds no send memory, however large its send buffer is set, so
// the next connections still get their whole receive windows.
TEST_F(RingMemoryTest, AConnectionThatOnlyReceivesHoldsNoSendMemory) {
  LimitedMemory memory(2 * (kDefaultBuffer - kMinBuffer));
  m.config.memory = &memory;
  Establish();
  m.conn->SetSendBuffer(kMaxBuffer);
  const std::string data(10000, 'r');
  Send(data, Una());
  EXPECT_EQ(m.ReadAll(), data);
  EXPECT_EQ(memory.used(), kDefaultBuffer - kMinBuffer);
  EXPECT_EQ(m.conn->Writable(), kMinBuffer);
  m.conn.reset();
  EXPECT_EQ(memory.used(), 0u);
}

TEST_F(RingMemoryTest, ResizingGrowsOnlyAsFarAsTheMemoryReachesAndShrinkingGivesBack) {
  LimitedMemory memory(8192);
  m.config.memory = &memory;
  m.config.send_buffer = kMinBuffer;
  m.config.receive_buffer = kMinBuffer;
  Establish();
  EXPECT_EQ(memory.used(), 0u);
  m.conn->SetSendBuffer(kDefaultBuffer);
  EXPECT_EQ(memory.used(), 0u);  // an empty send ring waits for the write
  ASSERT_EQ(m.Write("a"), 1u);
  EXPECT_EQ(m.conn->Writable(), kMinBuffer + 8192 - 1);
  m.conn->SetReceiveBuffer(kDefaultBuffer);  // nothing left
  EXPECT_EQ(memory.used(), 8192u);
  m.conn->SetSendBuffer(kMinBuffer + 1000);
  EXPECT_EQ(m.conn->Writable(), kMinBuffer + 1000 - 1);
  EXPECT_EQ(memory.used(), 1000u);
  m.conn->SetReceiveBuffer(kDefaultBuffer);
  EXPECT_EQ(memory.used(), 8192u);
  EXPECT_LE(memory.peak(), 8192u);
  m.conn.reset();
  EXPECT_EQ(memory.used(), 0u);
}

// While memory is short, a send ring that every byte has left (all acknowledged) gives its memory
// back, and the next write takes it again as far as there is room.
TEST_F(RingMemoryTest, AnEmptiedSendRingGivesItsMemoryBackWhileMemoryIsShort) {
  struct Case {
    std::size_t room;
    bool short_after_write;
  };
  const std::size_t both = 2 * (kDefaultBuffer - kMinBuffer);
  for (const Case& c : {Case{both, true}, Case{4 * both, false}}) {
    SCOPED_TRACE(c.room);
    LimitedMemory memory(c.room);
    m.conn.reset();
    m.out.clear();
    m.config.memory = &memory;
    Reach(State::kEstablished);
    ASSERT_EQ(memory.used(), both / 2);
    m.Write(std::string(1000, 'a'));
    ASSERT_EQ(memory.used(), both);
    ASSERT_EQ(memory.Short(), c.short_after_write);
    Drain();
    m.In(Ack(Una() + 1000));
    EXPECT_EQ(memory.used(), c.short_after_write ? both / 2 : both);
    EXPECT_EQ(m.conn->Writable(), c.short_after_write ? kMinBuffer : kDefaultBuffer);
    // The next write finds the ring whole again.
    EXPECT_EQ(m.Write(std::string(10000, 'b')), 10000u);
    EXPECT_EQ(memory.used(), both);
    std::string sent;
    for (const auto& seg : Drain()) sent += seg.Text();
    EXPECT_EQ(sent, std::string(10000, 'b'));
    EXPECT_LE(memory.peak(), c.room);
    m.conn.reset();
    EXPECT_EQ(memory.used(), 0u);
  }
}

// A ring that will hold nothing more gives its memory back at once, not when the connection is
// dropped: TIME-WAIT keeps a finished connection for a while.
TEST_F(RingMemoryTest, FinishedRingsGiveTheirMemoryBack) {
  for (const bool reset : {false, true}) {
    LimitedMemory memory(1 << 20);
    m.conn.reset();
    m.out.clear();
    m.config.memory = &memory;
    Reach(State::kEstablished);
    m.Write("a");
    Drain();
    m.In(Ack(Una() + 1));
    EXPECT_EQ(memory.used(), 2 * (kDefaultBuffer - kMinBuffer));
    if (reset) {
      Segment rst = Ack(Una());
      rst.flags = flag::kRst;
      m.In(rst);
      ASSERT_EQ(m.conn->state(), State::kClosed);
    } else {
      m.conn->Shutdown(m.now);
      m.In(Ack(Una() + 2));  // the byte and the FIN
      PeerFin(Una() + 2);
      ASSERT_EQ(m.conn->state(), State::kTimeWait);
    }
    EXPECT_EQ(memory.used(), 0u) << reset;
    m.conn.reset();
  }
}

// With unread data at the peer's FIN the receive ring stays until it is read.
TEST_F(RingMemoryTest, UnreadDataKeepsItsRingThroughTimeWait) {
  LimitedMemory memory(1 << 20);
  m.config.memory = &memory;
  Establish();
  Send("unread", Una());
  CloseToTimeWait();
  ASSERT_EQ(m.conn->state(), State::kTimeWait);
  EXPECT_EQ(memory.used(), kDefaultBuffer - kMinBuffer);
  EXPECT_EQ(m.ReadAll(), "unread");
  m.conn.reset();
  EXPECT_EQ(memory.used(), 0u);
}

// --- Bad segments ------------------------------------------------------------------------

struct BadCase {
  const char* name;
  std::function<void(Segment&, std::uint32_t una)> spoil;
  bool answered;  // an ACK goes back
};

class BadSegmentTest : public TcpTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadSegmentTest, IsDroppedAndDeliversNothing) {
  Establish();
  Segment s = Data("evil", Una(), peer_nxt);
  GetParam().spoil(s, Una());
  m.In(s);
  m.Advance(milliseconds(5));
  EXPECT_EQ(m.conn->Readable(), 0u);
  EXPECT_EQ(m.conn->state(), State::kEstablished);
  const auto sent = Drain();
  EXPECT_EQ(!sent.empty(), GetParam().answered);
  for (const auto& a : sent) EXPECT_EQ(a.segment.ack, peer_nxt);
  // The connection still works afterwards.
  Send("good", Una());
  EXPECT_EQ(m.ReadAll(), "good");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSegmentTest,
    ::testing::Values(
        BadCase{"no_ack_flag", [](Segment& s, std::uint32_t) { s.flags = flag::kPsh; }, false},
        BadCase{"ack_of_unsent_data", [](Segment& s, std::uint32_t una) { s.ack = una + 5000; }, true},
        BadCase{"ack_far_too_old", [](Segment& s, std::uint32_t una) { s.ack = una - 0x40000000u; }, true},
        BadCase{"before_the_window", [](Segment& s, std::uint32_t) { s.seq -= 100000; }, true},
        BadCase{"beyond_the_window", [](Segment& s, std::uint32_t) { s.seq += 10000000; }, true},
        BadCase{"old_timestamp", [](Segment& s, std::uint32_t) { s.timestamps->value -= 1000; }, true},
        BadCase{"syn_in_window", [](Segment& s, std::uint32_t) { s.flags |= flag::kSyn; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Sequence wrap-around ----------------------------------------------------------------

TEST_F(TcpTest, SequenceNumbersWrapAround) {
  peer_iss = 0xfffffffau;
  our_iss = 0xfffffffcu;
  Establish();
  const std::uint32_t base = peer_nxt;  // 0xfffffffb
  m.In(Data("6789", Una(), base + 5));  // crosses zero, ahead of a hole
  m.In(Data("01234", Una(), base));
  peer_nxt = base + 9;
  EXPECT_EQ(m.ReadAll(), "012346789");
  m.Write("abcdef");
  const Sent out = m.Pop();
  EXPECT_EQ(out.segment.seq, 0xfffffffdu);
  m.In(Ack(Una() + 6));
  EXPECT_EQ(m.conn->Writable(), kDefaultBuffer);
  EXPECT_FALSE(m.conn->NextDeadline().has_value());
}

// --- Resets for unknown connections ------------------------------------------------------

Segment Seg(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  Segment s;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  return s;
}

struct ResetCase {
  const char* name;
  std::uint8_t flags;
  std::size_t payload;
  std::optional<Segment> want;
};

TEST(ResetFor, AnswersPerRfc9293) {
  const std::vector<std::uint8_t> five(5);
  const std::vector<ResetCase> cases = {
      {"syn", flag::kSyn, 0, Seg(0, 101, flag::kRst | flag::kAck)},
      {"syn_with_data", flag::kSyn, 5, Seg(0, 106, flag::kRst | flag::kAck)},
      {"fin", flag::kFin, 0, Seg(0, 101, flag::kRst | flag::kAck)},
      {"ack", flag::kAck, 5, Seg(77, 0, flag::kRst)},
      {"rst", flag::kRst, 0, std::nullopt},
      {"rst_ack", flag::kRst | flag::kAck, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Segment in = Seg(100, 77, c.flags);
    in.payload = std::span(five).first(c.payload);
    const auto got = ResetFor(in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->seq, c.want->seq) << c.name;
    EXPECT_EQ(got->ack, c.want->ack) << c.name;
    EXPECT_EQ(got->flags, c.want->flags) << c.name;
  }
}

TEST(IsConnectionRequest, OnlyAPlainSyn) {
  EXPECT_TRUE(IsConnectionRequest(Seg(0, 0, flag::kSyn)));
  EXPECT_TRUE(IsConnectionRequest(Seg(0, 0, flag::kSyn | flag::kPsh)));
  EXPECT_FALSE(IsConnectionRequest(Seg(0, 0, flag::kSyn | flag::kAck)));
  EXPECT_FALSE(IsConnectionRequest(Seg(0, 0, flag::kSyn | flag::kRst)));
  EXPECT_FALSE(IsConnectionRequest(Seg(0, 0, flag::kSyn | flag::kFin)));
  EXPECT_FALSE(IsConnectionRequest(Seg(0, 0, flag::kAck)));
}

}  // namespace
}  // namespace netstack::tcp
