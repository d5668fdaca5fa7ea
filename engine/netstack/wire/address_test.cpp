#include "netstack/wire/address.h"

#include <gtest/gtest.h>

namespace netstack {
namespace {

TEST(Address, TextFormsAndClasses) {
  const Address v4 = Address::Parse("203.0.113.7");
  const Address v6 = Address::Parse("2001:db8::7");
  ASSERT_TRUE(v4.IsV4());
  ASSERT_TRUE(v6.IsV6());
  EXPECT_TRUE(Address::Parse("not an address").Empty());
  EXPECT_EQ((AddrPort{v4, 443}).ToString(), "203.0.113.7:443");
  EXPECT_EQ((AddrPort{v6, 53}).ToString(), "[2001:db8::7]:53");
  EXPECT_EQ(Address::V4(0xcb007107), v4);
  for (const char* group : {"224.0.0.1", "239.255.255.250", "255.255.255.255", "ff02::1"}) {
    EXPECT_TRUE(Address::Parse(group).IsMulticastOrBroadcast()) << group;
  }
  for (const char* unicast : {"223.255.255.255", "240.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(Address::Parse(unicast).IsMulticastOrBroadcast()) << unicast;
  }
  EXPECT_NE(FlowIdHash{}(FlowId{{v4, 1}, {v4, 2}}), FlowIdHash{}(FlowId{{v4, 2}, {v4, 1}}));
}

}  // namespace
}  // namespace netstack
