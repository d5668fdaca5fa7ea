/*
 * Checks what the kernel reports about the other end of a Unix socket and the decision drawn from
 * it, with no mocks. The parameterised cases start a peer under another user, identify it from the
 * descriptor alone and pass the result to the permission check, which needs root. The remaining
 * tests use the process itself as its own peer and look up group names, so they run under any
 * user.
 */
#include "trelk-tunneld/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "trelk-tunneld/test_support.h"

namespace trelk::tunneld {
namespace {

struct GroupCase {
  const char* name;
  gid_t allowed;
  bool permitted;
};

class ForeignPeerCheck : public ::testing::TestWithParam<GroupCase> {};

// The peer runs as nobody with primary group 4243 and the supplementary group 4242.
TEST_P(ForeignPeerCheck, PermitsMembersOfTheAllowedGroupOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // The ids differ from one another and from root's, so a mix-up of uid, primary and supplementary
  // group would show.
  testing::ForeignPeer child(65534, 4243, {4242});
  ASSERT_GE(child.fd(), 0);
  const auto peer = IdentifyPeer(child.fd());
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->uid, 65534u);
  EXPECT_EQ(peer->gid, 4243u);
  EXPECT_EQ(peer->groups, std::vector<gid_t>{4242});
  EXPECT_EQ(IsPermitted(*peer, GetParam().allowed), GetParam().permitted);
}

// RootsGroup guards against taking group 0 for root: only uid 0 passes without membership.
INSTANTIATE_TEST_SUITE_P(Cases, ForeignPeerCheck,
                         ::testing::Values(GroupCase{"SupplementaryGroup", 4242, true},
                                           GroupCase{"PrimaryGroup", 4243, true},
                                           GroupCase{"OtherGroup", 4244, false},
                                           GroupCase{"RootsGroup", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The test process itself at the other end: root may always, anyone else only in the group.
TEST(PeerCheck, TheTestProcessAsPeer) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // For a socketpair the kernel records the creating process at both ends, so either descriptor
  // identifies this process.
  const auto peer = IdentifyPeer(pair[0]);
  // The identity is held by value, so both ends can close before an assertion may leave the test.
  close(pair[0]);
  close(pair[1]);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->uid, geteuid());
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_TRUE(IsPermitted(*peer, getegid()));
  // A group number nobody holds here.
  EXPECT_EQ(IsPermitted(*peer, 4244), geteuid() == 0);
}

TEST(PeerCheck, GroupsAreLookedUpByName) {
  EXPECT_EQ(GroupNamed("root").value(), 0u);
  const auto missing = GroupNamed("trelk-no-such-group");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "there is no group named trelk-no-such-group");
}

}  // namespace
}  // namespace trelk::tunneld
