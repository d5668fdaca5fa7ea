/*
 * Runs a reader task over a stream of ints on a manual executor and checks what it receives: which
 * untaken values are kept, when a waiting reader wakes, and how a finished source or a cancel ends
 * its loop. spawn only posts the reader's first step, so values yielded before the first run are
 * buffered.
 */
#include "runtime/stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/manual_executor.h"

namespace trelk::runtime {
namespace {

struct Reader {
  std::vector<int> values;
  bool ended = false;
};

// The stream is a parameter, so it lives in the coroutine frame and marks the reader as gone when
// the frame is destroyed. `reader` is a reference and must outlive the task's steps.
Task<void> readAll(Stream<int> stream, Reader& reader) {
  while (auto value = co_await stream.next()) reader.values.push_back(*value);
  reader.ended = true;
}

struct BufferingCase {
  Buffering buffering;
  std::vector<int> expected;
};

class StreamBufferingTest : public testing::TestWithParam<BufferingCase> {};

TEST_P(StreamBufferingTest, KeepsWhatItsBufferingSaysUntilTheReaderRuns) {
  ManualExecutor executor;
  auto [source, stream] = makeStream<int>(GetParam().buffering);
  for (int v : {1, 2, 3}) source.yield(v);
  Reader reader;
  spawn(executor, readAll(std::move(stream), reader));
  executor.runUntilIdle();
  EXPECT_EQ(reader.values, GetParam().expected);
  EXPECT_FALSE(reader.ended);
  // The reader is waiting by now, so 4 goes straight into its slot. finish then finds no waiter
  // and only sets the flag, which the reader meets on its next call.
  source.yield(4);
  source.finish();
  source.yield(5);  // after finish: dropped
  executor.runUntilIdle();
  auto expected = GetParam().expected;
  expected.push_back(4);
  EXPECT_EQ(reader.values, expected);
  EXPECT_TRUE(reader.ended);
}

INSTANTIATE_TEST_SUITE_P(Policies, StreamBufferingTest,
                         testing::Values(BufferingCase{Buffering::unbounded, {1, 2, 3}},
                                         BufferingCase{Buffering::newest, {3}}));

TEST(StreamTest, WaitingReaderIsWokenByPostedWorkNotInsideYield) {
  ManualExecutor executor;
  auto [source, stream] = makeStream<int>();
  Reader reader;
  spawn(executor, readAll(std::move(stream), reader));
  executor.runUntilIdle();
  source.yield(1);
  // Yielding 1 filled the slot and cleared the waiter, so 2 goes to the buffer and is read after
  // it.
  source.yield(2);
  EXPECT_TRUE(reader.values.empty());
  executor.runUntilIdle();
  EXPECT_EQ(reader.values, (std::vector<int>{1, 2}));
}

TEST(StreamTest, DroppingTheSourceEndsTheReaderAfterWhatIsBuffered) {
  ManualExecutor executor;
  auto [source, stream] = makeStream<int>();
  Reader reader;
  spawn(executor, readAll(std::move(stream), reader));
  source.yield(9);
  { auto gone = std::move(source); }
  // The moved-from source has no state, so its own destructor later does nothing; `gone` has
  // already finished the stream.
  executor.runUntilIdle();
  EXPECT_EQ(reader.values, (std::vector<int>{9}));
  EXPECT_TRUE(reader.ended);
}

TEST(StreamTest, CancelEndsAWaitingReaderAndACancelledReaderTakesNothingMore) {
  ManualExecutor executor;
  auto [source, stream] = makeStream<int>();
  Reader reader;
  TaskHandle handle = spawn(executor, readAll(std::move(stream), reader));
  executor.runUntilIdle();
  handle.cancel();
  // The cancel has already cleared the slot and the waiter, so 1 is only buffered. The reader
  // resumes with an empty result and leaves its loop without looking there.
  source.yield(1);  // comes after the cancel: not delivered
  executor.runUntilIdle();
  EXPECT_TRUE(reader.values.empty());
  EXPECT_TRUE(reader.ended);
  EXPECT_TRUE(handle.done());
}

TEST(StreamTest, ValueHandedOverBeforeACancelIsStillDelivered) {
  ManualExecutor executor;
  auto [source, stream] = makeStream<int>();
  Reader reader;
  TaskHandle handle = spawn(executor, readAll(std::move(stream), reader));
  executor.runUntilIdle();
  source.yield(1);
  // The slot was given up when 1 was handed over, so the cancel callback returns early. The reader
  // resumes with 1, and its next call sees the cancel and gives nothing.
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(reader.values, (std::vector<int>{1}));
  EXPECT_TRUE(reader.ended);
}

}  // namespace
}  // namespace trelk::runtime
