#include "runtime_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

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

// Memory that ended flows let go is given back, with what the engine keeps for reuse, once there is
// notably more of it than at the last look, or any at all while no flow is open; a little while
// flows run stays for them to reuse.
TEST(RuntimeStats, FreeMemoryGoesBackWhenTheFlowsEnd) {
  struct Case {
    std::int64_t open_flows;
    std::size_t freed_kb;
    std::int64_t spare;  // what the engine keeps for reuse
    bool given_back;
  };
  for (const Case& c : {Case{3, 256, 0, false}, Case{0, 256, 0, true}, Case{3, 4096, 0, true},
                        Case{0, 0, 0, false}, Case{0, 0, 64 << 10, true}, Case{3, 0, 1 << 20, false}}) {
    SCOPED_TRACE(testing::Message() << c.open_flows << " flows open, " << c.freed_kb << " KiB freed, "
                                    << c.spare << " bytes kept");
    // Blocks with a small live one after each, so that their memory stays with the allocator as
    // free memory when they are freed instead of going back at once from the top of the heap.
    std::vector<std::unique_ptr<char[]>> blocks, pins;
    for (std::size_t i = 0; i < c.freed_kb / 32; ++i) {
      blocks.push_back(std::make_unique<char[]>(32 << 10));
      std::memset(blocks.back().get(), 1, 32 << 10);
      pins.push_back(std::make_unique<char[]>(64));
    }
    asio::io_context io;
    int shed = 0;
    int settled = 0;
    flow::Spawn(io.get_executor(),
                returnFreeMemory({[&] { return c.open_flows; }, [&] { ++shed; },
                                  [&] { return shed > 0 ? 0 : c.spare; }, [&] { ++settled; }}));
    io.poll();  // the first look's figures are taken
    blocks.clear();
    io.run_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(shed > 0, c.given_back) << shed;
    // Every look, whether it gave memory back or not: one a second, and one more soon after a shed
    // for what the engine freed then.
    EXPECT_GE(settled, c.given_back ? 3 : 1);
  }
}

// The event loop keeps a record for every socket once open. Those of sockets opened after the
// reserve come from it, so a load's records lie together instead of one on each of many pages.
TEST(RuntimeStats, SocketsOpenedAfterTheReserveTakeTheirRecordsFromIt) {
  constexpr std::size_t kSockets = 512;
  const auto heapGrowthOfOpening = [](bool reserved) {
    asio::io_context io;
    if (reserved) reserveSocketRecords(io.get_executor(), kSockets);
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(kSockets);
    const std::int64_t before = runtimeStats().at("core_heap_kb");
    for (std::size_t i = 0; i < kSockets; ++i) {
      sockets.emplace_back(io);
      sockets.back().open(asio::ip::tcp::v4());
    }
    return runtimeStats().at("core_heap_kb") - before;
  };
  // A record takes over a hundred bytes: 512 of them, tens of KiB.
  EXPECT_GE(heapGrowthOfOpening(false), 40);
  EXPECT_LE(heapGrowthOfOpening(true), 4);
}

// The reserve never takes the last descriptors the process may open, which its other threads may
// need meanwhile: under a low limit it makes fewer records, and sockets opened after it make the
// rest.
TEST(RuntimeStats, TheReserveLeavesTheLastDescriptorsFree) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 160;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    asio::io_context io;
    reserveSocketRecords(io.get_executor(), 4096);
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(140);
    const std::int64_t before = runtimeStats().at("core_heap_kb");
    // Up to the limit less a few: a reserve that went to the limit would have a record for each.
    while (sockets.size() < 140) {
      sockets.emplace_back(io);
      std::error_code error;
      sockets.back().open(asio::ip::tcp::v4(), error);
      if (error) break;
    }
    ASSERT_GE(sockets.size(), 120u);
    // At least 40 of them found no record reserved: over 6 KiB.
    EXPECT_GE(runtimeStats().at("core_heap_kb") - before, 5);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace trelk
