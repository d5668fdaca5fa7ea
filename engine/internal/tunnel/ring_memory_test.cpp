// The stack's rings on the engine's budget: connections that have nothing to move leave the memory
// to those that move data.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "membudget/budget.h"
#include "netstack/tcp/test_pair.h"
#include "tunnel/shard.h"

namespace trelk::tunnel {
namespace {

using netstack::tcp::Config;
using netstack::tcp::Connection;
using netstack::tcp::Segment;
using netstack::tcp::Time;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::size_t kSend = 256 * 1024;     // what the tunnel programs give each connection
constexpr std::size_t kReceive = 128 * 1024;  // the same

// Two connections back to back over queues that hold copies of the segments, delivered on Pump.
class Wire {
 public:
  Wire(const Config& config, std::uint32_t iss, Time now) {
    pair_ = netstack::tcp::testing::ConnectPair(config, iss, iss + 7777, now);
    if (!pair_) return;
    pair_->a_out = [this](const Segment& s) { Queue(to_b_, s); };
    pair_->b_out = [this](const Segment& s) { Queue(to_a_, s); };
  }
  bool ok() const { return pair_ != nullptr; }
  Connection& a() { return *pair_->a; }  // the engine's side
  Connection& b() { return *pair_->b; }

  void Pump(Time now) {
    while (!to_a_.empty() || !to_b_.empty()) {
      Deliver(to_b_, b(), now);
      Deliver(to_a_, a(), now);
    }
  }
  void Timers(Time now) {
    for (Connection* c : {&a(), &b()}) {
      if (const auto t = c->NextDeadline(); t && *t <= now) c->OnTimer(now);
    }
    Pump(now);
  }
  // `bytes` written at `from` as room comes and read at `to`: what arrived.
  std::size_t Move(Connection& from, Connection& to, std::size_t bytes, Time now) {
    const std::vector<std::uint8_t> data(bytes, 'x');
    std::size_t written = 0, read = 0;
    for (int round = 0; round < 1000 && read < bytes; ++round) {
      written += from.Write(std::span(data).subspan(written), now);
      Pump(now);
      read += ReadAll(to, now);
      Pump(now);
    }
    return read;
  }
  // Everything the connection's reader has, read in one go.
  static std::size_t ReadAll(Connection& c, Time now) {
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t total = 0;
    while (const std::size_t n = c.Read(buffer, now)) total += n;
    return total;
  }

 private:
  struct Owned {
    Segment segment;
    std::vector<std::uint8_t> data;
  };
  static void Queue(std::deque<Owned>& queue, const Segment& s) {
    Owned o{s, {}};
    o.data.assign(s.payload.begin(), s.payload.end());
    o.data.insert(o.data.end(), s.payload_tail.begin(), s.payload_tail.end());
    o.segment.payload_tail = {};
    queue.push_back(std::move(o));
  }
  static void Deliver(std::deque<Owned>& queue, Connection& to, Time now) {
    while (!queue.empty()) {
      Owned o = std::move(queue.front());
      queue.pop_front();
      o.segment.payload = o.data;
      to.Input(o.segment, now);
    }
  }

  std::unique_ptr<netstack::tcp::testing::Pair> pair_;
  std::deque<Owned> to_a_, to_b_;
};

// Two thousand connections, each used once (a request up, a reply down) and then held, beside one
// busy connection: the held ones go back to their minimum rings once quiet, and the busy one gets
// the whole buffers it asks for each way, as it would alone, though so many flows open bring the
// bound down to its floor. Once quiet itself, it gives its memory back too.
TEST(BudgetRingMemoryTest, IdleConnectionsLeaveTheMemoryToTheBusyOne) {
  const slots::Limit flows(4096);
  std::vector<slots::Place> open;
  for (int i = 0; i < 2001; ++i) open.push_back(*flows.TryTake());
  auto budget = std::make_shared<membudget::Budget>(24 * kMiB, flows);
  ASSERT_EQ(budget->Limit(), membudget::kFloor);
  BudgetRingMemory memory(budget);
  Config config;
  config.memory = &memory;
  config.send_buffer = kSend;
  config.receive_buffer = kReceive;
  config.keepalive.enabled = false;
  Time now = Time{} + std::chrono::hours(1);

  // Both ends of each pair take from the budget: 1000 pairs are 2000 connections.
  std::vector<std::unique_ptr<Wire>> idle;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    auto w = std::make_unique<Wire>(config, 1000 + 100000 * i, now);
    ASSERT_TRUE(w->ok());
    ASSERT_EQ(w->Move(w->b(), w->a(), 300, now), 300u);              // a request up
    ASSERT_EQ(w->Move(w->a(), w->b(), 16 * 1024, now), 16u * 1024);  // its reply down
    idle.push_back(std::move(w));
  }
  EXPECT_GT(budget->Holders(), 0) << "a connection that moves data takes memory";
  now += std::chrono::milliseconds(10);  // the last acknowledgements
  for (auto& w : idle) w->Timers(now);
  now += std::chrono::milliseconds(1500);
  for (auto& w : idle) w->Timers(now);
  EXPECT_EQ(budget->Holders(), 0);
  EXPECT_EQ(budget->Used(), 0);
  // Their rings are back to the minimum, and hold no memory until the next byte (what they still
  // hold is the record of the segments they sent).
  for (auto& w : idle) {
    for (Connection* c : {&w->a(), &w->b()}) {
      EXPECT_EQ(c->Writable(), netstack::tcp::kMinBuffer);
      EXPECT_LT(c->held_bytes(), netstack::tcp::kMinBuffer);
    }
  }

  Wire busy(config, 7, now);
  ASSERT_TRUE(busy.ok());
  // Downloading: the engine's send ring takes its whole buffer at the first write.
  const std::vector<std::uint8_t> bulk(1 << 20, 'd');
  EXPECT_EQ(busy.a().Write(bulk, now), kSend);
  // Uploading: once the window held the client back, the engine's receive ring grows to its whole
  // buffer, and the window offered to the client with it.
  std::size_t window = 0;
  for (int round = 0; round < 20; ++round) {
    busy.b().Write(bulk, now);
    busy.Pump(now);
    window = std::max(window, busy.a().Readable());
    Wire::ReadAll(busy.a(), now);
    Wire::ReadAll(busy.b(), now);
    busy.Pump(now);
  }
  EXPECT_EQ(window, kReceive) << "what the client could send in one window";
  EXPECT_GE(budget->Used(), static_cast<std::int64_t>((kSend - 4096) + (kReceive - 4096)));
  EXPECT_LE(budget->Used(), budget->Limit());

  // Quiet, the busy connection gives back what its emptied rings hold.
  for (int round = 0; round < 100 && (Wire::ReadAll(busy.a(), now) + Wire::ReadAll(busy.b(), now)) > 0;
       ++round)
    busy.Pump(now);
  now += std::chrono::milliseconds(10);
  busy.Timers(now);
  now += std::chrono::milliseconds(1500);
  busy.Timers(now);
  EXPECT_EQ(budget->Holders(), 0);
  EXPECT_EQ(budget->Used(), 0);
}

}  // namespace
}  // namespace trelk::tunnel
