#include "netstack/stack/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace netstack {
namespace {

using Bytes = std::vector<uint8_t>;

class LinkQueueTest : public ::testing::Test {
 protected:
  // Queues a packet of `size` bytes, each byte `fill`; false when the queue refused it.
  bool Queue(size_t size, uint8_t fill) {
    std::span<uint8_t> room = link.Reserve(size);
    if (room.size() != size) return false;
    std::memset(room.data(), fill, size);
    link.Commit();
    return true;
  }

  Bytes Take() {
    std::span<const uint8_t> p = link.Front();
    Bytes out(p.begin(), p.end());
    link.Pop();
    return out;
  }

  asio::io_context io;
  ChannelEndpoint link{io.get_executor(), 8, 9000};
};

TEST_F(LinkQueueTest, PacketsOfEverySizeComeOutWholeAndInOrder) {
  const std::vector<size_t> sizes = {
      40, ChannelEndpoint::kSlotBytes, ChannelEndpoint::kSlotBytes + 1, 1500, 9000, 1};
  for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(Queue(sizes[i], static_cast<uint8_t>(i + 1)));
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(Take(), Bytes(sizes[i], static_cast<uint8_t>(i + 1)));
  EXPECT_TRUE(link.Front().empty());
}

TEST_F(LinkQueueTest, RefusesWhatDoesNotFit) {
  EXPECT_TRUE(link.Reserve(9001).empty());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Queue(100, 1));
  EXPECT_TRUE(link.Reserve(40).empty());  // full
  Take();
  EXPECT_TRUE(Queue(40, 2));
  link.Close();
  Take();
  EXPECT_TRUE(link.Reserve(40).empty());  // closed
}

TEST_F(LinkQueueTest, AWaitingPacketCanBeRewrittenUntilTheWriterTakesIt) {
  const auto size_of = [&](uint64_t ticket) {
    size_t size = 0;
    const bool edited = link.EditWaiting(ticket, [&](std::span<uint8_t> bytes) { size = bytes.size(); });
    return edited ? size : 0;
  };
  ASSERT_TRUE(Queue(60, 1));
  const uint64_t first = 0, second = 1;
  ASSERT_TRUE(Queue(2000, 2));
  EXPECT_EQ(size_of(first), 60u);
  EXPECT_TRUE(link.EditWaiting(second, [](std::span<uint8_t> bytes) { bytes[0] = 9; }));
  EXPECT_EQ(size_of(2), 0u);           // not queued yet
  ASSERT_FALSE(link.Front().empty());  // the writer takes the first
  EXPECT_EQ(size_of(first), 0u);
  link.Pop();
  EXPECT_EQ(size_of(first), 0u);
  Bytes expected(2000, 2);
  expected[0] = 9;
  EXPECT_EQ(Take(), expected);
  EXPECT_EQ(size_of(second), 0u);
}

// Memory follows what the queue holds at its fullest, not its length: a queue that is drained as
// it fills keeps reusing the same few blocks however often it wraps around.
TEST_F(LinkQueueTest, BlocksAreReusedRatherThanHeldPerSlot) {
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(Queue(9000, 1));
    ASSERT_TRUE(Queue(40, 2));
    ASSERT_TRUE(Queue(1500, 3));
    Take();
    Take();
    Take();
  }
  EXPECT_EQ(link.Blocks(), 2u);
  // A reservation that is never committed keeps its block for the next packet in that slot.
  ASSERT_EQ(link.Reserve(5000).size(), 5000u);
  ASSERT_TRUE(Queue(40, 4));
  ASSERT_TRUE(Queue(3000, 5));
  EXPECT_EQ(Take(), Bytes(40, 4));
  EXPECT_EQ(Take(), Bytes(3000, 5));
  EXPECT_EQ(link.Blocks(), 2u);
}

// The block of each size of packet, and how many of them stay kept for reuse: MTU blocks, and
// segment blocks of a size class, the smallest that holds the packet, in all as many bytes as
// kKeptSegmentBlocks of the largest.
struct BlockCase {
  size_t packet;
  size_t block;  // the bytes of its block
  size_t kept;
  size_t (ChannelEndpoint::*made)() const;
};
constexpr size_t kLargestBlock = ChannelEndpoint::kMaxLinkHeader + 65535;
constexpr size_t SegmentBlock(size_t bytes) { return ChannelEndpoint::kMaxLinkHeader + bytes; }
constexpr size_t KeptOf(size_t block) { return ChannelEndpoint::kKeptSegmentBlocks * kLargestBlock / block; }
const BlockCase kBlockCases[] = {
    {1500, ChannelEndpoint::kMaxLinkHeader + 1500, ChannelEndpoint::kKeptBlocks, &ChannelEndpoint::Blocks},
    {60000, kLargestBlock, ChannelEndpoint::kKeptSegmentBlocks, &ChannelEndpoint::SegmentBlocks},
    {3000, SegmentBlock(4095), KeptOf(SegmentBlock(4095)), &ChannelEndpoint::SegmentBlocks},
    {1501, SegmentBlock(2047), KeptOf(SegmentBlock(2047)), &ChannelEndpoint::SegmentBlocks},
    {20000, SegmentBlock(32767), KeptOf(SegmentBlock(32767)), &ChannelEndpoint::SegmentBlocks},
};

