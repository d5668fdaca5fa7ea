// The main executor on the toolkit's loop: posted work in order, from any thread; timers in deadline
// order and cancelled ones never; descriptor watches until they end, a watch ending itself included.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "runtime/task.h"
#include "ui/qt_executor.h"
#include "ui/testing/run_until.h"

namespace trelk::ui {
namespace {

using namespace std::chrono_literals;

using testing::RunUntil;

// The application is declared before the executor, so it exists when the executor creates its
// socket notifiers and is still there when they are deleted.
class QtExecutorTest : public ::testing::Test {
 protected:
  // QCoreApplication keeps referring to the argument count and array, so they are members that
  // outlive it.
  int argc_ = 1;
  char name_[16] = "qt_executor";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication application_{argc_, argv_};
  QtExecutor executor_;
};

TEST_F(QtExecutorTest, RunsPostedWorkInOrderFromAnyThread) {
  std::vector<std::string> ran;
  executor_.post([&] { ran.push_back("first"); });
  // Joining before the next post fixes the order; otherwise the thread's work could land after
  // "third".
  std::thread([&] { executor_.post([&] { ran.push_back("from a thread"); }); }).join();
  executor_.post([&] {
    ran.push_back("third");
    // Joins the back of the queue, so it runs after the work that posted it has returned.
    executor_.post([&] { ran.push_back("posted while running"); });
  });
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "from a thread", "third", "posted while running"}));
}

TEST_F(QtExecutorTest, RunsTimersInDeadlineOrderAndNeverACancelledOne) {
  std::vector<std::string> ran;
  // The returned timer is dropped at once and the work is still expected to run: cancelling takes
  // an explicit call.
  executor_.postAfter(30ms, [&] { ran.push_back("later"); });
  auto cancelled = executor_.postAfter(10ms, [&] { ran.push_back("cancelled"); });
  executor_.postAfter(10ms, [&] { ran.push_back("sooner"); });
  executor_.post([&] { ran.push_back("at once"); });
  cancelled.cancel();
  // The 30 ms timer is the last to run, so by then the cancelled 10 ms one would have shown up.
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"at once", "sooner", "later"}));
}

TEST_F(QtExecutorTest, WatchesADescriptorUntilTheWatchEnds) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  std::string received;
  // Declared before it is assigned so that the callback can reach it and end it.
  runtime::FdWatch watch;
  watch = executor_.watch(pair[0], runtime::FdEvent::readable, [&] {
    char buffer[16];
    const auto n = ::read(pair[0], buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    if (received.find('.') != std::string::npos) watch.cancel();  // ends itself
  });
  ASSERT_EQ(::write(pair[1], "ab", 2), 2);
  ASSERT_TRUE(RunUntil([&] { return received == "ab"; }));
  ASSERT_EQ(::write(pair[1], "c.", 2), 2);
  ASSERT_TRUE(RunUntil([&] { return received == "abc."; }));
  ASSERT_EQ(::write(pair[1], "d", 1), 1);
  // An absence cannot be waited for, so a 20 ms timer gives the loop time to deliver the "d" if
  // the watch were still alive.
  bool idle = false;
  executor_.postAfter(20ms, [&] { idle = true; });
  ASSERT_TRUE(RunUntil([&] { return idle; }));
  EXPECT_EQ(received, "abc.") << "nothing is read once the watch ended";
  ::close(pair[0]);
  ::close(pair[1]);
}

runtime::Task<int> Doubled(int value) {
  co_await runtime::sleepFor(1ms);
  co_return value * 2;
}

// Passes a task's result out through a reference, so `out` must live until the task has finished.
runtime::Task<void> Into(runtime::Task<int> task, int& out) { out = co_await std::move(task); }

TEST_F(QtExecutorTest, RunsTasksThatWaitOnIt) {
  int result = 0;
  // 21 comes back as 42 after the sleep inside the nested task.
  runtime::spawn(executor_, Into(Doubled(21), result));
  ASSERT_TRUE(RunUntil([&] { return result == 42; }));
}

}  // namespace
}  // namespace trelk::ui
