// Two machines back to back through an in-memory link that loses, duplicates and reorders
// segments from a seeded random source, moving megabytes both ways at once under a virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "netstack/tcp/connection.h"
#include "netstack/tcp/test_memory.h"
#include "netstack/tcp/test_pair.h"

namespace netstack::tcp {
namespace {

using std::chrono::milliseconds;

// Keeps a segment's bytes alive while it waits on the wire: payload and payload_tail only refer to
// memory held elsewhere, which may have changed by the time of delivery.
struct Owned {
  Segment segment;
  std::vector<std::uint8_t> data;
};

// Joins payload and payload_tail into one buffer. The copied segment's payload still refers to the
// original bytes afterwards, so it must not be read until Deliver points it at data.
Owned Copy(const Segment& s) {
  Owned o{s, {}};
  o.data.assign(s.payload.begin(), s.payload.end());
  o.data.insert(o.data.end(), s.payload_tail.begin(), s.payload_tail.end());
  // The tail's bytes now sit at the end of data; leaving the view in place would hand them over
  // twice.
  o.segment.payload_tail = {};
  return o;
}

// Probabilities from 0 to 1. Loss and duplication are rolled once per segment, reordering once for
// each copy.
struct Impairment {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;  // share of segments held back by up to three extra delays
};

// One direction of the wire.
class Link {
 public:
  // The generator is held by reference, so it must outlive the link, and links given the same one
  // draw from a single sequence.
  Link(Impairment imp, Duration delay, std::mt19937_64& rng) : imp_(imp), delay_(delay), rng_(rng) {}

  void Carry(const Segment& s, Time now) {
    // Loss is decided before duplication, so a lost segment leaves no copy behind.
    if (Chance(imp_.loss)) return;
    const int copies = Chance(imp_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Duration d = delay_;
      // With a delay of 2 ms the extra is between one clock tick and 6 ms, so a held-back copy
      // arrives up to 8 ms after sending and can be overtaken by segments sent later.
      if (Chance(imp_.reorder))
        d += std::uniform_int_distribution<Duration::rep>(1, 3 * delay_.count())(rng_) * Duration(1);
      // The counter breaks ties: segments due at the same instant leave in sending order, and no
      // two keys are equal, so emplace never discards one.
      queue_.emplace(std::pair{now + d, order_++}, Copy(s));
    }
  }
  std::optional<Time> Next() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
  }
  // Hands over every segment due by `now`.
  template <typename F>
  void Deliver(Time now, F&& f) {
    // The first entry is looked up afresh each round and taken out before f runs, so f may add to
    // the queue without disturbing the loop.
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      Owned o = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // The view refers to o, which dies at the end of this round, so f must not keep the payload.
      o.segment.payload = o.data;
      f(o.segment);
    }
  }

 private:
  // A probability of zero draws no number, so an impairment that is switched off leaves the random
  // sequence untouched.
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Impairment imp_;
  Duration delay_;
  std::mt19937_64& rng_;
  std::map<std::pair<Time, std::uint64_t>, Owned> queue_;
  std::uint64_t order_ = 0;
};

// The byte at `index` of a direction's stream: easy to check, hard to get right by accident.
std::uint8_t StreamByte(std::uint64_t seed, std::uint64_t index) {
  // Depends only on index + seed, so a reader can check any position without a copy of what was
  // sent. Two seeds give the same sequence at different offsets: seed 11 at index 11 equals seed
  // 22 at index 0.
  std::uint64_t x = (index + seed) * 0x9e3779b97f4a7c15ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x * 0xbf58476d1ce4e5b9ull >> 56);
}

struct End {
  std::unique_ptr<Connection> conn;
  std::uint64_t write_seed = 0;
  std::uint64_t read_seed = 0;  // the other side's write seed
  std::uint64_t total = 0;      // to write
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  bool shut = false;
  bool corrupt = false;
};

