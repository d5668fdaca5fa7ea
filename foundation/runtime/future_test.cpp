/*
 * Checks how a promise hands its result to a task awaiting the future: by value, by being dropped,
 * through a cancel, and after the receiver is gone. A hand-driven executor makes the order exact,
 * because tasks advance when runUntilIdle() is called. Tests usually run it once to bring the task
 * to its await, act on the promise or handle, then run it again to see the outcome.
 */
#include "runtime/future.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "runtime/manual_executor.h"

namespace trelk::runtime {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  // The outer optional stays empty while the task still waits, which keeps "no result yet" apart
  // from a FutureError.
  std::optional<std::expected<std::string, FutureError>> result;
  std::thread::id thread;
};

Task<void> awaitFuture(Future<std::string> future, Outcome& outcome) {
  auto result = co_await future;
  outcome.thread = std::this_thread::get_id();
  outcome.result = std::move(result);
}

TEST(FutureTest, ValueFromAnotherThreadArrivesOnTheExecutorThread) {
  ManualExecutor executor;
  auto [promise, future] = makePromise<std::string>(executor);
  Outcome outcome;
  spawn(executor, awaitFuture(std::move(future), outcome));
  executor.runUntilIdle();
  // The task has reached its await and found nothing, so the later value has to wake it.
  EXPECT_FALSE(outcome.result);

  std::thread worker([p = std::move(promise)]() mutable { p.resolve("done"); });
  worker.join();
  EXPECT_FALSE(outcome.result);  // nothing runs until the executor does
  executor.runUntilIdle();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, "done");
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
}

TEST(FutureTest, ValueResolvedBeforeTheAwaitIsTakenAtOnce) {
  ManualExecutor executor;
  auto [promise, future] = makePromise<std::string>(executor);
  // No task waits yet, so the wake-up this posts finds no waiter; the await then sees a settled
  // state and does not suspend.
  promise.resolve("early");
  promise.resolve("second");  // the first value wins
  Outcome outcome;
  spawn(executor, awaitFuture(std::move(future), outcome));
  executor.runUntilIdle();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, "early");
}

TEST(FutureTest, DroppedPromiseBreaksTheFuture) {
  ManualExecutor executor;
  auto [promise, future] = makePromise<std::string>(executor);
  Outcome outcome;
  spawn(executor, awaitFuture(std::move(future), outcome));
  // Brings the task to its await first. The promise is then moved into a block-local that breaks
  // the future as it goes; the moved-from one holds no state and does nothing.
  executor.runUntilIdle();
  { auto gone = std::move(promise); }
  executor.runUntilIdle();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, std::unexpected(FutureError::broken));
}

TEST(FutureTest, CancelEndsTheAwaitAtOnceAndALateValueIsHarmless) {
  ManualExecutor executor;
  auto [promise, future] = makePromise<std::string>(executor);
  Outcome outcome;
  TaskHandle handle = spawn(executor, awaitFuture(std::move(future), outcome));
  executor.runUntilIdle();
  handle.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, std::unexpected(FutureError::cancelled));
  EXPECT_TRUE(handle.done());
  // The cancel already took the waiter, so this value has no one to resume.
  promise.resolve("late");
  executor.runUntilIdle();
  EXPECT_EQ(*outcome.result, std::unexpected(FutureError::cancelled));
}

Task<void> awaitSettled(Future<std::string> future, Outcome& outcome) {
  auto result = co_await std::move(future).untilSettled();
  outcome.result = std::move(result);
}

TEST(FutureTest, UntilSettledWaitsForTheValueThroughACancel) {
  // Cancelled while waiting, and cancelled before the await begins.
  for (const bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst ? "cancelled before the await" : "cancelled while waiting");
    ManualExecutor executor;
    auto [promise, future] = makePromise<std::string>(executor);
    Outcome outcome;
    TaskHandle handle = spawn(executor, awaitSettled(std::move(future), outcome));
    // In this round the task is already cancelled when it reaches the await, which a shielded
    // await ignores.
    if (cancelFirst) handle.cancel();
    executor.runUntilIdle();
    // Reaches a suspended task in both rounds; its cancel callback returns without waking it.
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(handle.done());
    promise.resolve("value");
    executor.runUntilIdle();
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, "value");
    EXPECT_TRUE(handle.done());
  }
}

TEST(FutureTest, ResolveAfterTheAwaitingTaskAndItsExecutorAreGoneIsSafe) {
  // Declared outside the block so that it outlives the executor and the waiting task.
  std::optional<Promise<std::shared_ptr<int>>> promise;
  Outcome outcome;
  {
    ManualExecutor executor;
    auto [p, future] = makePromise<std::shared_ptr<int>>(executor);
    promise.emplace(std::move(p));
    // Captures nothing: the future and the flag reference are parameters, so the coroutine frame
    // keeps them after the lambda object is gone.
    auto waiting = [](Future<std::shared_ptr<int>> f, bool& ended) -> Task<void> {
      co_await f;
      ended = true;
    };
    bool ended = false;
    spawn(executor, waiting(std::move(future), ended));
    executor.runUntilIdle();
    EXPECT_FALSE(ended);
  }
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  // The future cleared the executor pointer when it was destroyed, so resolve stores the value and
  // posts nothing.
  std::thread worker([&] { promise->resolve(std::move(value)); });
  worker.join();
  // The promise is the last owner of the shared state, so the stored value goes with it.
  promise.reset();
  EXPECT_TRUE(watch.expired());  // nothing kept the value on behalf of the gone task
}

}  // namespace
}  // namespace trelk::runtime
