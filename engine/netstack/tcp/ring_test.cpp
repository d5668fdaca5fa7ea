/*
 * Exercises RingBuffer and OutOfOrder with small capacities and counting byte patterns, so that a
 * misplaced or lost byte shows up as a wrong value. The ring tests consume part of the data first
 * to move the head, which forces later writes to wrap. The range tests cover merging, recency
 * order, sequence wraparound and a full table.
 */
#include "netstack/tcp/ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "netstack/tcp/out_of_order.h"

namespace netstack::tcp {
namespace {

std::vector<std::uint8_t> Iota(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Flattens the two views in order, so expectations need not depend on where the ring wraps.
std::vector<std::uint8_t> Join(RingBuffer::Views v) {
  std::vector<std::uint8_t> out(v.first.begin(), v.first.end());
  out.insert(out.end(), v.second.begin(), v.second.end());
  return out;
}

TEST(RingBuffer, WrapsAroundWithoutLosingBytes) {
  RingBuffer r(10);
  EXPECT_EQ(r.Append(Iota(7, 0)), 7u);
  r.Consume(5);
  // Head is 5 and two bytes remain, so eight are free: 100-102 fill positions 7-9 and 103-107 go
  // to positions 0-4.
  EXPECT_EQ(r.Append(Iota(20, 100)), 8u);  // only the free room is taken
  EXPECT_EQ(r.size(), 10u);
  const auto v = r.View(0, 10);
  EXPECT_FALSE(v.second.empty());  // the view wraps
  std::vector<std::uint8_t> want = {5, 6, 100, 101, 102, 103, 104, 105, 106, 107};
  EXPECT_EQ(Join(v), want);
  std::vector<std::uint8_t> out(4);
  // Offset 6 maps to 5 + 6 - 10 = 1, so this read lies entirely in the wrapped part.
  r.CopyOut(6, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{104, 105, 106, 107}));
}

// The free room, filled in place and extended over, joins the contents, wrapping like Append.
TEST(RingBuffer, RoomFilledInPlaceJoinsOnExtend) {
  RingBuffer r(10);
  EXPECT_EQ(r.Append(Iota(7, 0)), 7u);
  r.Consume(5);
  auto [first, second] = r.Room();
  ASSERT_EQ(first.size() + second.size(), 8u);
  EXPECT_EQ(first.size(), 3u);  // to the end of the memory, then from its start
  std::uint8_t next = 100;
  for (auto* piece : {&first, &second})
    for (std::uint8_t& b : *piece) b = next++;
  r.Extend(8);
  EXPECT_EQ(Join(r.View(0, 10)), (std::vector<std::uint8_t>{5, 6, 100, 101, 102, 103, 104, 105, 106, 107}));
  // A full ring offers no room, even though its memory is allocated.
  EXPECT_TRUE(r.Room().first.empty());
}

TEST(RingBuffer, RewindStartsAnEmptyRingAtTheBeginningOfItsMemory) {
  RingBuffer r(10);
  r.Append(Iota(6, 0));
  const std::uint8_t* start = r.View(0, 1).first.data();
  r.Consume(4);
  r.Rewind();  // not empty: nothing moves
  EXPECT_EQ(r.View(0, 1).first.data(), start + 4);
  EXPECT_EQ(Join(r.View(0, 2)), (std::vector<std::uint8_t>{4, 5}));
  r.Consume(2);
  r.Rewind();
  // Without the rewind the head would stay at 6 and these ten bytes would split after four.
  r.Append(Iota(10, 20));  // the whole capacity again, in one piece
  const auto v = r.View(0, 10);
  EXPECT_EQ(v.first.data(), start);
  EXPECT_TRUE(v.second.empty());
  EXPECT_EQ(Join(v), Iota(10, 20));
}

TEST(RingBuffer, DataWrittenAheadJoinsOnExtend) {
  RingBuffer r(8);
  r.Append(Iota(3, 0));
  r.Consume(3);               // the head moves past the end soon
  // Head is 3, so offsets 2-5 land at positions 5, 6, 7 and 0: the early write itself wraps.
  r.WriteAt(2, Iota(4, 50));  // out of order: offsets 2..5
  r.WriteAt(0, Iota(2, 40));  // the gap
  // Six covers both writes; extending before the gap was filled would have exposed unwritten bytes
  // as contents.
  r.Extend(6);
  EXPECT_EQ(Join(r.View(0, 6)), (std::vector<std::uint8_t>{40, 41, 50, 51, 52, 53}));
}

TEST(RingBuffer, ResizeKeepsContentsAndAheadData) {
  RingBuffer r(8);
  r.Append(Iota(6, 0));
  r.Consume(4);
  r.Append(Iota(4, 10));  // wraps
  // Head is 4 and six bytes are held, so offset 6 maps to position 2, just past the wrapped
  // contents.
  r.WriteAt(6, Iota(1, 99));
  // Seven keeps the six content bytes plus the one written ahead.
  r.Resize(32, 7);
  EXPECT_EQ(r.capacity(), 32u);
  r.Extend(1);
  EXPECT_EQ(Join(r.View(0, 7)), (std::vector<std::uint8_t>{4, 5, 10, 11, 12, 13, 99}));
  r.Release();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.Append(Iota(3, 0)), 3u);  // memory comes back on use
}

TEST(RingBuffer, ResizingAnEmptyRingKeepingNothingStartsItAfresh) {
  // One capacity shrinks the ring and the other grows it; with nothing to keep, both take the path
  // that drops the old block.
  for (const std::size_t capacity : {std::size_t{4}, std::size_t{32}}) {
    RingBuffer r(8);
    r.Append(Iota(8, 0));
    r.Consume(8);
    r.Resize(capacity, 0);
    EXPECT_EQ(r.capacity(), capacity);
    EXPECT_EQ(r.Append(Iota(40, 60)), capacity);
    EXPECT_EQ(Join(r.View(0, capacity)), Iota(capacity, 60));
  }
}

TEST(OutOfOrder, MergesAndReportsMostRecentFirst) {
  OutOfOrder q;
  EXPECT_TRUE(q.Add(100, 200));
  EXPECT_TRUE(q.Add(300, 400));
  EXPECT_TRUE(q.Add(500, 600));
  // The range's stamp becomes 4, ahead of 3 for 500-600 and 2 for 300-400, which gives the order
  // expected below.
  EXPECT_TRUE(q.Add(200, 250));  // touches the first range
  std::array<SackBlock, 4> b{};
  ASSERT_EQ(q.Blocks(b), 3u);
  EXPECT_EQ(b[0], (SackBlock{100, 250}));
  EXPECT_EQ(b[1], (SackBlock{500, 600}));
  EXPECT_EQ(b[2], (SackBlock{300, 400}));
  EXPECT_TRUE(q.Add(240, 520));  // bridges everything
  ASSERT_EQ(q.Blocks(b), 1u);
  EXPECT_EQ(b[0], (SackBlock{100, 600}));
  // The first range starts at 100, so byte 99 is still missing and nothing is removed.
  EXPECT_FALSE(q.TakeFrom(99).has_value());
  EXPECT_EQ(q.TakeFrom(100), 600u);
  EXPECT_TRUE(q.empty());
}

TEST(OutOfOrder, WorksAcrossSequenceWrap) {
  OutOfOrder q;
  // This range spans zero. A plain unsigned comparison would see its start above its end and take
  // it for empty.
  EXPECT_TRUE(q.Add(0xfffffff0u, 0x10));
  EXPECT_TRUE(q.Add(0x20, 0x30));
  // Touches one neighbour at each end, so all three collapse into one range.
  EXPECT_TRUE(q.Add(0x10, 0x20));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.TakeFrom(0xfffffff0u), 0x30u);
}

TEST(OutOfOrder, RefusesANewRangeWhenFull) {
  OutOfOrder q;
  // Gaps of five keep the ranges from touching, so each takes its own slot.
  for (std::uint32_t i = 0; i < OutOfOrder::kMaxRanges; ++i) EXPECT_TRUE(q.Add(i * 10, i * 10 + 5));
  EXPECT_FALSE(q.Add(1000, 1005));
  // Starts exactly where 0-5 ends and stops short of 10, so the first range widens to 0-7 without
  // needing a slot.
  EXPECT_TRUE(q.Add(5, 7));  // extending an existing one still works
  EXPECT_EQ(q.size(), OutOfOrder::kMaxRanges);
}

}  // namespace
}  // namespace netstack::tcp
