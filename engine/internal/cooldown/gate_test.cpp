/*
 * Tests the gate on a fake clock that moves only through Advance, so the end of the shut time is
 * hit exactly; the last test uses the real clock and four threads.
 */
#include "cooldown/gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace trelk::cooldown {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> fakeNow{1'000'000'000};
std::int64_t FakeNow() { return fakeNow.load(); }
void Advance(std::chrono::nanoseconds d) { fakeNow += d.count(); }

TEST(Gate, ShutForItsTimeToLive) {
  Gate gate(60s, &FakeNow);
  EXPECT_EQ(gate.TTL(), 60s);
  EXPECT_FALSE(gate.IsShut());
  gate.Shut();
  EXPECT_TRUE(gate.IsShut());
  Advance(59s);
  EXPECT_TRUE(gate.IsShut());
  // At exactly 60s the gate is open again: the end itself no longer counts as shut.
  Advance(1s);
  EXPECT_FALSE(gate.IsShut());
}

TEST(Gate, ShuttingAgainRestartsTheTime) {
  Gate gate(60s, &FakeNow);
  gate.Shut();
  Advance(50s);
  gate.Shut();
  // Now 100s after the first Shut but only 50s after the second, which is the one that counts.
  Advance(50s);
  EXPECT_TRUE(gate.IsShut());
  Advance(10s);
  EXPECT_FALSE(gate.IsShut());
}

TEST(Gate, ConcurrentShutAndRead) {
  Gate gate(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        gate.Shut();
        EXPECT_TRUE(gate.IsShut());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(gate.IsShut());
}

}  // namespace
}  // namespace trelk::cooldown
