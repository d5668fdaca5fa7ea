#include "slots/limit.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(place);
  place->Release();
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
