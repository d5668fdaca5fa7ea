/*
 * Checks that LiveTasks follows a task whether it runs to its end or is destroyed while waiting,
 * and for both forms of Spawn. Each test compares with the count at its start, since the counter
 * is shared by the whole process.
 */
#include "flow/task.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>

namespace trelk::flow {
namespace {

asio::awaitable<int> Answer() { co_return 42; }

TEST(Task, CountedFromItsStartToItsEnd) {
  asio::io_context io;
  const std::int64_t before = LiveTasks();
  int result = 0;
  // The completion handler replaces the default detached token to catch the coroutine's result.
  Spawn(
      io, [] { return Answer(); }, [&](std::exception_ptr, int value) { result = value; });
  EXPECT_EQ(LiveTasks(), before + 1) << "counted before it first runs";
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(LiveTasks(), before);
}

TEST(Task, ATaskDestroyedWithItsContextIsNoLongerCounted) {
  const std::int64_t before = LiveTasks();
  {
    asio::io_context io;
    auto waits = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
    Spawn(io, [waits]() -> asio::awaitable<void> { co_await waits->async_wait(asio::use_awaitable); });
    io.run_one();  // the task now waits on the timer
    EXPECT_EQ(LiveTasks(), before + 1);
  }
  // The context was destroyed with the timer still pending, which destroyed the suspended
  // coroutine and the count it held.
  EXPECT_EQ(LiveTasks(), before);
}

TEST(Task, AMadeCoroutineRunsAsATask) {
  asio::io_context io;
  const std::int64_t before = LiveTasks();
  bool ran = false;
  // The coroutine keeps only a reference to the flag, so ran must outlive io.run().
  auto body = [](bool& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  };
  Spawn(io, body(ran));
  EXPECT_EQ(LiveTasks(), before + 1);
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(LiveTasks(), before);
}

}  // namespace
}  // namespace trelk::flow
