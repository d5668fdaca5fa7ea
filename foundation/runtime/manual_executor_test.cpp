/*
 * Checks the executor against real descriptors, the two ends of a pipe, both when it only looks at
 * them and when it waits for another thread. The watch on the read end appends what arrives to
 * `received`, which the tests compare after a run.
 */
#include "runtime/manual_executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace trelk::runtime {
namespace {

using namespace std::chrono_literals;

class ManualExecutorWatchTest : public testing::Test {
 protected:
  ManualExecutorWatchTest() { EXPECT_EQ(::pipe(fds_), 0); }
  ~ManualExecutorWatchTest() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Reads one byte per call into `received`.
  FdWatch watchReads() {
    return main.watch(fds_[0], FdEvent::readable, [this] {
      char byte = 0;
      ASSERT_EQ(::read(fds_[0], &byte, 1), 1);
      received += byte;
    });
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  ManualExecutor main;
  std::string received;
  int fds_[2] = {-1, -1};
};

TEST_F(ManualExecutorWatchTest, RunUntilIdleServesReadyDescriptorsWithoutWaitingForOthers) {
  auto watch = watchReads();
  FdWatch writable;
  // The callback ends its own watch. The pipe stays writable, so otherwise each pass would call it
  // again and runUntilIdle would not return.
  writable = main.watch(fds_[1], FdEvent::writable, [&] { writable.cancel(); });
  main.runUntilIdle();
  EXPECT_EQ(received, "") << "nothing to read, and no wait for it";
  EXPECT_FALSE(writable) << "an empty pipe is writable at once";
  // A call takes one byte, so "b" is still in the pipe after the first and needs a second call
  // within the same run.
  write("ab");
  main.runUntilIdle();
  EXPECT_EQ(received, "ab");
  watch.cancel();
  write("c");
  main.runUntilIdle();
  EXPECT_EQ(received, "ab") << "an ended watch is not called";
}

TEST_F(ManualExecutorWatchTest, RunUntilWaitsForAnotherThreadWithoutMovingVirtualTime) {
  auto watch = watchReads();
  bool fired = false;
  main.postAfter(1s, [&] { fired = true; });
  std::thread writer([&] {
    write("x");
    main.post([this] { received += "posted"; });
  });
  // "x" and "posted" make 1 + 6 = 7 characters. They may arrive in either order, so only the size
  // is compared.
  EXPECT_TRUE(main.runUntil([&] { return received.size() >= 7; }));
  writer.join();
  EXPECT_EQ(received.size(), 7u) << received;
  EXPECT_EQ(main.now().time_since_epoch(), Duration::zero());
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace trelk::runtime
