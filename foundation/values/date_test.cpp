/*
 * Checks that a Date counts seconds from the start of 2001, before it as well as after it, and
 * that its JSON number reads back unchanged.
 */
#include "values/date.h"

#include <gtest/gtest.h>

#include "values/json_read.h"

namespace trelk::values {
namespace {

TEST(Date, CountsFromTheStartOf2001) {
  using namespace std::chrono;
  EXPECT_EQ(Date::fromSystemClock(system_clock::time_point(seconds(978307200))), Date(0));
  EXPECT_EQ(Date::fromSystemClock(system_clock::time_point(seconds(978307200) + milliseconds(250))),
            Date(0.25));
  // The Unix epoch lies before the reference, so the count is negative: 0 - 978307200.
  EXPECT_EQ(Date::fromSystemClock(system_clock::time_point(seconds(0))), Date(-978307200));
}

TEST(Date, JsonRoundTripIsExact) {
  // Equality must hold to the last bit, also for values such as 0.1 that a double only
  // approximates.
  for (const Date date : {Date(0), Date(0.1), Date(-0.5), Date(787654321.123456789), Date(1e-9),
                          Date::distantPast(), Date::now()}) {
    const std::string text = json::Json{{"at", json::toJson(date)}}.dump();
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(json::requireDate(*parsed, "at"), date) << text;
  }
}

TEST(Date, ReadsIntegersAndRefusesOtherTypes) {
  // The number 12 is stored as an integer, which readDouble converts; the string "12" makes it
  // throw, and decode gives none.
  EXPECT_EQ(
      json::decode(json::Json{{"at", 12}}, [](const json::Json& j) { return json::requireDate(j, "at"); }),
      Date(12));
  EXPECT_FALSE(
      json::decode(json::Json{{"at", "12"}}, [](const json::Json& j) { return json::requireDate(j, "at"); }));
}

}  // namespace
}  // namespace trelk::values
