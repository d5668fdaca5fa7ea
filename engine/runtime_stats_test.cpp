#include "runtime_stats.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>

#include "flow/task.h"

namespace trelk {
namespace {

TEST(RuntimeStats, EveryFigureIsThereAndPlausible) {
  const tunnel::StatsGroup stats = runtimeStats();
  std::set<std::string> keys;
  for (const auto& [key, value] : stats) {
    keys.insert(key);
    EXPECT_GE(value, 0) << key;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"core_heap_kb", "core_heap_sys_kb", "core_released_kb",
                                         "core_mem_kb", "core_collections", "core_tasks"}));
  EXPECT_GT(stats.at("core_mem_kb"), 0);
  EXPECT_GE(stats.at("core_tasks"), 1);
  EXPECT_GE(stats.at("core_heap_sys_kb"), stats.at("core_heap_kb"));
}

TEST(RuntimeStats, ALiveAllocationShowsInTheHeap) {
  constexpr std::size_t kSize = 32 << 20;
  const std::int64_t before = runtimeStats().at("core_heap_kb");
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);  // resident as well as allocated
  const tunnel::StatsGroup holding = runtimeStats();
  EXPECT_GE(holding.at("core_heap_kb") - before, static_cast<std::int64_t>(kSize >> 10) - 1024);
  EXPECT_GE(holding.at("core_mem_kb"), static_cast<std::int64_t>(kSize >> 10));
  block.reset();
  EXPECT_LT(runtimeStats().at("core_heap_kb"),
            holding.at("core_heap_kb") - static_cast<std::int64_t>(kSize >> 11));
}

TEST(RuntimeStats, EachReclamationCountsOneCycle) {
  const std::int64_t before = runtimeStats().at("core_collections");
  reclaimMemory();
  EXPECT_EQ(runtimeStats().at("core_collections"), before + 1);
  reclaimMemory();
  EXPECT_EQ(runtimeStats().at("core_collections"), before + 2);
}

TEST(RuntimeStats, TasksAreCountedWhileTheyLive) {
  asio::io_context io;
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
  const std::int64_t before = flow::LiveTasks();
  for (int i = 0; i < 3; ++i) {
    flow::Spawn(io, [timer]() -> asio::awaitable<void> { co_await timer->async_wait(asio::use_awaitable); });
  }
  EXPECT_EQ(runtimeStats().at("core_tasks"), std::max<std::int64_t>(before + 3, 1));
  io.poll();  // each task now waits on the timer
  EXPECT_EQ(runtimeStats().at("core_tasks"), std::max<std::int64_t>(before + 3, 1));
  timer->cancel();
  io.run();
  EXPECT_EQ(runtimeStats().at("core_tasks"), std::max<std::int64_t>(before, 1));
}

}  // namespace
}  // namespace trelk
