/*
 * Drives the timer wheel through its public calls, from a start tick part way into the spans of
 * every level. ExpireTo runs Expire and turns the callbacks into a sorted list of owner ids to
 * compare. The fixed cases pin firing, moving, cancelling and clearing; a long random run then
 * mirrors its schedules and cancels in a map from id to tick and compares Next, the fired ids and
 * Size at each expiry.
 */
#include "netstack/stack/timer_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace netstack {
namespace {

// The entry keeps a reference to its owner and the wheel's lists point into the entry, so an Owner
// must stay at one address; hence the unique_ptrs wherever owners sit in a vector.
struct Owner {
  explicit Owner(int n) : id(n) {}
  int id;
  TimerWheel<Owner>::Entry entry{*this};
};

using Tick = TimerWheel<Owner>::Tick;

// Not on a span's start, so that the spans of every level are entered part way.
constexpr Tick kStart = (Tick{3} << 24) + (Tick{200} << 16) + (Tick{250} << 8) + 17;

std::vector<int> ExpireTo(TimerWheel<Owner>& wheel, Tick tick) {
  std::vector<int> fired;
  wheel.Expire(tick, [&](Owner& o) { fired.push_back(o.id); });
  // Entries of one tick have no promised order, so the tests compare who fired, not in which
  // order.
  std::sort(fired.begin(), fired.end());
  return fired;
}

// An entry fires at the first Expire that reaches its tick, wherever it sits: this span, the
// levels above (moved down on the way) or beyond them, and across the levels' span boundaries.
TEST(TimerWheelTest, EntriesFireOnTheirTickFromEveryLevel) {
  // kStart sits in slot 17 of its span, so a delay of 238 is the span's last tick (17 + 238 = 255)
  // and 239 the first of the next, held on level 1. 65535 already lies on level 2, and from 1 <<
  // 24 on the entry waits in the far list.
  const Tick kDelays[] = {0,     1,      238,     239,           240,           1000,         65535,
                          65536, 200000, 1 << 24, (1 << 24) + 1, Tick{1} << 30, Tick{1} << 40};
  for (const Tick delay : kDelays) {
    TimerWheel<Owner> wheel(kStart);
    Owner owner(1);
    wheel.Schedule(owner.entry, kStart + delay);
    ASSERT_TRUE(wheel.Next().has_value());
    // Beyond the current span Next gives only a span's start: for a delay of 1000 it is kStart +
    // 751, where the entry moves down to level 0.
    EXPECT_LE(*wheel.Next(), kStart + delay) << delay;
    if (delay > 0) {
      EXPECT_TRUE(ExpireTo(wheel, kStart + delay - 1).empty()) << delay;
    }
    EXPECT_TRUE(owner.entry.Scheduled()) << delay;
    EXPECT_EQ(ExpireTo(wheel, kStart + delay), std::vector<int>{1}) << delay;
    EXPECT_FALSE(owner.entry.Scheduled()) << delay;
    EXPECT_EQ(wheel.Next(), std::nullopt) << delay;
    EXPECT_EQ(wheel.Now(), kStart + delay);
  }
}

TEST(TimerWheelTest, PastTicksFireAtTheNextExpire) {
  TimerWheel<Owner> wheel(kStart);
  Owner owner(7);
  wheel.Schedule(owner.entry, kStart - 100);
  EXPECT_EQ(owner.entry.At(), kStart);
  EXPECT_EQ(wheel.Next(), kStart);
  EXPECT_EQ(ExpireTo(wheel, kStart), std::vector<int>{7});
}

TEST(TimerWheelTest, MovedCancelledAndDestroyedEntriesDoNotFireWhereTheyWere) {
  TimerWheel<Owner> wheel(kStart);
  Owner earlier(1), later(2), cancelled(3);
  auto destroyed = std::make_unique<Owner>(4);
  wheel.Schedule(earlier.entry, kStart + 100000);
  wheel.Schedule(later.entry, kStart + 10);
  wheel.Schedule(cancelled.entry, kStart + 5);
  wheel.Schedule(destroyed->entry, kStart + 5);
  EXPECT_EQ(wheel.Size(), 4u);
  wheel.Schedule(earlier.entry, kStart + 3);
  wheel.Schedule(later.entry, kStart + 70000);
  cancelled.entry.Cancel();
  destroyed.reset();
  EXPECT_EQ(wheel.Size(), 2u);
  EXPECT_EQ(wheel.Next(), kStart + 3);
  // kStart + 70000 falls in slot 129 of its span, so this Expire brings the entry down to level 0
  // and stops one slot short of it.
  EXPECT_EQ(ExpireTo(wheel, kStart + 69999), std::vector<int>{1});
  EXPECT_EQ(ExpireTo(wheel, kStart + 70000), std::vector<int>{2});
  EXPECT_EQ(wheel.Size(), 0u);
}

TEST(TimerWheelTest, ClearCancelsEverything) {
  TimerWheel<Owner> wheel(kStart);
  std::vector<std::unique_ptr<Owner>> owners;
  for (int i = 0; i < 10; ++i) {
    owners.push_back(std::make_unique<Owner>(i));
    // Delays from 1 to 1 << 36 put entries in all three levels and in the far list.
    wheel.Schedule(owners.back()->entry, kStart + (Tick{1} << (4 * i)));
  }
  wheel.Clear();
  EXPECT_EQ(wheel.Size(), 0u);
  EXPECT_EQ(wheel.Next(), std::nullopt);
  for (const auto& o : owners) EXPECT_FALSE(o->entry.Scheduled());
  EXPECT_TRUE(ExpireTo(wheel, kStart + (Tick{1} << 40)).empty());
}

// Against a plain map of what is due when: random schedules, moves, cancels and expiries of
// random reach, near and far. Next must never pass the earliest entry, and must name it when it
// is due within the current span.
TEST(TimerWheelTest, AgreesWithASortedModel) {
  std::mt19937_64 random(12345);
  TimerWheel<Owner> wheel(kStart);
  std::vector<std::unique_ptr<Owner>> owners;
  for (int i = 0; i < 200; ++i) owners.push_back(std::make_unique<Owner>(i));
  std::map<int, Tick> model;
  Tick now = kStart;
  // Draws the size in bits first, 0 to 29, so that near ticks come up as often as far ones; a
  // plain draw below 1 << 29 would hardly ever land in the current span.
  auto reach = [&] {
    const int bits = static_cast<int>(random() % 30);
    return random() % (Tick{1} << bits);
  };
  for (int step = 0; step < 20000; ++step) {
    const int id = static_cast<int>(random() % owners.size());
    switch (random() % 4) {
      case 0:
      case 1: {
        const Tick at = now + reach();
        wheel.Schedule(owners[id]->entry, at);
        model[id] = at;
        break;
      }
      case 2:
        owners[id]->entry.Cancel();
        model.erase(id);
        break;
      case 3: {
        if (!model.empty()) {
          Tick earliest = model.begin()->second;
          for (const auto& [i, at] : model) earliest = std::min(earliest, at);
          const std::optional<Tick> next = wheel.Next();
          ASSERT_TRUE(next.has_value()) << step;
          ASSERT_LE(*next, earliest) << step;
          if ((earliest >> 8) == (now >> 8)) {
            ASSERT_EQ(*next, earliest) << step;
          }
        } else {
          ASSERT_EQ(wheel.Next(), std::nullopt) << step;
        }
        now += random() % 2 == 0 ? random() % 300 : reach();
        std::vector<int> due;
        // The map runs in id order, so `due` comes out sorted as ExpireTo's result is.
        for (auto it = model.begin(); it != model.end();) {
          if (it->second <= now) {
            due.push_back(it->first);
            it = model.erase(it);
          } else {
            ++it;
          }
        }
        ASSERT_EQ(ExpireTo(wheel, now), due) << step;
        ASSERT_EQ(wheel.Size(), model.size()) << step;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace netstack
