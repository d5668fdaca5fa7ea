/*
 * Checks that text and bytes convert both ways, that parsing is strict about the form, and that
 * random identifiers carry their fixed bits and do not repeat.
 */
#include "values/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace trelk::values {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
  const auto lower = Uuid::parse("5e7d0000-0000-4000-8000-00000000a1a1");
  const auto upper = Uuid::parse("5E7D0000-0000-4000-8000-00000000A1A1");
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->string(), "5E7D0000-0000-4000-8000-00000000A1A1");
  // The first and last bytes pin the order: text is read from left to right into rising indexes.
  EXPECT_EQ(lower->bytes()[0], 0x5E);
  EXPECT_EQ(lower->bytes()[15], 0xA1);
}

TEST(Uuid, RefusesNonCanonicalText) {
  for (const char* text : {
           "",
           "5E7D0000-0000-4000-8000-00000000A1A",     // short
           "5E7D0000-0000-4000-8000-00000000A1A1F",   // long
           "5E7D00000000-4000-8000-00000000A1A1-",    // hyphen moved
           "5E7D0000-0000-4000-8000-00000000A1AG",    // not hex
           "{5E7D0000-0000-4000-8000-00000000A1A1}",  // braces
           "5E7D0000 0000 4000 8000 00000000A1A1",
       }) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIsVersion4AndRoundTrips) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::random();
    // The top four bits must be 4 and, in byte 8, the top two must be binary 10, which is 2.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_EQ(Uuid::parse(id.string()), id);
    // The set also exercises std::hash together with equality.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace trelk::values
