#include "netstack/stack/flow_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace netstack {
namespace {

// Flows of both families from a few clients, so that probe runs mix families and clients.
FlowId Flow(uint32_t n) {
  const bool v6 = n % 5 == 0;
  const Address server = Address::Parse(v6 ? "2001:db8::7" : "203.0.113.7");
  const Address client = Address::Parse(v6 ? "fd00::2" : (n % 2 ? "10.0.0.2" : "10.0.0.3"));
  return {{server, static_cast<uint16_t>(443 + n % 3)}, {client, static_cast<uint16_t>(1024 + n / 3)}};
}

// Random inserts, replacements and erasures against an ordered map: every entry stays findable
// through growth, backward shifts and shrinking, and nothing erased is found again.
TEST(FlowTableTest, AgreesWithAReferenceMapThroughRandomChanges) {
  FlowTable<int> table;
  std::map<uint32_t, int> reference;
  std::mt19937 rng(11);
  for (int step = 0; step < 40000; ++step) {
    // Grow for the first half, then mostly shrink, so the table rehashes both ways.
    const uint32_t n = rng() % 3000;
    const bool erase = rng() % 100 < (step < 20000 ? 30 : 80);
    if (erase) {
      table.Erase(Flow(n));
      reference.erase(n);
    } else {
      EXPECT_EQ(table.Insert(Flow(n), step), !reference.contains(n)) << step;
      reference[n] = step;
    }
    if (step % 997 == 0 || step == 39999) {
      ASSERT_EQ(table.Size(), reference.size()) << step;
      for (uint32_t m = 0; m < 3000; ++m) {
        const int* found = table.Find(Flow(m));
        const auto it = reference.find(m);
        ASSERT_EQ(found != nullptr, it != reference.end()) << "step " << step << " flow " << m;
        ASSERT_EQ(table.Contains(Flow(m)), it != reference.end()) << "step " << step << " flow " << m;
        if (found != nullptr) {
          ASSERT_EQ(*found, it->second) << "step " << step << " flow " << m;
        }
      }
    }
  }
  size_t visited = 0;
  table.ForEach([&](const FlowId& id, int value) {
    ++visited;
    EXPECT_NE(table.Find(id), nullptr);
    EXPECT_EQ(*table.Find(id), value) << id.remote.ToString();
  });
  EXPECT_EQ(visited, reference.size());
}

TEST(FlowTableTest, ErasingReleasesTheValue) {
  FlowTable<std::shared_ptr<int>> table;
  auto kept = std::make_shared<int>(1);
  auto replaced = std::make_shared<int>(2);
  for (uint32_t n = 0; n < 100; ++n) table.Insert(Flow(n), kept);
  table.Insert(Flow(100), replaced);
  EXPECT_EQ(kept.use_count(), 101);
  table.Insert(Flow(100), kept);  // the old value goes at once
  EXPECT_EQ(replaced.use_count(), 1);
  for (uint32_t n = 0; n < 50; ++n) table.Erase(Flow(n));
  EXPECT_EQ(kept.use_count(), 52);
  table.EraseIf([](const FlowId& id, const std::shared_ptr<int>&) { return id.remote.port % 2 == 0; });
  EXPECT_EQ(kept.use_count(), 1 + static_cast<long>(table.Size()));
  for (uint32_t n = 50; n <= 100; ++n)
    EXPECT_EQ(table.Find(Flow(n)) != nullptr, Flow(n).remote.port % 2 != 0);
  table.Clear();
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_TRUE(table.Empty());
  table.Insert(Flow(7), kept);  // usable again once cleared
  EXPECT_NE(table.Find(Flow(7)), nullptr);
  EXPECT_EQ(table.Find(Flow(8)), nullptr);
}

}  // namespace
}  // namespace netstack
