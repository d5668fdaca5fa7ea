#include "runtime/event_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/task.h"

namespace trelk::runtime {
namespace {

using namespace std::chrono_literals;

Task<void> sleepThenStop(EventLoopExecutor& loop, std::vector<int>& order) {
  co_await sleepFor(0s);
  order.push_back(3);
  loop.stop();
}

TEST(EventLoopExecutorTest, RunsWorkFromOtherThreadsAndTimersOnTheRunningThread) {
  EventLoopExecutor loop;
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread poster([&] {
    loop.post([&] {
      ranOn = std::this_thread::get_id();
      order.push_back(1);
      loop.postAfter(0s, [&] {
        order.push_back(2);
        spawn(loop, sleepThenStop(loop, order));
      });
    });
  });
  loop.run();
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace trelk::runtime
