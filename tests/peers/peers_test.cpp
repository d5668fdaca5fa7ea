#include "peers.h"

#include <gtest/gtest.h>

#include <set>

namespace trelk::testpeers {
namespace {

// A test picks all its peers' ports before any peer binds one, and other tests bind and connect
// meanwhile: a port given twice, or one the kernel may hand to someone else, makes a peer fail to
// listen now and then.
TEST(FreePort, NeverGivesAPortTwiceNorOneFromTheEphemeralRange) {
  const auto [low, high] = EphemeralPorts();
  ASSERT_LE(low, high);
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 3000; ++i) {
    const std::uint16_t port = FreePort();
    EXPECT_TRUE(port < low || port > high) << port << " lies in " << low << "-" << high;
    EXPECT_TRUE(seen.insert(port).second) << port << " was given before";
  }
}

}  // namespace
}  // namespace trelk::testpeers