// One end's turn: reads and checks everything that arrived, writes as much as fits, then the FIN.
void Serve(End& e, std::vector<std::uint8_t>& chunk, Time now) {
  Connection& conn = *e.conn;
  // Reading finishes before writing starts because both use chunk as scratch space.
  while (conn.Readable() > 0) {
    const std::size_t n = conn.Read(chunk, now);
    for (std::size_t i = 0; i < n; ++i) {
      // A sticky flag, checked once at the end of the test, instead of one failure for each wrong
      // byte.
      if (chunk[i] != StreamByte(e.read_seed, e.read + i)) e.corrupt = true;
    }
    e.read += n;
  }
  while (e.written < e.total && conn.Writable() > 0) {
    // Bounded by room in the connection, scratch space and what is left: with 5000 writable, a
    // 65536-byte chunk and 1000 bytes to go, n is 1000.
    const std::size_t n = std::min<std::size_t>({conn.Writable(), chunk.size(), e.total - e.written});
    for (std::size_t i = 0; i < n; ++i) chunk[i] = StreamByte(e.write_seed, e.written + i);
    const std::size_t took = conn.Write(std::span(chunk).first(n), now);
    // A write that took nothing while Writable() is positive would repeat forever. The assertion
    // returns from Serve only; the calling test goes on.
    ASSERT_GT(took, 0u);
    e.written += took;
  }
  // Also true at once when total is 0, so in a one-way case the silent end shuts down on its first
  // turn and keeps reading.
  if (e.written == e.total && !e.shut) {
    conn.Shutdown(now);
    e.shut = true;
  }
}

struct LoopbackCase {
  const char* name;
  Impairment impairment;
  std::size_t bytes;  // from A to B, and from B to A unless one_way
  bool one_way = false;
  std::size_t buffer = kDefaultBuffer;
  bool sack = true;
  bool timestamps = true;
  std::uint32_t client_iss = 1000;
  std::uint32_t server_iss = 50000;
  std::uint64_t seed = 1;
};

class LoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackTest, MovesDataIntactBothWays) {
  const LoopbackCase& c = GetParam();
  std::mt19937_64 rng(c.seed);
  const Duration delay = milliseconds(2);
  // Both directions share one generator, so a seed gives a repeatable run, but any change in which
  // segments are sent shifts every later roll.
  Link to_b(c.impairment, delay, rng);
  Link to_a(c.impairment, delay, rng);
  Time now = Time{} + std::chrono::hours(1);

  Config config;
  config.send_buffer = c.buffer;
  config.receive_buffer = c.buffer;
  config.sack = c.sack;
  config.timestamps = c.timestamps;
  // The run ends only when both ends are kClosed, so this wait has to pass too; on the virtual
  // clock it costs no real time.
  config.time_wait = std::chrono::seconds(2);

  End a;
  End b;
  a.total = c.bytes;
  b.total = c.one_way ? 0 : c.bytes;
  // Each end checks against the seed the other writes with.
  a.write_seed = b.read_seed = 11;
  b.write_seed = a.read_seed = 22;
  auto pair = testing::ConnectPair(config, c.client_iss, c.server_iss, now);
  ASSERT_TRUE(pair);
  a.conn = std::move(pair->a);
  b.conn = std::move(pair->b);

  // From here on everything crosses the impaired link.
  pair->a_out = [&](const Segment& s) { to_b.Carry(s, now); };
  // now is captured by reference, so each segment is stamped with the clock at the moment it is
  // sent.
  pair->b_out = [&](const Segment& s) { to_a.Carry(s, now); };

  std::vector<std::uint8_t> chunk(64 * 1024);
  auto serve = [&](End& e) { Serve(e, chunk, now); };

  // A stalled transfer ends here in virtual time, and the expectations after the loop then report
  // it.
  const Time limit = now + std::chrono::minutes(30);
  while (now < limit) {
    serve(a);
    serve(b);
    if (a.conn->state() == State::kClosed && b.conn->state() == State::kClosed) break;
    std::optional<Time> next;
    for (const auto& t : {to_b.Next(), to_a.Next(), a.conn->NextDeadline(), b.conn->NextDeadline()}) {
      if (t && (!next || *t < *next)) next = t;
    }
    // Nothing in flight and no timer set: no further event can occur.
    if (!next) break;
    // A deadline may already have passed; the clock must not run backwards.
    now = std::max(now, *next);
    // Replies sent during delivery are due at least 2 ms later, so they wait for a later round.
    to_b.Deliver(now, [&](const Segment& s) { b.conn->Input(s, now); });
    to_a.Deliver(now, [&](const Segment& s) { a.conn->Input(s, now); });
    for (End* e : {&a, &b}) {
      // Asked again after delivery, since the input may have moved or cleared the deadline.
      const auto t = e->conn->NextDeadline();
      if (t && *t <= now) e->conn->OnTimer(now);
    }
  }

