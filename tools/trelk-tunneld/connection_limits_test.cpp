/*
 * Drives the limits with a clock that the test moves by hand and a log that collects lines, so the
 * pauses need no waiting. Places are filled through Admit and given back through Release, as a
 * server would do it.
 */
#include "trelk-tunneld/connection_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelk::tunneld {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = ConnectionLimits::Clock;

// The process id follows from the user id, so user 1000 appears in the log as process 5000.
PeerIdentity User(uid_t uid) { return PeerIdentity{static_cast<pid_t>(4000 + uid), uid, uid, {}}; }

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  // Admits `count` connections of the user, all of which must fit.
  void Fill(uid_t uid, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(limits_.Admit(User(uid), now_)) << uid << " " << i;
  }

  std::vector<std::string> lines_;
  // The line is copied, since the view handed to the log need not outlive the call.
  ConnectionLimits limits_{[this](std::string_view line) { lines_.emplace_back(line); }};
  Clock::time_point now_{};
};

TEST_F(ConnectionLimitsTest, AUserAtItsLimitLeavesOthersAndRootTheirRoom) {
  Fill(1000, kConnectionsPerUser);
  EXPECT_EQ(
      limits_.Admit(User(1000), now_),
      std::unexpected("user 1000 has 16 connections to the tunnel helper open, the most one user may have"));
  EXPECT_TRUE(limits_.Admit(User(1001), now_));
  EXPECT_TRUE(limits_.Admit(User(0), now_));
  limits_.Release(1000);
  EXPECT_TRUE(limits_.Admit(User(1000), now_)) << "a place given back is taken again";
}

TEST_F(ConnectionLimitsTest, TheOthersTogetherLeaveRootsShare) {
  // Seven users with 16 places each make 112, the limit of the others together. User 2000 has none
  // open, so its refusal can only come from that limit.
  for (uid_t uid = 1000; uid < 1007; ++uid) Fill(uid, kConnectionsPerUser);
  EXPECT_EQ(limits_.Admit(User(2000), now_),
            std::unexpected("users other than root have 112 connections to the tunnel helper open, the most "
                            "they may have together"));
  Fill(0, kConnectionsPerUser);
  EXPECT_FALSE(limits_.Admit(User(0), now_)) << "root has a user's share too";
  limits_.Release(0);
  EXPECT_FALSE(limits_.Admit(User(2000), now_)) << "root's place is not the others'";
  limits_.Release(1003);
  EXPECT_TRUE(limits_.Admit(User(2000), now_));
}

TEST_F(ConnectionLimitsTest, ALimitThatStartsRefusingIsLoggedOnce) {
  Fill(1000, kConnectionsPerUser);
  // The first refusal is logged and the other 4999 are counted.
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(limits_.Admit(User(1000), now_));
  ASSERT_THAT(lines_,
              ElementsAre(HasSubstr("refused a connection of process 5000: user 1000 has 16 connections")));
  EXPECT_THAT(lines_[0], ::testing::Not(HasSubstr("more since")));

  // In and out again soon after: counted, not logged.
  limits_.Release(1000);
  // Letting one in ends the run of refusals, so the next refusal counts as a new start.
  Fill(1000, 1);
  // Half a minute after the last line is too soon, which brings the unlogged count to 5000.
  now_ += kRefusalLogInterval / 2;
  EXPECT_FALSE(limits_.Admit(User(1000), now_));
  EXPECT_EQ(lines_.size(), 1u);

  // After a pause the next start gets a line, with what went unlogged.
  limits_.Release(1000);
  Fill(1000, 1);
  // Now one and a half minutes have passed since the first line.
  now_ += kRefusalLogInterval;
  EXPECT_FALSE(limits_.Admit(User(1000), now_));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[1], HasSubstr("(and 5000 more since the last such line)"));

  // Each limit is logged on its own.
  for (uid_t uid = 1001; uid < 1007; ++uid) Fill(uid, kConnectionsPerUser);
  EXPECT_FALSE(limits_.Admit(User(1001), now_));
  EXPECT_FALSE(limits_.Admit(User(2000), now_));
  EXPECT_FALSE(limits_.Admit(User(2000), now_));
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("user 1000"), HasSubstr("user 1000"), HasSubstr("user 1001"),
                                  HasSubstr("users other than root")));
}

}  // namespace
}  // namespace trelk::tunneld
