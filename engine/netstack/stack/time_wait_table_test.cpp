#include "netstack/stack/time_wait_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace netstack {
namespace {

using std::chrono::seconds;

const tcp::Time kStart{};

FlowId Flow(uint16_t client_port) {
  return {{Address::Parse("203.0.113.7"), 443}, {Address::Parse("10.0.0.2"), client_port}};
}

tcp::TimeWait Waiting(tcp::Time until) { return tcp::TimeWait({}, until, seconds(30)); }

// A burst of connections from one client differs only in the client port: their records share
// probe runs, and erasing one from the middle of a run must leave the others findable.
TEST(TimeWaitTableTest, EveryFlowStaysFindableThroughInsertsAndErasures) {
  TimeWaitTable table;
  constexpr uint16_t kFlows = 1000;
  for (uint16_t i = 0; i < kFlows; ++i) table.Insert(Flow(40000 + i), Waiting(kStart + seconds(i)));
  ASSERT_EQ(table.Size(), kFlows);
  for (uint16_t i = 0; i < kFlows; i += 3) table.Erase(Flow(40000 + i));
  table.Erase(Flow(39999));  // none: nothing changes
  size_t left = 0;
  for (uint16_t i = 0; i < kFlows; ++i) {
    const tcp::TimeWait* found = table.Find(Flow(40000 + i));
    if (i % 3 == 0) {
      EXPECT_EQ(found, nullptr) << i;
      continue;
    }
    ++left;
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->until(), kStart + seconds(i));
  }
  EXPECT_EQ(table.Size(), left);
}

TEST(TimeWaitTableTest, InsertReplacesTheFlowsRecord) {
  TimeWaitTable table;
  table.Insert(Flow(1), Waiting(kStart + seconds(1)));
  table.Insert(Flow(1), Waiting(kStart + seconds(9)));
  EXPECT_EQ(table.Size(), 1u);
  ASSERT_NE(table.Find(Flow(1)), nullptr);
  EXPECT_EQ(table.Find(Flow(1))->until(), kStart + seconds(9));
}

TEST(TimeWaitTableTest, ExpireDropsTheRecordsWhoseWaitIsOver) {
  TimeWaitTable table;
  EXPECT_EQ(table.Expire(kStart), std::nullopt);
  for (uint16_t i = 0; i < 100; ++i) table.Insert(Flow(i), Waiting(kStart + seconds(i)));

  // Nothing is over yet: everything stays.
  EXPECT_EQ(table.Expire(kStart - seconds(1)), kStart);
  EXPECT_EQ(table.Size(), 100u);

  // A wait that ends at `now` is over.
  EXPECT_EQ(table.Expire(kStart + seconds(59)), kStart + seconds(60));
  EXPECT_EQ(table.Size(), 40u);
  EXPECT_EQ(table.Find(Flow(59)), nullptr);
  ASSERT_NE(table.Find(Flow(60)), nullptr);
  ASSERT_NE(table.Find(Flow(99)), nullptr);
  EXPECT_EQ(table.Find(Flow(99))->until(), kStart + seconds(99));

  EXPECT_EQ(table.Expire(kStart + seconds(99)), std::nullopt);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(Flow(99)), nullptr);
  table.Insert(Flow(7), Waiting(kStart));  // usable again once empty
  EXPECT_NE(table.Find(Flow(7)), nullptr);
}

}  // namespace
}  // namespace netstack
