#include "membudget/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace trelk::membudget {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

TEST(BudgetLimitTest, FollowsTheSoftLimitLessWhatTheProcessHolds) {
  struct Case {
    std::int64_t soft_limit, resident, physical, want;
  };
  const std::vector<Case> cases = {
      {32 * kMiB, 8 * kMiB, 1024 * kMiB, 24 * kMiB},  // the default on a typical start
      {32 * kMiB, 30 * kMiB, 1024 * kMiB, kFloor},    // little left: the floor
      {32 * kMiB, 40 * kMiB, 1024 * kMiB, kFloor},    // already past the limit
      {32 * kMiB, 0, 0, 32 * kMiB},                   // nothing known of the process or machine
      {0, 8 * kMiB, 1024 * kMiB, 0},                  // no soft limit: no bound
      {-1, 8 * kMiB, 1024 * kMiB, 0},
      {1024 * kMiB, 8 * kMiB, 1024 * kMiB, 0},  // the whole machine: never reached, no bound
      {2048 * kMiB, 8 * kMiB, 1024 * kMiB, 0},
      {1023 * kMiB, 8 * kMiB, 1024 * kMiB, 1015 * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Budget::LimitFor(c.soft_limit, c.resident, c.physical), c.want)
        << c.soft_limit << " " << c.resident << " " << c.physical;
  }
}

TEST(BudgetLimitTest, ReadsTheProcessAndTheMachine) {
  const std::int64_t resident = ResidentBytes();
  const std::int64_t physical = PhysicalBytes();
  EXPECT_GT(resident, 0);
  EXPECT_GT(physical, resident);
  EXPECT_EQ(Budget::LimitForProcess(physical), 0);
  const std::int64_t limit = Budget::LimitForProcess(resident + 100 * kMiB);
  EXPECT_GE(limit, kFloor);
  EXPECT_LE(limit, 100 * kMiB + kFloor);
}