  EXPECT_EQ(a.written, a.total);
  EXPECT_EQ(b.written, b.total);
  EXPECT_EQ(a.read, b.total);
  EXPECT_EQ(b.read, a.total);
  EXPECT_FALSE(a.corrupt);
  EXPECT_FALSE(b.corrupt);
  EXPECT_EQ(a.conn->state(), State::kClosed) << StateName(a.conn->state());
  EXPECT_EQ(b.conn->state(), State::kClosed) << StateName(b.conn->state());
  EXPECT_EQ(a.conn->error(), Error::kNone) << ErrorName(a.conn->error());
  EXPECT_EQ(b.conn->error(), Error::kNone) << ErrorName(b.conn->error());
  EXPECT_TRUE(a.conn->ReadClosed());
  EXPECT_TRUE(b.conn->ReadClosed());
  // Shows that the link really dropped something; otherwise a lossy case could pass as a clean
  // one.
  if (c.impairment.loss > 0) {
    EXPECT_GT(a.conn->counters().retransmits + b.conn->counters().retransmits, 0u);
  }
}

// Each name becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores. In sequence_wrap, client_iss lies 256 below 2^32: the SYN takes one number, so
// the stream passes zero after 255 bytes. server_iss lies 4096 below, so both directions wrap
// early in the transfer.
INSTANTIATE_TEST_SUITE_P(
    Impairments, LoopbackTest,
    ::testing::Values(LoopbackCase{.name = "clean", .impairment = {}, .bytes = 2 << 20},
                      LoopbackCase{.name = "loss_2pc", .impairment = {.loss = 0.02}, .bytes = 2 << 20},
                      LoopbackCase{.name = "one_way_loss_reorder",
                                   .impairment = {.loss = 0.02, .reorder = 0.05},
                                   .bytes = 4 << 20,
                                   .one_way = true,
                                   .seed = 5},
                      LoopbackCase{.name = "loss_dup_reorder",
                                   .impairment = {.loss = 0.03, .duplicate = 0.02, .reorder = 0.05},
                                   .bytes = 2 << 20,
                                   .seed = 7},
                      LoopbackCase{.name = "no_sack",
                                   .impairment = {.loss = 0.02, .reorder = 0.02},
                                   .bytes = 1 << 20,
                                   .sack = false},
                      LoopbackCase{.name = "no_timestamps",
                                   .impairment = {.loss = 0.02, .duplicate = 0.01},
                                   .bytes = 1 << 20,
                                   .timestamps = false},
                      LoopbackCase{.name = "big_buffers",
                                   .impairment = {.loss = 0.01, .reorder = 0.02},
                                   .bytes = 4 << 20,
                                   .buffer = 1 << 20,
                                   .seed = 3},
                      LoopbackCase{.name = "heavy_loss",
                                   .impairment = {.loss = 0.15, .duplicate = 0.05, .reorder = 0.1},
                                   .bytes = 256 << 10,
                                   .seed = 9},
                      LoopbackCase{.name = "sequence_wrap",
                                   .impairment = {.loss = 0.02, .reorder = 0.02},
                                   .bytes = 1 << 20,
                                   .client_iss = 0xffffff00u,
                                   .server_iss = 0xfffff000u}),
    [](const auto& info) { return std::string(info.param.name); });

// Many connections at once whose rings share one memory: however little it has, the rings never
// take more than it holds, and every byte still arrives intact.
struct SharedMemoryCase {
  // Bytes shared by the rings of all connections in the case; 0 is allowed.
  std::size_t limit;
  int pairs;
  std::size_t bytes;  // each way, per pair
};

class SharedRingMemoryTest : public ::testing::TestWithParam<SharedMemoryCase> {};

