/*
 * Checks the counting limit with exact single-threaded sequences of taking and releasing, and with
 * two contention tests in which eight threads record the highest count they saw. Another test
 * lowers the process's soft descriptor limit, calls DescriptorsForFlows and puts the limit back.
 * Places sit in optionals and vectors, so reset, erase and the end of a scope release them.
 */
#include "slots/limit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace trelk::slots {
namespace {

TEST(Limit, TakesUpToCapacityAndReleasesOnce) {
  const Limit limit(2);
  std::optional<Place> a = limit.TryTake();
  std::optional<Place> b = limit.TryTake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limit.TryTake());
  EXPECT_TRUE(limit.Full());
  a->Release();
  a->Release();  // a second release gives nothing back
  EXPECT_FALSE(limit.Full());
  std::optional<Place> c = limit.TryTake();
  ASSERT_TRUE(c);
  EXPECT_FALSE(limit.TryTake());
  EXPECT_TRUE(limit.Full());
  { const Place moved = std::move(*b); }  // released once, by the moved-to place
  // b still contains the moved-from Place, whose count_ is null, so destroying it subtracts
  // nothing. Only c's place remains taken, 1 of 2.
  b.reset();
  EXPECT_FALSE(limit.Full());
  EXPECT_TRUE(limit.TryTake());  // the temporary place is released again at once
  EXPECT_FALSE(limit.Full());
}

TEST(Limit, CopiesShareOneCount) {
  const Limit limit(1);
  const Limit copy = limit;
  std::optional<Place> place = copy.TryTake();
  ASSERT_TRUE(place);
  EXPECT_TRUE(limit.Full());
  EXPECT_FALSE(limit.TryTake());
}

TEST(Limit, MissingOrEmptyLimitAdmitsNothing) {
  // Limit() has no count at all, while 0 and -3 both make a count with capacity 0, so the refusals
  // come from different checks in TryTake.
  for (const Limit& limit : {Limit(), Limit(0), Limit(-3)}) {
    EXPECT_FALSE(limit.TryTake());
    EXPECT_TRUE(limit.Full());
  }
}

TEST(Limit, PlaceOutlivesTheLimit) {
  std::optional<Place> place;
  {
    const Limit limit(1);
    place = limit.TryTake();
  }
  // The Place shares ownership of the count, so Release still has something to subtract from after
  // the Limit is gone.
  ASSERT_TRUE(place);
  place->Release();
}

// Flows of different weights against places and descriptors: whichever runs out first refuses,
// and a refusal takes nothing of the other.
TEST(Limit, TakesDescriptorsBesideThePlace) {
  struct Step {
    std::int64_t descriptors;  // the flow's, or -1 to release the oldest place held
    bool admitted;
    std::int64_t taken, held;  // afterwards
  };
  const Limit limit(3, 5);
  const Step steps[] = {
      {kDatagramDescriptors, true, 1, 2},
      {kDatagramDescriptors, true, 2, 4},
      {kDatagramDescriptors, false, 2, 4},  // one descriptor left
      {kStreamDescriptors, true, 3, 5},
      {0, false, 3, 5},  // every place taken
      {-1, true, 2, 3},
      {kDatagramDescriptors, true, 3, 5},
      {-1, true, 2, 3},
      {-1, true, 1, 2},  // the stream's one
      {kStreamDescriptors, true, 2, 3},
      {kDatagramDescriptors, true, 3, 5},
      {kStreamDescriptors, false, 3, 5},
  };
  std::vector<Place> held;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.descriptors < 0) {
      // Erasing the first element moves the later ones down by move assignment. That releases the
      // oldest place and leaves the last element empty before it is destroyed, so exactly one
      // place is given back.
      held.erase(held.begin());
    } else {
      // Full is asked before TryTake, because a successful take would change its answer.
      EXPECT_EQ(limit.Full(s.descriptors), !s.admitted) << "step " << i;
      std::optional<Place> place = limit.TryTake(s.descriptors);
      EXPECT_EQ(place.has_value(), s.admitted) << "step " << i;
      if (place) held.push_back(std::move(*place));
    }
    EXPECT_EQ(limit.Taken(), s.taken) << "step " << i;
    EXPECT_EQ(limit.Held(), s.held) << "step " << i;
  }
  held.clear();
  EXPECT_EQ(limit.Taken(), 0);
  EXPECT_EQ(limit.Held(), 0);
  // With nothing held, 0 > 5 - 5 is false, so a flow of 5 fits exactly; 0 > 5 - 6 is true, so a
  // flow of 6 does not.
  EXPECT_FALSE(limit.Full(5));
  EXPECT_TRUE(limit.Full(6));
}

