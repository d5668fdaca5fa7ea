/*
 * Checks virtual time and tasks together: the order of posts and timers, sleeps, cancellation,
 * awaited children and tear-down. Small coroutines write to logs, counters or flags that the tests
 * inspect, while the tests move time by hand, so an hour's sleep costs no real waiting. Spawning
 * or cancelling a task only posts the step it causes, so the effect shows after runUntilIdle or
 * advanceBy.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/manual_executor.h"

namespace trelk::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutorTest, RunsPostsInOrderIncludingPostsMadeWhileRunning) {
  ManualExecutor executor;
  std::vector<std::string> order;
  executor.post([&] {
    order.push_back("a");
    // Posted while "a" runs, when "b" is already queued, so it comes last but still within the
    // same run.
    executor.post([&] { order.push_back("c"); });
  });
  executor.post([&] { order.push_back("b"); });
  EXPECT_TRUE(order.empty());
  executor.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ManualExecutorTest, TimersFireAtTheirDeadlinesInVirtualTime) {
  ManualExecutor executor;
  const TimePoint start = executor.now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    // `name` is captured by copy because the parameter is gone once record returns. The time is
    // read when the timer fires, not when it is set.
    return [&, name] { fired.emplace_back(name, executor.now() - start); };
  };
  // The latest deadline is scheduled first, so the order of firing must come from the deadlines;
  // the two timers at 10 s keep the order in which they were scheduled.
  executor.postAfter(30s, record("late"));
  executor.postAfter(10s, record("first"));
  executor.postAfter(10s, record("second"));
  executor.postAfter(0s, record("now"));

  executor.runUntilIdle();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].first, "now");

  executor.advanceBy(9s);
  EXPECT_EQ(fired.size(), 1u);
  executor.advanceBy(1s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[1], (std::pair<std::string, Duration>{"first", 10s}));
  EXPECT_EQ(fired[2], (std::pair<std::string, Duration>{"second", 10s}));

  // Time goes from 10 s to 1 h 10 s but stops at 30 s on the way, and that is the time "late"
  // records.
  executor.advanceBy(1h);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[3], (std::pair<std::string, Duration>{"late", 30s}));
  EXPECT_EQ(executor.now() - start, 1h + 10s);
}

TEST(ManualExecutorTest, CancelledTimerNeverRuns) {
  ManualExecutor executor;
  int runs = 0;
  Timer timer = executor.postAfter(5s, [&] { ++runs; });
  // This fires at 2 s, within the same advance that would reach 5 s, so the advance must look up
  // the next deadline again after each stop. Dropping the returned Timer does not cancel it.
  executor.postAfter(2s, [&] { timer.cancel(); });
  executor.advanceBy(10s);
  EXPECT_EQ(runs, 0);
}

TEST(ManualExecutorTest, WallClockMovesWithVirtualTimeAndCanBeSetAlone) {
  ManualExecutor executor;
  const WallTime start = executor.clock().now();
  executor.advanceBy(90s);
  EXPECT_EQ(executor.clock().now() - start, 90s);

  const TimePoint before = executor.now();
  executor.clock().set(start - 1h);  // the user turns the wall clock back
  EXPECT_EQ(executor.clock().now(), start - 1h);
  EXPECT_EQ(executor.now(), before);
}

// `name` is copied into the coroutine frame and may outlive the caller's string; `log` is a
// reference, so the caller must keep it until the task has ended.
Task<void> appendAfterSleep(std::vector<std::string>& log, std::string name, Duration delay) {
  log.push_back(name + " start");
  const bool slept = co_await sleepFor(delay);
  log.push_back(name + (slept ? " woke" : " cancelled"));
}

TEST(TaskTest, SpawnedTaskStartsOnlyWhenTheExecutorRuns) {
  ManualExecutor executor;
  std::vector<std::string> log;
  TaskHandle handle = spawn(executor, appendAfterSleep(log, "t", 1s));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(handle.done());
  executor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"t start"}));
  executor.advanceBy(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"t start", "t woke"}));
  EXPECT_TRUE(handle.done());
}

Task<void> sleepAndNoteTime(ManualExecutor& executor, Duration delay, Duration& wokeAt) {
  const TimePoint start = executor.now();
  co_await sleepFor(delay);
  wokeAt = executor.now() - start;
}

TEST(TaskTest, SleepEndsExactlyAtItsDeadline) {
  ManualExecutor executor;
  Duration wokeAt = -1s;
  spawn(executor, sleepAndNoteTime(executor, 30s, wokeAt));
  executor.runUntilIdle();
  executor.advanceBy(29s + 999ms);
  EXPECT_EQ(wokeAt, -1s);
  // Time goes from 29.999 s to 31.999 s, yet the task resumes at the 30 s stop and so notes 30 s.
  executor.advanceBy(2s);
  EXPECT_EQ(wokeAt, 30s);
}

TEST(TaskTest, CancelEndsASleepAtOnceWithoutTimePassing) {
  ManualExecutor executor;
  std::vector<std::string> log;
  TaskHandle handle = spawn(executor, appendAfterSleep(log, "t", 1h));
  executor.runUntilIdle();
  const TimePoint before = executor.now();
  handle.cancel();
  // The cancel stopped the timer and posted the wake-up; the task logs its end only in this run.
  executor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"t start", "t cancelled"}));
  EXPECT_EQ(executor.now(), before);
  EXPECT_TRUE(handle.done());
}

// Cancelling does not stop the body: both sleeps return false at once without setting a timer, and
// the last line still runs.
Task<void> sleepTwiceAfterCancel(std::vector<std::string>& log) {
  for (int i = 0; i < 2; ++i) log.push_back((co_await sleepFor(1s)) ? "woke" : "cancelled");
  log.push_back(co_await cancelled() ? "sees cancel" : "no cancel");
}

TEST(TaskTest, TaskCancelledBeforeItStartsNeverSleeps) {
  ManualExecutor executor;
  std::vector<std::string> log;
  TaskHandle handle = spawn(executor, sleepTwiceAfterCancel(log));
  // The first step is already posted and its suspension has no cancel callback, so this only sets
  // the flag that the sleeps check.
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"cancelled", "cancelled", "sees cancel"}));
}

Task<int> sleepThenAnswer(Duration delay, int answer) {
  const bool slept = co_await sleepFor(delay);
  co_return slept ? answer : -1;
}

// A child runs on its parent's task state, so cancelling the parent ends the child's sleep. The
// child then returns -1 as an ordinary result and the parent carries on.
Task<void> awaitChildren(std::vector<int>& results) {
  results.push_back(co_await sleepThenAnswer(1s, 7));
  results.push_back(co_await sleepThenAnswer(1h, 8));
}

TEST(TaskTest, AwaitedTaskRunsInsideItsParentAndSharesItsCancellation) {
  ManualExecutor executor;
  std::vector<int> results;
  TaskHandle handle = spawn(executor, awaitChildren(results));
  // advanceBy runs posted work before it moves time, so the first child starts at 0 s and answers
  // at 1 s. The second then sleeps until 1 h 1 s.
  executor.advanceBy(1s);
  EXPECT_EQ(results, (std::vector<int>{7}));
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(results, (std::vector<int>{7, -1}));
  EXPECT_TRUE(handle.done());
}

struct Owner {
  int ticks = 0;
};

Task<void> tickWhileOwnerLives(std::weak_ptr<Owner> weakOwner) {
  for (;;) {
    if (co_await cancelled()) co_return;
    // The strong pointer lasts only for this if statement. Held across the sleep below, it would
    // keep the owner alive and the loop would not end.
    if (auto owner = weakOwner.lock()) {
      ++owner->ticks;
    } else {
      co_return;
    }
    co_await sleepFor(1s);
  }
}

TEST(TaskTest, TaskHoldingItsOwnerWeaklyEndsWhenTheOwnerIsGone) {
  ManualExecutor executor;
  auto owner = std::make_shared<Owner>();
  TaskHandle handle = spawn(executor, tickWhileOwnerLives(owner));
  executor.advanceBy(2s);
  // Ticks at 0 s, 1 s and 2 s make three.
  EXPECT_EQ(owner->ticks, 3);
  EXPECT_EQ(owner.use_count(), 1);  // the task does not keep it
  owner.reset();
  // The task sleeps until 3 s and notices the missing owner only when it wakes.
  EXPECT_FALSE(handle.done());
  executor.advanceBy(1s);
  EXPECT_TRUE(handle.done());
}

struct SetOnDestroy {
  bool& flag;
  ~SetOnDestroy() { flag = true; }
};

// The guard lives in the coroutine frame, so the flag is set when the body ends or when the
// suspended frame is destroyed. The test never moves time, which leaves only the second.
Task<void> holdUntilDestroyed(bool& destroyed) {
  SetOnDestroy guard{destroyed};
  co_await sleepFor(24h);
}

TEST(TaskTest, ExecutorDestroysTheTasksStillSuspendedOnIt) {
  bool destroyed = false;
  // Declared outside the block so that it outlives the executor and its task.
  TaskHandle handle;
  {
    ManualExecutor executor;
    handle = spawn(executor, holdUntilDestroyed(destroyed));
    executor.runUntilIdle();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  // The weak pointer no longer finds a task state, and that counts as done.
  EXPECT_TRUE(handle.done());
  handle.cancel();  // a handle outliving its task does nothing
}

}  // namespace
}  // namespace trelk::runtime