TEST_P(SharedRingMemoryTest, RingsStayWithinTheMemoryAndEveryByteArrives) {
  const SharedMemoryCase& c = GetParam();
  // Declared before the flows, so it outlives the connections that draw on it.
  testing::LimitedMemory memory(c.limit);
  std::mt19937_64 rng(1);
  Time now = Time{} + std::chrono::hours(1);
  Config config;
  config.memory = &memory;
  config.time_wait = std::chrono::seconds(2);

  struct Flow {
    Flow(std::mt19937_64& rng)
        : to_b({.loss = 0.01}, milliseconds(2), rng), to_a({.loss = 0.01}, milliseconds(2), rng) {}
    Link to_b;
    Link to_a;
    End a;
    End b;
    std::unique_ptr<testing::Pair> pair;
  };
  // Flows live on the heap because the output hooks keep raw pointers to them, which must survive
  // the vector growing.
  std::vector<std::unique_ptr<Flow>> flows;
  for (int i = 0; i < c.pairs; ++i) {
    auto f = std::make_unique<Flow>(rng);
    f->pair = testing::ConnectPair(config, 1000 + static_cast<std::uint32_t>(i), 50000, now);
    ASSERT_TRUE(f->pair);
    f->a.conn = std::move(f->pair->a);
    f->b.conn = std::move(f->pair->b);
    f->a.total = f->b.total = c.bytes;
    // Seeds differ for each pair and direction, 14 and 5003 for i = 3, so bytes that stray into
    // another connection's ring show up as corruption.
    f->a.write_seed = f->b.read_seed = 11 + static_cast<std::uint64_t>(i);
    f->b.write_seed = f->a.read_seed = 5000 + static_cast<std::uint64_t>(i);
    Flow* raw = f.get();
    // Captures raw, not f: f is a local that is moved into the vector.
    f->pair->a_out = [raw, &now](const Segment& s) { raw->to_b.Carry(s, now); };
    f->pair->b_out = [raw, &now](const Segment& s) { raw->to_a.Carry(s, now); };
    flows.push_back(std::move(f));
  }
  EXPECT_LE(memory.peak(), c.limit);

  std::vector<std::uint8_t> chunk(64 * 1024);
  auto serve = [&](End& e) { Serve(e, chunk, now); };

  const Time limit = now + std::chrono::minutes(30);
  while (now < limit) {
    bool all_closed = true;
    std::optional<Time> next;
    for (auto& f : flows) {
      serve(f->a);
      serve(f->b);
      all_closed = all_closed && f->a.conn->state() == State::kClosed && f->b.conn->state() == State::kClosed;
      for (const auto& t :
           {f->to_b.Next(), f->to_a.Next(), f->a.conn->NextDeadline(), f->b.conn->NextDeadline()}) {
        // The earliest event over all flows drives one common clock; flows with nothing due simply
        // pass the round.
        if (t && (!next || *t < *next)) next = t;
      }
    }
    EXPECT_LE(memory.used(), c.limit);
    if (all_closed || !next) break;
    now = std::max(now, *next);
    for (auto& f : flows) {
      f->to_b.Deliver(now, [&](const Segment& s) { f->b.conn->Input(s, now); });
      f->to_a.Deliver(now, [&](const Segment& s) { f->a.conn->Input(s, now); });
      for (End* e : {&f->a, &f->b}) {
        const auto t = e->conn->NextDeadline();
        if (t && *t <= now) e->conn->OnTimer(now);
      }
    }
  }

  // The peak also catches an overshoot within a round, which the check of used() once per round
  // would miss.
  EXPECT_LE(memory.peak(), c.limit);
  for (auto& f : flows) {
    EXPECT_EQ(f->a.read, c.bytes);
    EXPECT_EQ(f->b.read, c.bytes);
    EXPECT_FALSE(f->a.corrupt);
    EXPECT_FALSE(f->b.corrupt);
    EXPECT_EQ(f->a.conn->error(), Error::kNone) << ErrorName(f->a.conn->error());
    EXPECT_EQ(f->b.conn->error(), Error::kNone) << ErrorName(f->b.conn->error());
  }
  // Destroying the connections must give back everything they took, even in a run that ended
  // early.
  flows.clear();
  EXPECT_EQ(memory.used(), 0u);
}

// With limit 0 the four pairs must still move 131072 bytes each way. A limit of 50000 over 8 pairs
// averages 3125 bytes per connection.
INSTANTIATE_TEST_SUITE_P(
    Limits, SharedRingMemoryTest,
    ::testing::Values(SharedMemoryCase{0, 4, 128 << 10}, SharedMemoryCase{50000, 8, 128 << 10},
                      SharedMemoryCase{200000, 20, 64 << 10}, SharedMemoryCase{1 << 20, 4, 256 << 10}),
    [](const auto& info) {
      // Built from limit and pairs only, as in limit_50000_pairs_8, so two cases that differ just
      // in bytes would clash.
      return "limit_" + std::to_string(info.param.limit) + "_pairs_" + std::to_string(info.param.pairs);
    });

}  // namespace
}  // namespace netstack::tcp
