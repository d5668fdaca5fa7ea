/*
 * Checks ParsePrefix against a table of texts, comparing either the prefix printed back or the
 * whole error message. The wording of the errors is therefore pinned along with the parsing.
 */
#include "flow/prefix.h"

#include <gtest/gtest.h>

namespace trelk::flow {
namespace {

TEST(Prefix, Parse) {
  struct Case {
    std::string text;
    std::string want;  // the prefix's text form, or the error text
    bool ok;
  };
  // The rejected rows also fix which check answers: "08" has a value within 0 to 32 but is refused
  // as written, and "fe80::%eth0/64" gets the message about zones, not the one for a bad address.
  const Case cases[] = {
      {"198.19.0.0/16", "198.19.0.0/16", true},
      {"fd12:3456:789b::/96", "fd12:3456:789b::/96", true},
      {"10.1.2.3/8", "10.1.2.3/8", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"::/128", "::/128", true},
      {"198.19.0.0", "\"198.19.0.0\" is not a prefix: it has no \"/\" and bit count", false},
      {"", "\"\" is not a prefix: it has no \"/\" and bit count", false},
      {"198.19.0.0/33",
       "\"198.19.0.0/33\" is not a prefix: the bit count \"33\" is not a number from 0 to 32", false},
      {"fd00::/129", "\"fd00::/129\" is not a prefix: the bit count \"129\" is not a number from 0 to 128",
       false},
      {"10.0.0.0/", "\"10.0.0.0/\" is not a prefix: the bit count \"\" is not a number from 0 to 32", false},
      {"10.0.0.0/08", "\"10.0.0.0/08\" is not a prefix: the bit count \"08\" is not a number from 0 to 32",
       false},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\" is not a prefix: the bit count \"-1\" is not a number from 0 to 32",
       false},
      {"fake/16", "\"fake/16\" is not a prefix: \"fake\" is not an IP address", false},
      {"fe80::%eth0/64", "\"fe80::%eth0/64\" is not a prefix: a prefix address has no zone", false},
  };
  for (const Case& c : cases) {
    const Result<Prefix> got = ParsePrefix(c.text);
    // This has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? got->String() : got.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace trelk::flow