// A burst that needs more blocks than are kept leaves only the kept ones once it is written, and
// those serve the next burst without new ones: MTU packets and segments of every class alike.
TEST(LinkQueueBurstTest, ABurstLeavesOnlyTheKeptBlocksBehind) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.packet);
    asio::io_context io;
    const size_t burst_size = c.kept * 3;
    ChannelEndpoint link{io.get_executor(), burst_size, 1500};
    link.SetSegmentation(65535);
    const auto burst = [&] {
      for (size_t i = 0; i < burst_size; ++i) {
        ASSERT_EQ(link.Reserve(c.packet).size(), c.packet);
        link.Commit();
      }
      EXPECT_EQ((link.*c.made)(), burst_size);
      for (size_t i = 0; i < burst_size; ++i) {
        ASSERT_EQ(link.Front().size(), c.packet);
        link.Pop();
      }
      EXPECT_EQ((link.*c.made)(), c.kept);
      EXPECT_EQ(link.BlockBytes(), c.kept * c.block);
    };
    burst();
    const uint64_t allocated = link.BlocksAllocated();
    burst();
    EXPECT_EQ(link.BlocksAllocated() - allocated, burst_size - c.kept);
    EXPECT_EQ(link.Blocks() + link.SegmentBlocks(), c.kept);
    // Once traffic is over the kept ones go too; a packet still queued keeps its block.
    ASSERT_EQ(link.Reserve(c.packet).size(), c.packet);
    link.Commit();
    link.ShedBlocks();
    EXPECT_EQ(link.Blocks() + link.SegmentBlocks(), 1u);
    EXPECT_EQ(link.BlockBytes(), c.block);
    ASSERT_EQ(link.Front().size(), c.packet);
    link.Pop();
    burst();
  }
}

// A queue that always holds more packets than are kept, as with many flows, allocates nothing per
// packet once it is that full: what is kept bounds the blocks waiting, not those in the queue.
TEST(LinkQueueBurstTest, AQueueThatStaysFullAllocatesNothingPerPacket) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.packet);
    asio::io_context io;
    const size_t depth = std::min<size_t>(c.kept * 2, 1000), batch = std::min<size_t>(c.kept, 32);
    ChannelEndpoint link{io.get_executor(), depth + 1, 1500};
    link.SetSegmentation(65535);
    const auto queue = [&] {
      ASSERT_EQ(link.Reserve(c.packet).size(), c.packet);
      link.Commit();
    };
    for (size_t i = 0; i < depth; ++i) queue();
    for (int round = 0; round < 3; ++round) {
      // The writer takes a batch, the stack queues as many again.
      for (size_t i = 0; i < batch; ++i) {
        ASSERT_EQ(link.Front().size(), c.packet);
        link.Pop();
      }
      for (size_t i = 0; i < batch; ++i) queue();
    }
    EXPECT_EQ(link.BlocksAllocated(), depth);
    EXPECT_EQ((link.*c.made)(), depth);
  }
}

// Segments of every size share the blocks of their class, whatever their own size, and a
// reservation never committed leaves its block for reuse: one block per class serves them all.
TEST(LinkQueueBurstTest, SegmentsShareTheBlocksOfTheirSizeClass) {
  asio::io_context io;
  ChannelEndpoint link{io.get_executor(), 8, 1500};
  link.SetSegmentation(65535);
  ASSERT_EQ(link.Reserve(65535).size(), 65535u);  // never committed
  const size_t sizes[] = {40000, 65535, 32768, 20000, 32767, 16384, 16383,
                          9000,  3000,  4095,  2048,  1501,  2047};
  for (int round = 0; round < 2; ++round) {
    for (const size_t size : sizes) {
      auto room = link.Reserve(size);
      ASSERT_EQ(room.size(), size);
      std::memset(room.data(), 7, size);
      link.Commit();
      ASSERT_EQ(link.Front().size(), size);
      EXPECT_EQ(link.Front().back(), 7);
      link.Pop();
    }
  }
  // The classes up to 64 KiB, 32, 16, 4 and 2 KiB; none for 8 KiB, which no size here needs.
  EXPECT_EQ(link.SegmentBlocks(), 5u);
  EXPECT_EQ(link.BlocksAllocated(), 5u);
  EXPECT_EQ(link.BlockBytes(), SegmentBlock(65535) + SegmentBlock(32767) + SegmentBlock(16383) +
                                   SegmentBlock(4095) + SegmentBlock(2047));
  EXPECT_EQ(link.Blocks(), 0u);
}

