/*
 * Checks the pauses between failed accepts, the choice of errors that call for the spare
 * descriptor, and the spare itself at a real descriptor limit. The last test fills the process's
 * descriptor table, so it collects its results first and checks them after the table and the limit
 * are restored.
 */
#include "trelk-tunneld/accept_backoff.h"

#include "trelk-tunneld/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <vector>

namespace trelk::tunneld {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoff, DoublesFromATenthOfASecondToASecondAndStartsAnewAfterASuccess) {
  AcceptBackoff backoff;
  const std::vector<std::pair<milliseconds, bool>> expected = {
      {milliseconds(100), true},  {milliseconds(200), false},  {milliseconds(400), false},
      {milliseconds(800), false}, {milliseconds(1000), false}, {milliseconds(1000), false},
  };
  // The second run must match the first, which shows that a success resets both the pause and the
  // first flag.
  for (int run = 0; run < 2; ++run) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const AcceptBackoff::Pause pause = backoff.Failed();
      EXPECT_EQ(pause.wait, expected[i].first) << "run " << run << ", failure " << i;
      EXPECT_EQ(pause.first, expected[i].second) << "run " << run << ", failure " << i;
    }
    backoff.Succeeded();
  }
}

TEST(AcceptBackoff, OnlyALackOfDescriptorsCallsForTheSpare) {
  // The first two codes mean that descriptors have run out, in the process or in the system.
  // Closing one would not cure the others.
  const std::pair<int, bool> cases[] = {
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, false}, {ENOMEM, false}, {ECONNABORTED, false},
  };
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(OutOfDescriptors(asio::error_code(code, asio::system_category())), expected) << code;
}

// At the process's limit, giving the spare up leaves exactly one number to open; taking it back
// works only once that one is closed again.
TEST(SpareDescriptor, GivesItsNumberUpForOneDescriptorAtTheLimit) {
  const rlimit saved = testing::LowerDescriptorLimit(32);
  std::vector<int> fillers;
  // Each flag starts as the opposite of what is expected, so a step that never ran fails its
  // check.
  bool gaveUp = false, gaveUpAgain = true, tookWhileFull = true, opened = false, tookBack = false;
  {
    // The spare must exist before the loop below uses up the remaining numbers.
    SpareDescriptor spare;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    gaveUp = spare.GiveUp();
    gaveUpAgain = spare.GiveUp();
    const int one = open("/dev/null", O_RDONLY | O_CLOEXEC);
    opened = one >= 0;
    tookWhileFull = spare.Take();
    if (one >= 0) close(one);
    tookBack = spare.Take();
  }
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(gaveUpAgain);
  EXPECT_TRUE(opened);
  EXPECT_FALSE(tookWhileFull);
  EXPECT_TRUE(tookBack);
}

}  // namespace
}  // namespace trelk::tunneld
