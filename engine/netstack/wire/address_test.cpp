#include "netstack/wire/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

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

TEST(Address, EqualityAndOrderByFamilyAndBytes) {
  // An IPv6 address whose first bytes are an IPv4 address's is still another address.
  const Address v4 = Address::Parse("10.0.0.1");
  const Address v6 = Address::Parse("a00:1::");
  EXPECT_NE(v4, v6);
  EXPECT_EQ(v4, Address::V4(0x0a000001));
  EXPECT_NE(v4, Address::Parse("10.0.0.2"));
  EXPECT_LT(v4, v6);
  EXPECT_LT(v4, Address::Parse("10.0.0.2"));
  EXPECT_EQ(Address(), Address());
}

// Flows that differ in one port only, as a burst from one client does, hash apart and spread
// evenly over the low bits a power-of-two table uses, whatever the key.
TEST(Address, FlowHashSeparatesNeighbouringFlows) {
  const Address server4 = Address::Parse("203.0.113.7"), client4 = Address::Parse("10.0.0.2");
  const Address server6 = Address::Parse("2001:db8::7"), client6 = Address::Parse("fd00::2");
  struct Case {
    const char* name;
    FlowId (*flow)(const Address& server, const Address& client, uint16_t port);
  };
  const Case cases[] = {
      {"client port",
       [](const Address& s, const Address& c, uint16_t p) {
         return FlowId{{s, 443}, {c, p}};
       }},
      {"server port",
       [](const Address& s, const Address& c, uint16_t p) {
         return FlowId{{s, p}, {c, 40000}};
       }},
  };
  // Every port over 256 buckets: 256 a bucket on average, give or take 16; these bounds are
  // eight of those from it, which a uniform hash never reaches.
  constexpr size_t kPorts = 65536, kBuckets = 256;
  for (const Case& c : cases) {
    for (const auto& [server, client] : {std::pair{server4, client4}, std::pair{server6, client6}}) {
      std::set<size_t> hashes;
      std::vector<size_t> buckets(kBuckets);
      for (size_t port = 0; port < kPorts; ++port) {
        const size_t h = FlowIdHash{}(c.flow(server, client, static_cast<uint16_t>(port)));
        hashes.insert(h);
        ++buckets[h % kBuckets];
      }
      EXPECT_EQ(hashes.size(), kPorts) << c.name << " " << server.ToString();
      EXPECT_GT(*std::min_element(buckets.begin(), buckets.end()), 128u)
          << c.name << " " << server.ToString();
      EXPECT_LT(*std::max_element(buckets.begin(), buckets.end()), 400u)
          << c.name << " " << server.ToString();
    }
  }
  // The same addresses in another family's form hash apart.
  EXPECT_NE(FlowIdHash{}(FlowId{{server4, 443}, {client4, 1}}),
            FlowIdHash{}(FlowId{{Address::Parse("cb00:7107::"), 443}, {Address::Parse("a00:2::"), 1}}));
}

}  // namespace
}  // namespace netstack