// Once the largest segments' kept blocks fill what is kept and no longer serve, smaller segments
// that follow take their place instead of being freed once written: a change of sizes keeps memory
// bounded and still allocates nothing per packet.
TEST(LinkQueueBurstTest, ANewSegmentSizeTakesTheKeptMemoryOfTheOld) {
  asio::io_context io;
  ChannelEndpoint link{io.get_executor(), 64, 1500};
  link.SetSegmentation(65535);
  const auto burst = [&](size_t size, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(link.Reserve(size).size(), size);
      link.Commit();
    }
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(link.Front().size(), size);
      link.Pop();
    }
  };
  burst(60000, ChannelEndpoint::kKeptSegmentBlocks);
  EXPECT_EQ(link.BlockBytes(), ChannelEndpoint::kKeptSegmentBlocks * kLargestBlock);
  // Until a queue-full of packets has gone without the largest, those keep their place.
  for (int round = 0; round < 3; ++round) burst(3000, 48);
  const uint64_t allocated = link.BlocksAllocated();
  EXPECT_LT(link.SegmentBlocks(), 48u + ChannelEndpoint::kKeptSegmentBlocks);
  for (int round = 0; round < 3; ++round) burst(3000, 48);
  EXPECT_EQ(link.BlocksAllocated(), allocated);
  EXPECT_LE(link.BlockBytes(), ChannelEndpoint::kKeptSegmentBlocks * kLargestBlock);
  EXPECT_EQ(
      link.SegmentBlocks(),
      48u + (ChannelEndpoint::kKeptSegmentBlocks * kLargestBlock - 48 * SegmentBlock(4095)) / kLargestBlock);
}

// Large segments count toward the backlog by their bytes: a few stay with the task, more than the
// set bytes go to the thread, whatever their number.
TEST(LinkQueueBurstTest, ASegmentBacklogGoesToTheThreadByItsBytes) {
  using W = ChannelEndpoint::Writer;
  asio::io_context io;
  ChannelEndpoint link{io.get_executor(), 8, 1500};
  link.SetSegmentation(65535);
  link.SetHandoff(32, 3 * 65535);
  const auto queue = [&](size_t segments) {
    for (size_t i = 0; i < segments; ++i) {
      ASSERT_EQ(link.Reserve(60000).size(), 60000u);
      link.Commit(1448);
    }
  };
  ASSERT_TRUE(link.TakeTurn(W::kTask));
  queue(2);
  EXPECT_TRUE(link.GiveTurn(W::kTask));  // two: the task keeps the turn
  while (!link.Front().empty()) link.Pop();
  EXPECT_FALSE(link.GiveTurn(W::kTask));

  ASSERT_TRUE(link.TakeTurn(W::kTask));
  queue(3);
  EXPECT_FALSE(link.GiveTurn(W::kTask));  // three: handed to the thread
  EXPECT_TRUE(link.WaitHandoff());
  link.Close();
}

// Writers take turns; a packet that comes while one holds the turn is never left behind, and a
// backlog that the task leaves goes to the thread.
TEST_F(LinkQueueTest, WritersTakeTurnsAndLeaveNoPacketBehind) {
  using W = ChannelEndpoint::Writer;
  link.SetHandoff(4);
  ASSERT_TRUE(link.TakeTurn(W::kThread));
  EXPECT_FALSE(link.TakeTurn(W::kTask));
  ASSERT_TRUE(Queue(40, 1));               // the thread holds the turn: it gets it
  EXPECT_TRUE(link.GiveTurn(W::kThread));  // so it looks again and keeps the turn
  EXPECT_EQ(Take(), Bytes(40, 1));
  EXPECT_FALSE(link.GiveTurn(W::kThread));  // nothing left: the turn is free

  ASSERT_TRUE(link.TakeTurn(W::kTask));
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(Queue(40, i));
  EXPECT_FALSE(link.GiveTurn(W::kTask));  // a backlog: handed to the thread
  EXPECT_TRUE(link.WaitHandoff());
  ASSERT_TRUE(link.TakeTurn(W::kThread));
  while (!link.Front().empty()) link.Pop();
  EXPECT_FALSE(link.GiveTurn(W::kThread));

  link.Close();
  EXPECT_FALSE(link.WaitHandoff());
}

}  // namespace
}  // namespace netstack
