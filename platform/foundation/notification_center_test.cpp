/*
 * Checks filtering, queued delivery and removal with an executor that runs its tasks only when the
 * test asks, so the state between post and delivery can be inspected.
 */
#include "foundation/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/manual_executor.h"

namespace trelk::foundation {
namespace {

TEST(NotificationCenterTest, DeliversOnTheObserversQueueByNameAndObject) {
  runtime::ManualExecutor queue;
  NotificationCenter center;
  int sender = 0;
  int other = 0;
  std::vector<std::string> seen;
  auto forSender = center.addObserver("changed", &sender, queue, [&](const Notification& n) {
    EXPECT_EQ(n.object, &sender);
    seen.push_back("sender");
  });
  auto forAny =
      center.addObserver("changed", nullptr, queue, [&](const Notification&) { seen.push_back("any"); });

  // The first post matches both observers, the second only the one with a null object, and the
  // third neither because of its name: three deliveries in posting order.
  center.post("changed", &sender);
  center.post("changed", &other);
  center.post("other", &sender);
  EXPECT_TRUE(seen.empty()) << "delivery waits for the queue";
  queue.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"sender", "any", "any"}));
}

TEST(NotificationCenterTest, ARemovedObserverMissesEvenAPostAlreadyOnItsWay) {
  runtime::ManualExecutor queue;
  NotificationCenter center;
  int sender = 0;
  int calls = 0;
  auto observer = center.addObserver("changed", &sender, queue, [&](const Notification&) { ++calls; });
  center.post("changed", &sender);
  // One delivery is queued at this point, and the later post finds no observer, so both paths must
  // leave the count at 0.
  center.removeObserver(observer);
  center.post("changed", &sender);
  queue.runUntilIdle();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace trelk::foundation
