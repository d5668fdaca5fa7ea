/*
 * Drives a real loop on the test's own thread while a second thread feeds it through post or a
 * pipe. Work running on the loop calls stop(), which lets run() return and the results be checked.
 */
#include "runtime/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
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
  // Needs no lock, since only work on the running thread touches it before run() returns.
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

TEST(EventLoopExecutorTest, CallsAWatchOnTheRunningThreadWhileItsDescriptorIsReadyAndNotOnceEnded) {
  EventLoopExecutor loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread::id ranOn;
  // Declared before the callback so that the callback can cancel its own watch.
  FdWatch watch;
  watch = loop.watch(fds[0], FdEvent::readable, [&] {
    ranOn = std::this_thread::get_id();
    char byte = 0;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "called only while there is something to read";
    received += byte;
    // Reads one byte per call, so "abc" takes three calls and the third goes on to cancel.
    if (received.size() < 3) return;
    watch.cancel();
    // Left unread: an ended watch is not called for it.
    ASSERT_EQ(::write(fds[1], "!", 1), 1);
    // The delay leaves the loop time to poll again; a watch still alive would read the fourth byte
    // and make the result "abc!".
    loop.postAfter(std::chrono::milliseconds(1), [&] { loop.stop(); });
  });
  // Written before the loop waits, one byte per turn taken: the watch is called again while ready.
  std::thread writer([&] { ASSERT_EQ(::write(fds[1], "abc", 3), 3); });
  loop.run();
  writer.join();
  EXPECT_EQ(received, "abc");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace trelk::runtime
