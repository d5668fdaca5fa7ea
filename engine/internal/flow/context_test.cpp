/*
 * Exercises contexts on one io_context: how an end spreads from parent to child, how deadlines are
 * inherited, and when watches run. Cancelling is synchronous, so several tests never run io_;
 * those that wait for a timer's handler must run or poll it. The last two tests hold a
 * VirtualTime, so a deadline passes exactly when they advance the time, and its handler runs only
 * when io_ next does.
 */
#include "flow/context.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <vector>

#include "flow/io_deadline.h"

namespace trelk::flow {
namespace {

using namespace std::chrono_literals;

class ContextTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  // Declared after io_, whose executor it takes, and so destroyed before it.
  Context root_ = Context::Background(io_.get_executor());
};

TEST_F(ContextTest, CancelEndsChildrenWithTheSameError) {
  const Context child = Context::WithCancel(root_);
  const Context grandchild = Context::WithTimeout(child, 1h);
  const Context sibling = Context::WithCancel(root_);
  EXPECT_FALSE(grandchild.Done());
  // Reaches grandchild through the watch it left on child, on this same stack; its own deadline is
  // an hour off, so the error passed down stays a cancellation.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCancelled));
  EXPECT_FALSE(root_.Done());
  EXPECT_FALSE(sibling.Done());
  child.Cancel();  // a second cancel changes nothing
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCancelled));
}

TEST_F(ContextTest, ChildOfEndedParentIsEnded) {
  root_.Cancel();
  // The child copies the parent's error when it is made, and WithDeadline then skips SetDeadline,
  // so no timer is started.
  const Context child = Context::WithTimeout(root_, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCancelled));
}

TEST_F(ContextTest, DeadlineEndsTheContext) {
  const Context ctx = Context::WithTimeout(root_, 1ms);
  ASSERT_TRUE(ctx.Deadline());
  std::vector<int> ran;
  Watch watch = ctx.AfterEnd([&] { ran.push_back(1); });
  io_.run();
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(IsTimeout(*ctx.Err()));
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ran, std::vector<int>{1});
  // The registration was erased before the watch ran, so Stop finds nothing to remove.
  EXPECT_FALSE(watch.Stop());
}

