#include "netstack/stack/link.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(Queue(60, 1));
  const uint64_t first = 0, second = 1;
  ASSERT_TRUE(Queue(2000, 2));
  ASSERT_EQ(link.Waiting(first).size(), 60u);
  link.Waiting(second)[0] = 9;
  EXPECT_TRUE(link.Waiting(2).empty());  // not queued yet
  ASSERT_FALSE(link.Front().empty());    // the writer takes the first
  EXPECT_TRUE(link.Waiting(first).empty());
  link.Pop();
  EXPECT_TRUE(link.Waiting(first).empty());
  Bytes expected(2000, 2);
  expected[0] = 9;
  EXPECT_EQ(Take(), expected);
  EXPECT_TRUE(link.Waiting(second).empty());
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

}  // namespace
}  // namespace netstack
