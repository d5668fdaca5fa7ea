#include "tunlink/endpoint.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "tunlink/fake_packet_file.h"

namespace trelk::tunlink {
namespace {

using Bytes = std::vector<std::uint8_t>;

class Recorder : public netstack::NetworkDispatcher {
 public:
  std::vector<std::pair<int, std::size_t>> packets;  // version, size
  void DeliverNetworkPacket(int version, std::span<const std::uint8_t> packet) override {
    packets.emplace_back(version, packet.size());
  }
};

// Runs the context until every queued read was taken and every packet written; reading may wait
// for the writer thread, and that wait ends on this thread. What is left below the hand-off level
// when the thread has given its turn back is the task's to write, on this thread too. False when
// that takes over a minute.
bool RunUntilAllReadAndWritten(asio::io_context& io, const FakePacketFile& file, const Endpoint& link) {
  const auto done = [&] { return file.reads.empty() && link.Queued() == 0; };
  for (int i = 0; i < 60'000 && !done(); ++i) {
    io.restart();
    io.poll();
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

Bytes Packet(std::uint8_t first, std::size_t size) {
  Bytes p(size, 0);
  if (size > 0) p[0] = first;
  return p;
}

// A link over a stand-in tun; the link goes first, joining its writer thread.
class EndpointTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakePacketFile file{io};
  Endpoint link{io.get_executor(), file, 1500};
};

TEST_F(EndpointTest, ReadLoopDropsWhatIsNotAnIpPacketOfTheMtu) {
  file.reads = {Packet(0x45, 1500), Packet(0x45, 1501), Packet(0x60, 40), Packet(0x00, 40), Bytes{},
                Packet(0x70, 60)};
  Recorder stack;
  link.Attach(&stack);
  io.run();
  EXPECT_EQ(stack.packets, (std::vector<std::pair<int, std::size_t>>{{4, 1500}, {6, 40}}));
  EXPECT_EQ(file.read_sizes.front(), 1501u);  // MTU + 1
  // The failed read after the last packet ended the loop and closed the channel, which ends
  // the write loop too (io.run returned).
  EXPECT_TRUE(link.Closed());
}

TEST_F(EndpointTest, WriteLoopWritesEachQueuedPacketOnceAndStartsOnlyOnce) {
  file.hold = true;
  Recorder stack;
  link.Attach(&stack);
  link.Attach(&stack);  // a second attach starts nothing more
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto room = link.Reserve(20 + i);
    ASSERT_EQ(room.size(), 20u + i);
    room[0] = 0x45;
    room[1] = i;
    link.Commit();
  }
  io.poll();
  const auto writes = file.Writes();
  ASSERT_EQ(writes.size(), 3u);
  for (std::uint8_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(writes[i - 1].size(), 20u + i);
    EXPECT_EQ(writes[i - 1][1], i);
  }
  EXPECT_EQ(file.read_sizes.size(), 1u);  // one read loop, waiting in its first read
  EXPECT_EQ(link.Queued(), 0u);
}

// Answers every packet with one of its own, as the stack answers data with ACKs.
class Replier : public netstack::NetworkDispatcher {
 public:
  explicit Replier(Endpoint& link) : link_(link) {}
  std::size_t refused = 0;  // replies the full queue could not take
  void DeliverNetworkPacket(int, std::span<const std::uint8_t>) override {
    auto room = link_.Reserve(40);
    if (room.empty()) {
      ++refused;
      return;
    }
    room[0] = 0x45;
    link_.Commit();
  }

 private:
  Endpoint& link_;
};

TEST_F(EndpointTest, AReadLoopThatAlwaysFindsAPacketLeavesTheWriterItsTurns) {
  file.hold = true;
  // Every read succeeds at once; without turns for the writer the replies would overflow the
  // queue and be lost.
  const std::size_t packets = 3 * kQueuePackets;
  for (std::size_t i = 0; i < packets; ++i) file.reads.push_back(Packet(0x45, 40));
  Replier stack(link);
  link.Attach(&stack);
  ASSERT_TRUE(RunUntilAllReadAndWritten(io, file, link));
  EXPECT_EQ(stack.refused, 0u);
  EXPECT_EQ(file.Writes().size(), packets);
}

// When the writer thread falls behind, reading waits for it instead of letting the queue refuse
// the replies; it goes on once the thread has made room.
TEST_F(EndpointTest, ReadingWaitsWhileTheWriterThreadIsBehind) {
  file.hold = true;
  file.HoldThreadWrites(true);
  Replier stack(link);
  link.Attach(&stack);
  // A backlog the writer thread takes and then cannot write.
  for (std::size_t i = 0; i < kHandoffPackets; ++i) {
    ASSERT_FALSE(link.Reserve(40).empty());
    link.Commit();
  }
  for (int i = 0; i < 60'000 && !file.ThreadWriteHeld(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(file.ThreadWriteHeld());

  const std::size_t packets = 3 * kQueuePackets;
  for (std::size_t i = 0; i < packets; ++i) file.reads.push_back(Packet(0x45, 40));
  io.poll();
  EXPECT_FALSE(file.reads.empty());  // reading stopped
  EXPECT_EQ(link.Queued(), kQueuePackets / 2);
  EXPECT_EQ(stack.refused, 0u);

  file.HoldThreadWrites(false);
  ASSERT_TRUE(RunUntilAllReadAndWritten(io, file, link));
  EXPECT_EQ(stack.refused, 0u);
  EXPECT_EQ(file.Writes().size(), kHandoffPackets + packets);
}

// Packets come out once each and in order whichever writer has the turn: a few are written on
// the stack's thread, a backlog by the writer thread, then a few on the stack's thread again.
TEST_F(EndpointTest, BothWritersKeepTheOrder) {
  file.hold = true;
  Recorder stack;
  link.Attach(&stack);
  std::uint32_t next = 0;
  const auto queue = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++next) {
      // A full queue waits for the writer thread.
      std::span<std::uint8_t> room = link.Reserve(200);
      for (int tries = 0; room.empty() && tries < 60'000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        room = link.Reserve(200);
      }
      ASSERT_EQ(room.size(), 200u);
      room[0] = 0x45;
      std::memcpy(room.data() + 1, &next, sizeof next);
      link.Commit();
    }
  };
  queue(kHandoffPackets - 1);
  io.poll();  // the task writes them
  EXPECT_EQ(file.Writes().size(), kHandoffPackets - 1);
  queue(kQueuePackets);  // the thread drains the backlog while it grows
  ASSERT_TRUE(RunUntilAllReadAndWritten(io, file, link));
  queue(3);
  ASSERT_TRUE(RunUntilAllReadAndWritten(io, file, link));
  const auto writes = file.Writes();
  ASSERT_EQ(writes.size(), next);
  for (std::uint32_t i = 0; i < next; ++i) {
    std::uint32_t got = 0;
    std::memcpy(&got, writes[i].data() + 1, sizeof got);
    ASSERT_EQ(got, i);
  }
}

TEST_F(EndpointTest, PacketsWhileDetachedAreDropped) {
  file.reads = {Packet(0x45, 100), Packet(0x45, 100)};
  Recorder stack;
  link.Attach(&stack);
  link.Attach(nullptr);
  io.run();
  EXPECT_TRUE(stack.packets.empty());
}

}  // namespace
}  // namespace trelk::tunlink
