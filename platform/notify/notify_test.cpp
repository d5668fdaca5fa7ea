/*
 * Drives a notification centre with a manually run queue, so a test decides exactly when queued
 * handlers run. Each test has its own centre, which keeps tokens and registrations apart from the
 * shared one.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/manual_executor.h"

namespace trelk::notify {
namespace {

TEST(NotifyCenterTest, DeliversEachPostToEveryRegistrationOfTheNameOnItsQueue) {
  runtime::ManualExecutor queue;
  NotifyCenter center;
  int first = -1;
  int second = -1;
  std::vector<int> delivered;
  ASSERT_EQ(
      center.registerDispatch("group.a.tunnel-log", &first, queue, [&](int t) { delivered.push_back(t); }),
      NOTIFY_STATUS_OK);
  ASSERT_EQ(
      center.registerDispatch("group.a.tunnel-log", &second, queue, [&](int t) { delivered.push_back(t); }),
      NOTIFY_STATUS_OK);
  EXPECT_GE(first, 0);
  EXPECT_NE(first, second);

  center.post("group.a.tunnel-log");
  center.post("group.b.tunnel-log");
  // Posting only queues the handlers; nothing runs until the queue is run.
  EXPECT_TRUE(delivered.empty());
  queue.runUntilIdle();
  // Tokens count up from 0 and matches are visited in token order, so this is {0, 1}. The post to
  // group.b adds nothing.
  EXPECT_EQ(delivered, (std::vector<int>{first, second}));
}

TEST(NotifyCenterTest, CancelStopsDeliveryAlsoOfAPostOnItsWay) {
  runtime::ManualExecutor queue;
  NotifyCenter center;
  int token = -1;
  int calls = 0;
  center.registerDispatch("n", &token, queue, [&](int) { ++calls; });
  center.post("n");
  // The task is already queued here, so only the check made when it runs can hold the handler
  // back.
  EXPECT_EQ(center.cancel(token), NOTIFY_STATUS_OK);
  EXPECT_EQ(center.cancel(token), NOTIFY_STATUS_INVALID_TOKEN);
  queue.runUntilIdle();
  EXPECT_EQ(calls, 0);
}

TEST(NotifyCenterTest, RefusesAnEmptyName) {
  runtime::ManualExecutor queue;
  NotifyCenter center;
  int token = -1;
  EXPECT_EQ(center.registerDispatch("", &token, queue, [](int) {}), NOTIFY_STATUS_INVALID_NAME);
  // A refused registration leaves the caller's variable untouched.
  EXPECT_EQ(token, -1);
  EXPECT_EQ(center.post(""), NOTIFY_STATUS_INVALID_NAME);
}

}  // namespace
}  // namespace trelk::notify
