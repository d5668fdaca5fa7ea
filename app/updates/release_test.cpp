/*
 * Runs compareReleases over two tables: pairs of releases with a known order, and releases holding
 * a text that is no version number. Each row becomes a test named by its name field. Together they
 * fix the rule that versions are compared first, part by part as numbers, and that builds decide
 * between equal versions.
 */
#include "updates/release.h"

#include <gtest/gtest.h>

namespace trelk::updates {
namespace {

struct OrderCase {
  const char* name;
  Release a;
  Release b;
  std::strong_ordering order;
};

class ReleaseOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReleaseOrder, ComparesVersionThenBuild) {
  const OrderCase& c = GetParam();
  const auto order = compareReleases(c.a, c.b);
  // Stops here on an error, since the next line reads a value that would not be there.
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(*order, c.order);
}

// In newerByNumberNotText 10 beats 9, though as text "1.10" sorts before "1.9". Absent parts count
// as zero, so 1.4 equals 1.4.0.0. A higher build cannot lift a lower version: 1.3.9 build 100
// stays below 1.4 build 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseOrder,
    ::testing::Values(
        OrderCase{"newerPatch", {"1.4.3", "1"}, {"1.4.2", "9"}, std::strong_ordering::greater},
        OrderCase{"newerByNumberNotText", {"1.10", "1"}, {"1.9", "1"}, std::strong_ordering::greater},
        OrderCase{"newerMajor", {"2", "1"}, {"1.99.99", "1"}, std::strong_ordering::greater},
        OrderCase{"same", {"1.4.2", "57"}, {"1.4.2", "57"}, std::strong_ordering::equal},
        OrderCase{"trailingZeros", {"1.4", "57"}, {"1.4.0.0", "57"}, std::strong_ordering::equal},
        OrderCase{"leadingZeros", {"01.04", "057"}, {"1.4", "57"}, std::strong_ordering::equal},
        OrderCase{"newerBuild", {"1.4.2", "58"}, {"1.4.2", "57"}, std::strong_ordering::greater},
        OrderCase{"buildByNumber", {"1.4.2", "9"}, {"1.4.2", "10"}, std::strong_ordering::less},
        OrderCase{"older", {"1.3.9", "100"}, {"1.4", "1"}, std::strong_ordering::less}),
    [](const auto& info) { return info.param.name; });

struct MalformedCase {
  const char* name;
  Release release;
  std::string error;
};

class MalformedRelease : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRelease, IsAnErrorNamingTheText) {
  const MalformedCase& c = GetParam();
  const Release good{"1.0", "1"};
  // A malformed release has to give the same error on either side of the comparison.
  for (const auto& order : {compareReleases(c.release, good), compareReleases(good, c.release)}) {
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error(), c.error);
  }
}

// The message quotes the text at fault, so the build row expects "7a" and not "1.0". The tooLong
// row has a part of ten digits, refused although 1234567890 would fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRelease,
    ::testing::Values(MalformedCase{"empty", {"", "1"}, "\"\" is not a version number"},
                      MalformedCase{"emptyPart", {"1..2", "1"}, "\"1..2\" is not a version number"},
                      MalformedCase{"trailingDot", {"1.2.", "1"}, "\"1.2.\" is not a version number"},
                      MalformedCase{"letters", {"1.2b", "1"}, "\"1.2b\" is not a version number"},
                      MalformedCase{"sign", {"+1", "1"}, "\"+1\" is not a version number"},
                      MalformedCase{"space", {"1.2 ", "1"}, "\"1.2 \" is not a version number"},
                      MalformedCase{
                          "tooLong", {"1.1234567890", "1"}, "\"1.1234567890\" is not a version number"},
                      MalformedCase{"missingDash", {"\u2014", "1"}, "\"\u2014\" is not a version number"},
                      MalformedCase{"build", {"1.0", "7a"}, "\"7a\" is not a version number"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelk::updates