TEST(Limit, WithoutABudgetOnlyPlacesCount) {
  const Limit limit(2);
  std::optional<Place> a = limit.TryTake(1'000'000);
  ASSERT_TRUE(a);
  EXPECT_FALSE(limit.Full(1'000'000));
  EXPECT_TRUE(limit.TryTake(kDatagramDescriptors));
}

TEST(Limit, ShardsSharingTheBudgetNeverHoldMoreThanIt) {
  constexpr std::int64_t kBudget = 7;
  // Eight threads hold at most one place each, so the 100 places cannot run out and every refusal
  // comes from the descriptor budget.
  const Limit limit(100, kBudget);
  std::atomic<std::int64_t> worst = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::int64_t weight = t % 2 == 0 ? kStreamDescriptors : kDatagramDescriptors;
      for (int i = 0; i < 20000; ++i) {
        std::optional<Place> place = limit.TryTake(weight);
        if (!place) continue;
        // Read while this thread still holds its place, so its own weight is included. The loop
        // below raises worst to now; a failed exchange reloads seen, and the loop stops once
        // another thread has stored as much.
        const std::int64_t now = limit.Held();
        std::int64_t seen = worst.load();
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(worst, kBudget);
  EXPECT_EQ(limit.Held(), 0);
  EXPECT_EQ(limit.Taken(), 0);
}

// The process's soft limit less what is open and the reserve; a limit below that leaves nothing.
TEST(DescriptorsForFlows, IsTheLimitLessTheOpenOnesAndTheReserve) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, which an ordinary process may raise again up to the hard
  // limit.
  low.rlim_cur = 400;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::int64_t before = DescriptorsForFlows(100);
  std::vector<int> opened;
  for (int i = 0; i < 10; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::int64_t after = DescriptorsForFlows(100);
  const std::int64_t none = DescriptorsForFlows(1000);
  for (int fd : opened) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(before, 0);
  EXPECT_LT(before, 300);  // stdin, stdout and stderr at least are open
  // The ten files opened between the two calls come off the result one for one.
  EXPECT_EQ(after, before - 10);
  // 400 less the reserve of 1000 is already negative, so the result is clamped to 0.
  EXPECT_EQ(none, 0);
}

TEST(Limit, NeverAdmitsMoreThanItsCapacityUnderContention) {
  constexpr int kCapacity = 3;
  const Limit limit(kCapacity);
  std::atomic<int> inside = 0;
  std::atomic<int> worst = 0;
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::optional<Place> place = limit.TryTake();
        if (!place) continue;
        ++admitted;
        // inside goes up after the take and down before the place is destroyed, so it cannot
        // exceed the places really taken.
        const int now = ++inside;
        int seen = worst.load();
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(worst, kCapacity);
  EXPECT_GT(admitted, 0);
  EXPECT_FALSE(limit.Full());
  std::vector<Place> all;
  for (int i = 0; i < kCapacity; ++i) {
    std::optional<Place> p = limit.TryTake();
    ASSERT_TRUE(p) << "a place was lost";
    all.push_back(std::move(*p));
  }
  EXPECT_TRUE(limit.Full());
}

}  // namespace
}  // namespace trelk::slots
