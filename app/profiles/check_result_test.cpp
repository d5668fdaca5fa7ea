/*
 * Checks the display texts, the JSON round trips, the choice between two checks and the error
 * texts. Most tests run a table of inputs with expected outputs, and the rows hold the edge cases:
 * blanks, empty strings, letters outside A to Z and values of the wrong type. The JSON tests send
 * values through dumped text and parse it again, so they cover the written form as well as the
 * object. No keychain or defaults are needed here.
 */
#include "profiles/check_result.h"

#include <gtest/gtest.h>

#include <system_error>

#include "values/json_read.h"

namespace trelk::profiles {
namespace {

using values::Date;

// The indicator symbols for U and S, which is what the code "us" has to produce.
const std::string us = "\U0001F1FA\U0001F1F8";

// The address acts as a label: two checks with the same time still compare unequal when their
// addresses differ, which shows which one was chosen.
ProxyCheck checkAt(double seconds, std::string address = "203.0.113.7") {
  return ProxyCheck{IPInfoResult{.address = std::move(address)}, Date(seconds), std::nullopt};
}

TEST(ProxyCheck, NewerKeepsTheStrictlyLaterCheck) {
  const auto ten = checkAt(36000, "a");
  const auto tenFive = checkAt(36300, "b");
  const auto tenAgain = checkAt(36000, "c");
  EXPECT_EQ(ProxyCheck::newer(ten, tenFive), tenFive);
  EXPECT_EQ(ProxyCheck::newer(tenFive, ten), tenFive);
  // Both are at 36000 seconds, so the result must carry address "a" from the stored side and not
  // "c".
  EXPECT_EQ(ProxyCheck::newer(ten, tenAgain), ten);
  EXPECT_EQ(ProxyCheck::newer(std::nullopt, ten), ten);
  EXPECT_EQ(ProxyCheck::newer(ten, std::nullopt), ten);
  EXPECT_EQ(ProxyCheck::newer(std::nullopt, std::nullopt), std::nullopt);
}

TEST(FlagEmoji, TwoLettersInAnyCase) {
  struct Case {
    std::string code;
    std::optional<std::string> flag;
  };
  // The refused rows fail for different reasons. "usa", "u", " us" and the empty code do not have
  // two scalars, and neither does "u" with a combining accent before "s", which has three. "u1"
  // and "és" have two, but one of them is outside A to Z after upper-casing.
  const std::vector<Case> cases = {
      {"us", us},
      {"US", us},
      {"uS", us},
      {"de", "\U0001F1E9\U0001F1EA"},
      {"az", "\U0001F1E6\U0001F1FF"},
      {"\u00DF", "\U0001F1F8\U0001F1F8"},  // full case mapping: "ß" upper-cases to "SS"
      {"usa", std::nullopt},
      {"u", std::nullopt},
      {" us", std::nullopt},
      {"u1", std::nullopt},
      {"", std::nullopt},
      {"\u00E9s", std::nullopt},
      {"u\u0301s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flagEmoji(c.code), c.flag) << c.code;
}

TEST(IPInfoResult, DisplayTexts) {
  struct Case {
    IPInfoResult info;
    std::optional<std::string> flagAndCountry;
    std::optional<std::string> location;
    std::optional<std::string> network;
  };
  // Each row gives the info, then the caption, the location and the network text. The first shows
  // that only the caption trims the country. With a country of three blanks the caption is the
  // bare flag, while the location keeps them after the joining space, four in total.
  const std::vector<Case> cases = {
      {{.address = "a", .country = "  United States \n", .countryCode = "us"},
       us + " United States",
       us + "   United States \n",
       std::nullopt},
      {{.address = "a", .country = "Germany"}, "Germany", "Germany", std::nullopt},
      {{.address = "a", .country = "   ", .countryCode = "US"}, us, us + "    ", std::nullopt},
      {{.address = "a", .countryCode = "usa"}, std::nullopt, std::nullopt, std::nullopt},
      {{.address = "a", .city = "Austin", .country = "United States", .countryCode = "US"},
       us + " United States",
       us + " Austin, United States",
       std::nullopt},
      {{.address = "a", .city = "", .region = "Texas", .country = "", .countryCode = "xx1"},
       std::nullopt,
       "Texas",
       std::nullopt},
      {{.address = "a", .countryCode = "US"}, us, us, std::nullopt},
      {{.address = "a"}, std::nullopt, std::nullopt, std::nullopt},
      {{.address = "a", .isp = "Example Net", .asn = "AS64500"},
       std::nullopt,
       std::nullopt,
       "Example Net \u00B7 AS64500"},
      {{.address = "a", .asn = "AS64500"}, std::nullopt, std::nullopt, "AS64500"},
      {{.address = "a", .isp = "", .asn = "AS64500"}, std::nullopt, std::nullopt, "AS64500"},
      {{.address = "a", .hostname = "h", .postal = "1", .timezone = "UTC", .organization = "Org"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  // The rows have no names, so the index in the message is what identifies a failing one.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.info.flagAndCountry(), c.flagAndCountry) << "case " << i;
    EXPECT_EQ(c.info.locationText(), c.location) << "case " << i;
    EXPECT_EQ(c.info.networkText(), c.network) << "case " << i;
  }
}

// The tests dereference the result directly, so the text passed in has to be valid JSON.
std::optional<nlohmann::json> parse(const char* text) { return values::json::parse(text); }

TEST(IPInfoResult, Json) {
  const IPInfoResult full{.address = "203.0.113.7",
                          .hostname = "h",
                          .city = "c",
                          .region = "r",
                          .country = "n",
                          .countryCode = "US",
                          .postal = "p",
                          .latitude = 30.25,
                          .longitude = -97.75,
                          .timezone = "t",
                          .isp = "i",
                          .organization = "o",
                          .asn = "AS1"};
  // With every field set, a key spelled differently in toJson and fromJson would lose its value
  // and break the equality.
  EXPECT_EQ(IPInfoResult::fromJson(*parse(full.toJson().dump().c_str())), full);
  EXPECT_EQ(IPInfoResult{.address = "a"}.toJson().dump(), R"({"address":"a"})");

  // Reading is tolerant in three ways: a whole number serves as a double, null counts as absent,
  // and an unknown key is ignored.
  const auto lenient =
      IPInfoResult::fromJson(*parse(R"({"address":"a","latitude":52,"city":null,"other":1})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->latitude, 52.0);
  EXPECT_EQ(lenient->city, std::nullopt);
  // These go too far: no address, an address that is a number, and a latitude that is text.
  for (const char* text : {R"({"city":"c"})", R"({"address":1})", R"({"address":"a","latitude":"52"})"}) {
    EXPECT_FALSE(IPInfoResult::fromJson(*parse(text))) << text;
  }
}

TEST(ProxyCheck, Json) {
  // The fractional time checks that parts of a second survive the trip, and the false checks that
  // it is kept apart from an absent udp.
  const ProxyCheck withUdp{IPInfoResult{.address = "a", .country = "n"}, Date(787654321.125), false};
  EXPECT_EQ(ProxyCheck::fromJson(*parse(withUdp.toJson().dump().c_str())), withUdp);

  const auto withoutUdp = ProxyCheck::fromJson(*parse(R"({"info":{"address":"a"},"checkedAt":1.5})"));
  ASSERT_TRUE(withoutUdp);
  EXPECT_EQ(withoutUdp->udp, std::nullopt);
  EXPECT_EQ(withoutUdp->checkedAt, Date(1.5));
  // Absent must stay absent when written again, not turn into null or false.
  EXPECT_FALSE(withoutUdp->toJson().contains("udp"));

  // Refused in turn: info without an address, no checkedAt, no info, and a udp that is text.
  for (const char* text : {R"({"info":{"city":"c"},"checkedAt":1})", R"({"info":{"address":"a"}})",
                           R"({"checkedAt":1})", R"({"info":{"address":"a"},"checkedAt":1,"udp":"yes"})"}) {
    EXPECT_FALSE(ProxyCheck::fromJson(*parse(text))) << text;
  }
}

TEST(ProxyCheckResult, Json) {
  const auto reply =
      ProxyCheckResult::fromJson(*parse(R"({"ip":{"address":"a","countryCode":"US"},"udp":true})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ip, (IPInfoResult{.address = "a", .countryCode = "US"}));
  EXPECT_EQ(reply->udp, true);
  // Unlike ProxyCheck, this record has no required key, so an empty object is a valid result.
  EXPECT_EQ(ProxyCheckResult::fromJson(*parse("{}")), ProxyCheckResult{});
  EXPECT_EQ(ProxyCheckResult{}.toJson().dump(), "{}");
  EXPECT_EQ(ProxyCheckResult::fromJson(*parse(reply->toJson().dump().c_str())), reply);
  // An ip that is present but malformed is not treated as absent; it fails the whole result.
  EXPECT_FALSE(ProxyCheckResult::fromJson(*parse(R"({"ip":{"city":"c"}})")));
}

TEST(IPCheckState, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(IPCheckState::idle(), IPCheckState::idle());
  EXPECT_NE(IPCheckState::idle(), IPCheckState::checking());
  EXPECT_EQ(IPCheckState::error("x"), IPCheckState::error("x"));
  EXPECT_NE(IPCheckState::error("x"), IPCheckState::error("y"));
  // Both sides are Success, so the difference has to come from comparing the payload.
  EXPECT_NE(IPCheckState::success({}), IPCheckState::success({.udp = true}));
}

struct ResolveFailure {};  // stands for any other error type

TEST(CheckErrorMessage, TextsForEveryError) {
  EXPECT_EQ(checkErrorMessage(IPCheckError::allFailed), "All services timed out");
  EXPECT_EQ(checkErrorMessage(IPCheckError::invalidResponse), "Could not parse the response");
  EXPECT_EQ(checkErrorMessage(IPCheckError::cancelled), "Cancelled");
  EXPECT_EQ(checkErrorMessage(IPCheckError::unsupportedKind), "This proxy type is not supported yet");
  // A validation error keeps its own description, including the rejected number, instead of the
  // general text.
  EXPECT_EQ(checkErrorMessage(ProxyConfigError::invalidPort(70000)),
            "Port 70000 is outside the range 1\u201365535");
  EXPECT_EQ(checkErrorMessage(ResolveFailure{}), "Check failed");
  // An error code has no overload of its own and takes the catch-all template, so even timed_out
  // gives the general text and not the one for allFailed.
  EXPECT_EQ(checkErrorMessage(std::make_error_code(std::errc::timed_out)), "Check failed");

  using AnyCheckError = std::variant<ProxyConfigError, IPCheckError, ResolveFailure>;
  // The variant overload is more specialized than the catch-all, so it is chosen and visits the
  // held alternative, which then picks its own overload.
  EXPECT_EQ(checkErrorMessage(AnyCheckError{ProxyConfigError::emptyHost()}), "Enter the proxy address");
  EXPECT_EQ(checkErrorMessage(AnyCheckError{IPCheckError::allFailed}), "All services timed out");
  EXPECT_EQ(checkErrorMessage(AnyCheckError{ResolveFailure{}}), "Check failed");
}

}  // namespace
}  // namespace trelk::profiles