// Every flow open sets its uncharged share aside, down to the floor, and gives it back when it
// ends; a large connection limit with few flows open costs the buffers nothing.
TEST(BudgetLimitTest, EachFlowOpenSetsItsShareAside) {
  const slots::Limit flows(4096);
  Budget budget(24 * kMiB, flows);
  EXPECT_EQ(budget.Limit(), 24 * kMiB);
  std::vector<slots::Place> open;
  for (int i = 0; i < 200; ++i) open.push_back(*flows.TryTake());
  EXPECT_EQ(budget.Limit(), 24 * kMiB - 200 * kUnchargedPerFlow);
  // Past the share: a take that fitted with no flow open no longer does.
  EXPECT_FALSE(budget.TryTake(24 * kMiB - 100 * kUnchargedPerFlow));
  EXPECT_EQ(budget.TakeUpTo(24 * kMiB), static_cast<std::size_t>(24 * kMiB - 200 * kUnchargedPerFlow));
  EXPECT_TRUE(budget.Tight());
  budget.Give(static_cast<std::size_t>(budget.Used()));
  for (int i = 0; i < 3000; ++i) open.push_back(*flows.TryTake());
  EXPECT_EQ(budget.Limit(), kFloor);
  EXPECT_TRUE(budget.HasRoom(kFloor));
  EXPECT_FALSE(budget.HasRoom(kFloor + 1));
  open.clear();
  budget.Settle();
  EXPECT_EQ(budget.Limit(), 24 * kMiB);
  EXPECT_EQ(budget.Share(), static_cast<std::size_t>(24 * kMiB));  // no flow open: the whole bound
  for (int i = 0; i < 100; ++i) open.push_back(*flows.TryTake());
  // Flows open with nothing to move take no share: it is split over those whose rings hold
  // memory and the one asking.
  const std::int64_t with_100 = 24 * kMiB - 100 * kUnchargedPerFlow;
  EXPECT_EQ(budget.Share(), static_cast<std::size_t>(with_100));
  // A flow opening sizes its first ring from the bound split over every flow open.
  EXPECT_EQ(budget.EvenShare(), static_cast<std::size_t>(with_100 / 100));
  for (int i = 0; i < 9; ++i) budget.Join();
  EXPECT_EQ(budget.Share(), static_cast<std::size_t>(with_100 / 10));
  for (int i = 0; i < 8; ++i) budget.Leave();
  EXPECT_EQ(budget.Share(), static_cast<std::size_t>(with_100 / 2));
  budget.Leave();
  EXPECT_EQ(budget.Share(), static_cast<std::size_t>(with_100));
  open.clear();
  budget.Settle();
  // A limit under the floor stays itself; without a bound the flows change nothing.
  Budget small(kMiB, flows);
  open.push_back(*flows.TryTake());
  EXPECT_EQ(small.Limit(), kMiB);
  Budget unbounded(0, flows);
  EXPECT_EQ(unbounded.Limit(), 0);
  EXPECT_EQ(unbounded.Share(), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(unbounded.EvenShare(), std::numeric_limits<std::size_t>::max());
  EXPECT_TRUE(unbounded.TryTake(64 * kMiB));
}

// What ended flows let go is still the allocator's until it gives free memory back: their shares
// stay set aside, and the flows still open keep their own share, until Settle says it went back.
// Flows that open meanwhile are counted at once.
TEST(BudgetLimitTest, EndedFlowsKeepTheirSharesAsideUntilSettled) {
  const slots::Limit flows(4096);
  Budget budget(24 * kMiB, flows);
  std::vector<slots::Place> open;
  for (int i = 0; i < 200; ++i) open.push_back(*flows.TryTake());
  const std::int64_t full = 24 * kMiB - 200 * kUnchargedPerFlow;
  ASSERT_EQ(budget.TakeUpTo(24 * kMiB), static_cast<std::size_t>(full));
  open.erase(open.begin() + 50, open.end());
  EXPECT_EQ(budget.CountedFlows(), 200);
  EXPECT_EQ(budget.Limit(), full);
  EXPECT_EQ(budget.EvenShare(), static_cast<std::size_t>(full / 200));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Settle();
  EXPECT_EQ(budget.CountedFlows(), 50);
  EXPECT_EQ(budget.Limit(), 24 * kMiB - 50 * kUnchargedPerFlow);
  EXPECT_EQ(budget.EvenShare(), static_cast<std::size_t>((24 * kMiB - 50 * kUnchargedPerFlow) / 50));
  EXPECT_TRUE(budget.TryTake(150 * kUnchargedPerFlow));
  for (int i = 0; i < 100; ++i) open.push_back(*flows.TryTake());
  EXPECT_EQ(budget.CountedFlows(), 150);
  EXPECT_EQ(budget.Limit(), 24 * kMiB - 150 * kUnchargedPerFlow);
}

TEST(BudgetTest, TakesOnlyWhatFits) {
  Budget budget(100);
  EXPECT_TRUE(budget.Bounded());
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_EQ(budget.Used(), 60);
  EXPECT_TRUE(budget.HasRoom(40));
  EXPECT_FALSE(budget.HasRoom(41));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(30);
  EXPECT_EQ(budget.Used(), 70);
  EXPECT_TRUE(budget.TryTake(30));
  EXPECT_EQ(budget.Used(), 100);
}

TEST(BudgetTest, TakeUpToTakesWhatIsLeft) {
  struct Case {
    std::int64_t limit, used_before;
    std::size_t ask, want;
  };
  const std::vector<Case> cases = {
      {100, 0, 30, 30}, {100, 80, 30, 20}, {100, 100, 30, 0}, {100, 0, 0, 0}, {0, 5000, 30, 30},
  };
  for (const Case& c : cases) {
    Budget budget(c.limit);
    ASSERT_TRUE(budget.TryTake(static_cast<std::size_t>(c.used_before)));
    EXPECT_EQ(budget.TakeUpTo(c.ask), c.want) << c.limit << " " << c.used_before << " " << c.ask;
    EXPECT_EQ(budget.Used(), c.used_before + static_cast<std::int64_t>(c.want));
  }
}

TEST(BudgetTest, WithoutABoundEveryTakeSucceedsAndIsCounted) {
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-5}}) {
    Budget budget(limit);
    EXPECT_FALSE(budget.Bounded());
    EXPECT_TRUE(budget.TryTake(std::size_t{1} << 40));
    EXPECT_TRUE(budget.HasRoom(std::size_t{1} << 40));
    EXPECT_FALSE(budget.Tight());
    EXPECT_EQ(budget.Used(), std::int64_t{1} << 40);
    budget.Give(std::size_t{1} << 40);
    EXPECT_EQ(budget.Used(), 0);
  }
}

TEST(BudgetTest, TightPastHalfTheLimit) {
  Budget budget(100);
  ASSERT_TRUE(budget.TryTake(50));
  EXPECT_FALSE(budget.Tight());
  ASSERT_TRUE(budget.TryTake(1));
  EXPECT_TRUE(budget.Tight());
  budget.Give(1);
  EXPECT_FALSE(budget.Tight());
}

// Takers on several threads at once never see the budget past its limit, and everything given
// back leaves it at zero.
TEST(BudgetTest, ConcurrentTakersStayWithinTheLimit) {
  constexpr std::int64_t kLimit = 10000;
  Budget budget(kLimit);
  std::atomic<std::int64_t> worst{0};
  std::atomic<std::int64_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::size_t ask = 700 + 100 * static_cast<std::size_t>(t);
        const std::size_t got = (i % 2 == 0) ? (budget.TryTake(ask) ? ask : 0) : budget.TakeUpTo(ask);
        if (got == 0) refused.fetch_add(1);
        std::int64_t seen = budget.Used();
        std::int64_t w = worst.load();
        while (seen > w && !worst.compare_exchange_weak(w, seen)) {
        }
        budget.Give(got);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(worst.load(), kLimit);
  EXPECT_EQ(budget.Used(), 0);
}

}  // namespace
}  // namespace trelk::membudget