TEST_F(ContextTest, PastDeadlineEndsAtOnce) {
  const Context ctx = Context::WithDeadline(root_, Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST_F(ContextTest, TimeoutBeyondTheClockEndsAtItsLastInstant) {
  const Context ctx = Context::WithTimeout(root_, Duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Deadline(), TimePoint::max());
}

TEST_F(ContextTest, ChildDeadlineIsTheEarlierOne) {
  const TimePoint soon = Clock::now() + 3s;
  const Context parent = Context::WithDeadline(root_, soon);
  // The child starts with the parent's 3 s deadline, and SetDeadline ignores the later 10 s one.
  EXPECT_EQ(Context::WithTimeout(parent, 10s).Deadline(), soon);
  const Context earlier = Context::WithTimeout(parent, 1s);
  EXPECT_LT(*earlier.Deadline(), soon);
  EXPECT_EQ(Context::WithCancel(parent).Deadline(), soon);
  EXPECT_FALSE(root_.Deadline());
}

TEST_F(ContextTest, WatchesRunOnceUnlessStopped) {
  const Context ctx = Context::WithCancel(root_);
  int first = 0, second = 0, late = 0;
  Watch a = ctx.AfterEnd([&] { ++first; });
  Watch b = ctx.AfterEnd([&] { ++second; });
  EXPECT_TRUE(b.Stop());
  EXPECT_FALSE(b.Stop());
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(a.Stop());
  Watch c = ctx.AfterEnd([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(c.Stop());
}

TEST_F(ContextTest, WatchMayStopALaterWatch) {
  const Context ctx = Context::WithCancel(root_);
  int later = 0;
  Watch second;
  // Watches run in order of registration, each taken out of the map just before it runs, so second
  // is still registered here and its Stop returns true.
  Watch first = ctx.AfterEnd([&] { EXPECT_TRUE(second.Stop()); });
  second = ctx.AfterEnd([&] { ++later; });
  ctx.Cancel();
  EXPECT_EQ(later, 0);
}

TEST_F(ContextTest, WatchMayDropTheLastHandle) {
  auto ctx = std::make_unique<Context>(Context::WithCancel(root_));
  int ran = 0;
  // Watches refer to the state weakly, so this reset drops its last owner in the middle of Cancel;
  // the shared_ptr held by End keeps the remaining watch alive.
  Watch drop = ctx->AfterEnd([&] { ctx.reset(); });
  Watch after = ctx->AfterEnd([&] { ++ran; });
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
}

TEST_F(ContextTest, DroppedChildLeavesTheParentAlone) {
  { const Context child = Context::WithTimeout(root_, 1h); }
  root_.Cancel();
  EXPECT_TRUE(root_.Done());
  // A wait left behind would make this call block for the full hour.
  io_.run();  // the dropped child's timer is gone
}

TEST_F(ContextTest, ContextCancellationCancelsAnOperation) {
  const Context ctx = Context::WithCancel(root_);
  ContextCancellation cancellation(ctx);
  asio::steady_timer timer(io_, 1h);
  std::error_code result;
  timer.async_wait(
      asio::bind_cancellation_slot(cancellation.slot(), [&](std::error_code ec) { result = ec; }));
  // Posted so that it runs inside run(), after the wait has bound the slot; the aborted wait then
  // lets run() return.
  asio::post(io_, [&] { ctx.Cancel(); });
  io_.run();
  EXPECT_EQ(result, asio::error::operation_aborted);
}

// Under virtual time a deadline passes when the test moves the time to it, and only then; the
// contexts and the I/O deadlines go by the same time.
TEST_F(ContextTest, VirtualTimeDecidesWhichDeadlineComesFirst) {
  VirtualTime time;
  const TimePoint start = Now();
  const Context attempt = Context::WithTimeout(root_, 300ms);
  const Context budget = Context::WithTimeout(root_, 500ms);
  const Context within = Context::WithTimeout(budget, 1h);
  IoDeadline read(io_.get_executor());
  read.Set(*attempt.Deadline());
  bool cut = false;
  read.Begin().assign([&](asio::cancellation_type) { cut = true; });
  // Advance only hands due waits to the executor; poll() runs them, and restart() is needed
  // because an io_context that ran out of work stays stopped.
  const auto moveBy = [&](Duration by) {
    time.Advance(by);
    io_.restart();
    io_.poll();
  };

  moveBy(299ms);
  EXPECT_EQ(Now(), start + 299ms);
  EXPECT_FALSE(attempt.Done());
  EXPECT_FALSE(read.Expired());
  EXPECT_FALSE(cut);
  // 299 ms + 1 ms is exactly the 300 ms deadline, and an instant equal to the deadline counts as
  // passed.
  moveBy(1ms);
  ASSERT_TRUE(attempt.Done());
  EXPECT_TRUE(attempt.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(read.Expired());
  EXPECT_TRUE(cut);
  EXPECT_TRUE(read.End());
  EXPECT_FALSE(budget.Done());
  moveBy(200ms);
  EXPECT_TRUE(budget.Done());
  // This context asked for an hour but kept budget's deadline, 300 ms + 200 ms = 500 ms after
  // start.
  ASSERT_TRUE(within.Done());
  EXPECT_TRUE(within.Err()->Is(ErrorKind::kDeadlineExceeded));
  // A deadline that has come already fires too, on the executor and not inside the call.
  cut = false;
  read.Set(start);
  read.Begin().assign([&](asio::cancellation_type) { cut = true; });
  EXPECT_FALSE(cut);
  io_.restart();
  io_.poll();
  EXPECT_TRUE(cut);
}

// What an I/O deadline at the budget's instant breaks off, while the budget's own timer has not
// had its turn yet, still sees the budget's end as the cause; the watches run with that timer.
TEST_F(ContextTest, APassedDeadlineIsTheEndBeforeTheTimerHasRun) {
  VirtualTime time;
  const Context budget = Context::WithTimeout(root_, 1s);
  const Context attempt = Context::WithCancel(budget);
  int watched = 0;
  Watch watch = budget.AfterEnd([&] { ++watched; });
  time.Advance(1s);
  // io_ has not run, so no End has been called yet; Err compares the deadline inherited from
  // budget with Now().
  ASSERT_TRUE(attempt.Err());
  EXPECT_TRUE(attempt.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(budget.Done());
  EXPECT_EQ(watched, 0);
  attempt.Cancel();  // too late to be a cancellation
  EXPECT_TRUE(attempt.Err()->Is(ErrorKind::kDeadlineExceeded));
  io_.run();
  EXPECT_EQ(watched, 1);
  EXPECT_TRUE(budget.Err()->Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace trelk::flow
