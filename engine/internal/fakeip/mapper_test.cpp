/*
 * Tests the mapper through its public calls, with most cases built on a Pool whose clock stands
 * still until the test adds to t. Names are bound in a chosen order, so the expected addresses
 * follow from the slot number, the segment and the prefix base. The idle rule is tested to the
 * nanosecond by moving t, and the limits of New and Segments are tested with tables of prefixes
 * and sizes.
 */
#include "fakeip/mapper.h"

#include <gtest/gtest.h>

#include <chrono>

namespace trelk::fakeip {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
flow::Prefix prefix(const char* text) { return flow::ParsePrefix(text).value(); }

// A pool over the default prefixes with a clock the test moves.
struct Pool {
  // Declared before m, so it outlives the mapper whose clock reads it.
  nanoseconds t{1'000'000};
  std::unique_ptr<Mapper> m;

  explicit Pool(uint32_t size = 8192, uint32_t generation = 0, const char* v4 = "198.19.0.0/16",
                const char* v6 = "fd12:3456:789b::/96") {
    // The clock captures this Pool's address, so a Pool has to stay where it was built.
    auto made = Mapper::New(prefix(v4), prefix(v6), size, generation, [this] { return t; });
    // A constructor cannot use gtest's ASSERT macros, which return from the function; the
    // exception fails the test instead.
    if (!made) throw std::runtime_error(made.error().Message());
    m = std::move(*made);
  }
  // Throws when the pool refuses, so tests that expect a refusal call m->Addresses themselves.
  // Each call also counts as a use of the name.
  std::string v4(std::string_view name) { return m->Addresses(name).value().v4.to_string(); }
  std::string v6(std::string_view name) { return m->Addresses(name).value().v6.to_string(); }
};

TEST(Mapper, DefaultsHandOutTheFirstSegmentInOrder) {
  Pool pool;
  EXPECT_EQ(pool.v4("n1.test"), "198.19.0.1");
  EXPECT_EQ(pool.v6("n1.test"), "fd12:3456:789b::1");
  for (int i = 2; i < 8192; ++i) pool.v4("n" + std::to_string(i) + ".test");
  EXPECT_EQ(pool.v4("n8192.test"), "198.19.32.0");
  EXPECT_EQ(pool.v6("n8192.test"), "fd12:3456:789b::2000");
  EXPECT_EQ(pool.m->Lookup(ip("198.19.32.0")), "n8192.test");
  EXPECT_EQ(pool.m->Lookup(ip("fd12:3456:789b::2000")), "n8192.test");
}

TEST(Mapper, GenerationSelectsTheSegment) {
  struct Case {
    uint32_t generation;
    std::string v4, v6;
  };
  for (const Case& c : std::vector<Case>{
           {0, "198.19.0.1", "fd12:3456:789b::1"},
           {1, "198.19.32.1", "fd12:3456:789b::2001"},
           {6, "198.19.192.1", "fd12:3456:789b::c001"},
           {7, "198.19.0.1", "fd12:3456:789b::1"},
           {4294967295u, "198.19.96.1", "fd12:3456:789b::6001"},  // 2^32 - 1 = 3 mod 7
       }) {
    Pool pool(8192, c.generation);
    EXPECT_EQ(pool.v4("a.test"), c.v4) << c.generation;
    EXPECT_EQ(pool.v6("a.test"), c.v6) << c.generation;
  }
}

TEST(Mapper, AddressesOfOtherSegmentsAreFakeButUnknown) {
  Pool pool;
  pool.v4("a.test");
  struct Case {
    const char* addr;
    bool contains;
    std::optional<std::string> name;
  };
  for (const Case& c : std::vector<Case>{
           {"198.19.0.1", true, "a.test"},
           {"::ffff:198.19.0.1", true, "a.test"},
           {"fd12:3456:789b::1", true, "a.test"},
           {"198.19.0.2", true, std::nullopt},  // in the segment, never handed out
           {"198.19.32.1", true, std::nullopt},
           {"198.19.0.0", true, std::nullopt},
           {"198.19.255.255", true, std::nullopt},
           {"fd12:3456:789b::", true, std::nullopt},
           {"fd12:3456:789b::2001", true, std::nullopt},
           {"198.20.0.1", false, std::nullopt},
           {"198.18.255.255", false, std::nullopt},
           {"fd12:3456:789c::1", false, std::nullopt},
           {"fd12:3456:789b:1::1", false, std::nullopt},
           {"::ffff:198.20.0.1", false, std::nullopt},
       }) {
    EXPECT_EQ(pool.m->Contains(ip(c.addr)), c.contains) << c.addr;
    EXPECT_EQ(pool.m->Lookup(ip(c.addr)), c.name) << c.addr;
  }
}

TEST(Mapper, NormalisesNames) {
  Pool pool;
  std::string addr = pool.v4("Mail.Host.TEST.");
  EXPECT_EQ(pool.v4("mail.host.test"), addr);
  EXPECT_EQ(pool.v4("mail.host.test."), addr);
  // The name that keeps a dot is another key and gets a slot of its own.
  EXPECT_NE(pool.v4("mail.host.test.."), addr);  // only one trailing dot goes
  EXPECT_EQ(pool.m->Lookup(ip(addr.c_str())), "mail.host.test");
}

TEST(Mapper, ReusesTheLeastRecentSlotOnlyAfterTenIdleMinutes) {
  Pool pool(2);
  std::string a = pool.v4("a.test");
  pool.t += minutes(1);
  std::string b = pool.v4("b.test");
  pool.t += minutes(9) - nanoseconds(1);
  EXPECT_FALSE(pool.m->Addresses("c.test"));  // a has been idle 10 minutes less 1 ns
  pool.t += nanoseconds(1);
  // Now a has been idle for exactly 10 minutes, which is enough, while b has been idle for 9.
  EXPECT_EQ(pool.v4("c.test"), a);
  EXPECT_EQ(pool.m->Lookup(ip(a.c_str())), "c.test");
  // Both slots now carry the same time, minute 10; the order of these two lookups alone makes c
  // the older one in the ring.
  EXPECT_EQ(pool.m->Lookup(ip(b.c_str())), "b.test");
  EXPECT_FALSE(pool.m->Addresses("d.test"));  // b was refreshed by its lookup just now
  // The old name lost its slot: asking again needs a slot of its own.
  pool.t += minutes(10);
  std::string again = pool.v4("a.test");
  EXPECT_EQ(again, a);  // c is the least recent now: b was looked up after it
  EXPECT_EQ(pool.m->Lookup(ip(b.c_str())), "b.test");
}

TEST(Mapper, LookupsKeepABusyNameFromReuse) {
  Pool pool(2);
  std::string a = pool.v4("a.test");
  std::string b = pool.v4("b.test");
  // Each gap is shorter than ten minutes, but together they exceed it, so a stays recent through
  // its lookups alone.
  for (int i = 0; i < 5; ++i) {
    pool.t += minutes(9);
    ASSERT_EQ(pool.m->Lookup(ip(a.c_str())), "a.test");
  }
  // b has been idle 45 minutes, a 0: the new name takes b's slot, and the next must wait.
  EXPECT_EQ(pool.v4("c.test"), b);
  // The oldest slot is now a's, used at this very instant, so there is nothing to reuse.
  EXPECT_FALSE(pool.m->Addresses("d.test"));
  EXPECT_EQ(pool.m->Lookup(ip(a.c_str())), "a.test");
}

TEST(Mapper, ALongV6PrefixKeepsItsBaseBits) {
  // The /120 base has bits set within its last 32, 0x00abcd00, so the offset must be added to them
  // and not replace them. Size 255 uses up both prefixes except their base addresses.
  Pool pool(255, 0, "10.1.2.0/24", "fd00::ab:cd00/120");
  EXPECT_EQ(pool.v6("a.test"), "fd00::ab:cd01");
  EXPECT_EQ(pool.m->Lookup(ip("fd00::ab:cd01")), "a.test");
  // Lies below the base though the first 96 bits agree; the difference must not wrap into the
  // segment.
  EXPECT_FALSE(pool.m->Lookup(ip("fd00::ab:cc01")));
  EXPECT_EQ(Segments(prefix("10.1.2.0/24"), prefix("fd00::ab:cd00/120"), 255), 1u);
}

TEST(Mapper, HostBitsOfTheGivenPrefixesAreCleared) {
  Pool pool(8192, 0, "198.19.5.7/16", "fd12:3456:789b::77/96");
  EXPECT_EQ(pool.v4("a.test"), "198.19.0.1");
  EXPECT_EQ(pool.v6("a.test"), "fd12:3456:789b::1");
}

TEST(Mapper, ContainsFollowsPrefixesThatEndInsideAByte) {
  // A /20 keeps the upper 4 bits of the third byte, so 5 becomes 0 and the range ends at
  // 198.19.15.255. A /45 keeps 13 bits of the third group, so 789b becomes 7898 and the range ends
  // with 789f.
  Pool pool(16, 0, "198.19.5.7/20", "fd12:3456:789b::1:2/45");
  for (auto [addr, in] : std::vector<std::pair<const char*, bool>>{
           {"198.19.0.0", true},
           {"198.19.15.255", true},
           {"198.19.16.0", false},
           {"198.18.255.255", false},
           {"fd12:3456:7898::", true},
           {"fd12:3456:789f:ffff::", true},
           {"fd12:3456:78a0::", false},
           {"fd12:3456:7897:ffff::", false},
       }) {
    EXPECT_EQ(pool.m->Contains(ip(addr)), in) << addr;
  }
}

TEST(Mapper, NewChecksItsBounds) {
  struct Case {
    const char *v4, *v6;
    uint32_t size;
    std::string error;  // empty: made
  };
  // A /24 has 256 addresses, one of them the base, so 255 fit and 256 do not; a /31 has room for 1
  // and a /32 for none. The last two sizes stand on either side of the cap of 2^32 - 1 addresses
  // less the base.
  for (const Case& c : std::vector<Case>{
           {"10.1.2.0/24", "fd12:3456:789b::/96", 255, ""},
           {"10.1.2.0/24", "fd12:3456:789b::/96", 256, "fake-IP pool: 10.1.2.0/24 cannot hold 256 addresses"},
           {"10.1.2.0/16", "fd12::/120", 256, "fake-IP pool: fd12::/120 cannot hold 256 addresses"},
           {"10.1.2.3/32", "fd12::/64", 1, "fake-IP pool: 10.1.2.3/32 cannot hold 1 addresses"},
           {"10.1.2.2/31", "fd12::/64", 1, ""},
           {"fd12::/64", "fd12::/64", 1, "fake-IP pool: fd12::/64 is not an IPv4 prefix"},
           {"10.0.0.0/8", "10.0.0.0/8", 1, "fake-IP pool: 10.0.0.0/8 is not an IPv6 prefix"},
           {"198.19.0.0/16", "fd12:3456:789b::/96", 0, "fake-IP pool: the pool size must be at least 1"},
           // The whole IPv4 space less its base: the prefixes can, the machine's memory cannot.
           {"0.0.0.0/0", "fd12::/64", 4294967294u, "fake-IP pool: 4294967294 names need"},
           {"0.0.0.0/0", "fd12::/64", 4294967295u,
            "fake-IP pool: 0.0.0.0/0 cannot hold 4294967295 addresses"},
       }) {
    auto made = Mapper::New(prefix(c.v4), prefix(c.v6), c.size, 0);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // mapper that was made.
      EXPECT_TRUE(made) << c.v4 << " " << c.v6 << " " << c.size << ": " << made.error().Message();
    } else {
      ASSERT_FALSE(made) << c.v4 << " " << c.v6 << " " << c.size;
      // Compares only the beginning, since the table size in the memory error depends on
      // sizeof(std::string).
      EXPECT_EQ(made.error().Message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(Segments, CountsWholeSegmentsOfTheSmallerPrefix) {
  struct Case {
    const char *v4, *v6;
    uint32_t size, segments;
  };
  // In order: 65535 / 8192 = 7, 65535 / 65535 = 1, 255 / 8 = 31 where the /120 is the smaller, and
  // (2^32 - 1 - 1) / 1 for the capped /0. Size 0 gives 0 without dividing.
  for (const Case& c : std::vector<Case>{
           {"198.19.0.0/16", "fd12:3456:789b::/96", 8192, 7},
           {"198.19.0.0/16", "fd12:3456:789b::/96", 65535, 1},
           {"198.19.0.0/16", "fd12:3456:789b::/120", 8, 31},
           {"0.0.0.0/0", "::/0", 1, 4294967294u},
           {"198.19.0.0/16", "fd12:3456:789b::/96", 0, 0},
       }) {
    EXPECT_EQ(Segments(prefix(c.v4), prefix(c.v6), c.size), c.segments)
        << c.v4 << " " << c.v6 << " " << c.size;
  }
}

}  // namespace
}  // namespace trelk::fakeip
