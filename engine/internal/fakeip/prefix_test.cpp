/*
 * Tests that parsing keeps the given text, host bits included, that malformed prefixes are
 * refused, and that masking and matching work when the length ends inside a byte.
 */
#include "fakeip/prefix.h"

#include <gtest/gtest.h>

namespace trelk::fakeip {
namespace {

TEST(ParsePrefix, KeepsTheTextAsWritten) {
  struct Case {
    std::string text;
    bool is4;
    int bits;
  };
  for (const Case& c : std::vector<Case>{
           {"198.19.0.0/16", true, 16},
           {"198.19.5.7/16", true, 16},
           {"0.0.0.0/0", true, 0},
           {"10.0.0.1/32", true, 32},
           {"fd12:3456:789b::/96", false, 96},
           {"::/0", false, 0},
           {"::ffff:198.19.0.0/112", false, 112},
       }) {
    auto p = ParsePrefix(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->Is4(), c.is4) << c.text;
    EXPECT_EQ(p->bits, c.bits) << c.text;
    // The mapped address stays IPv6, which is why its length may be 112.
    EXPECT_EQ(p->String(), c.text);
  }
}

TEST(ParsePrefix, RefusesWhatIsNotAPrefix) {
  // Covers a missing slash, a missing or oversized length, a sign, a leading zero, trailing
  // characters, a short address, a host name, a zone, an empty address and a second slash.
  for (std::string text :
       {"", "198.19.0.0", "198.19.0.0/", "198.19.0.0/33", "fd12::/129", "198.19.0.0/-1", "198.19.0.0/016",
        "198.19.0.0/1x", "198.19/16", "host.test/16", "fe80::1%eth0/64", "/16", "198.19.0.0/16/1"}) {
    EXPECT_FALSE(ParsePrefix(text)) << text;
  }
}

TEST(Prefix, MaskedAndContains) {
  auto p = ParsePrefix("198.19.5.7/16").value();
  EXPECT_EQ(p.Masked().String(), "198.19.0.0/16");
  EXPECT_TRUE(p.Contains(asio::ip::make_address("198.19.255.255")));
  EXPECT_FALSE(p.Contains(asio::ip::make_address("198.20.0.0")));
  // Unlike the mapper's Contains, this one does not unwrap an IPv4-mapped address.
  EXPECT_FALSE(p.Contains(asio::ip::make_address("::ffff:198.19.0.1")));

  // 45 bits end 13 bits into the third group: 0x789b & 0xfff8 = 0x7898, so the prefix spans 7898
  // to 789f.
  auto q = ParsePrefix("fd12:3456:789b::1:2/45").value();
  EXPECT_EQ(q.Masked().String(), "fd12:3456:7898::/45");
  EXPECT_TRUE(q.Contains(asio::ip::make_address("fd12:3456:789f:ffff::")));
  EXPECT_FALSE(q.Contains(asio::ip::make_address("fd12:3456:78a0::")));
  EXPECT_FALSE(q.Contains(asio::ip::make_address("198.19.0.1")));
}

}  // namespace
}  // namespace trelk::fakeip
