#include "netstack/tcp/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netstack/tcp/test_peer.h"

namespace netstack::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Bytes;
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
