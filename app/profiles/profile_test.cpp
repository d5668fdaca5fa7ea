/*
 * Checks the JSON forms, equality, lookup and printing of profiles, the library, the device state
 * and the save conflict. Most tests start from one fully filled sample profile and change a single
 * thing, so a failure points at that change. The reading tests are tables of small edits or JSON
 * texts paired with the expected outcome, and each failure message names its case. Round trips go
 * through dumped text where number precision matters.
 */
#include "profiles/profile.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "values/json_read.h"

namespace trelk::profiles {
namespace {

using values::Date;
using values::Uuid;
using Json = nlohmann::json;

// Dereferenced without a check during static initialisation, so both literals have to be valid
// UUIDs.
const Uuid someID = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
const Uuid otherID = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// Fills both optionals, so tests can remove parts instead of adding them. The date fractions .25,
// .5 and .125 are exact in binary, which lets the dates be compared with plain equality. Each call
// returns a new value that a test may change freely.
Profile sampleProfile() {
  return Profile{.id = someID,
                 .name = "Office",
                 .proxy = ProxyConfig{ProxyKind::socks5, "10.0.0.2", 1080, "user1", "s3cret/pw"},
                 .lastCheck = ProxyCheck{IPInfoResult{.address = "203.0.113.7", .countryCode = "DE"},
                                         Date(790000000.25), true},
                 .revision = 4,
                 .updatedAt = Date(790000100.5),
                 .createdAt = Date(780000000.125)};
}

Json sampleJson() { return sampleProfile().toJson(); }

TEST(Profile, JsonRoundTripKeepsEveryField) {
  const Profile profile = sampleProfile();
  const Json written = profile.toJson();
  // Checks a few keys by hand, because a round trip alone would still pass if the writer and the
  // reader both used the same wrong key.
  EXPECT_EQ(written["id"], "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
  EXPECT_EQ(written["revision"], 4);
  EXPECT_EQ(written["updatedAt"], 790000100.5);
  EXPECT_EQ(written["proxy"]["password"], "s3cret/pw");
  // Through text, as the keychain holds it.
  EXPECT_EQ(Profile::fromJson(*values::json::parse(written.dump())), profile);
}

TEST(Profile, AbsentProxyAndCheckAreLeftOut) {
  Profile profile = sampleProfile();
  profile.proxy.reset();
  profile.lastCheck.reset();
  const Json written = profile.toJson();
  EXPECT_FALSE(written.contains("proxy"));
  EXPECT_FALSE(written.contains("lastCheck"));
  // The missing keys have to read back as nullopt, not as default-constructed values, for the two
  // profiles to be equal.
  EXPECT_EQ(Profile::fromJson(written), profile);
}

TEST(Profile, ReadingRules) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*edit)(Json&);
    bool readable;
  };
  // The unedited sample is readable, so the edit alone decides each outcome. The revision case
  // uses 18446744073709551615: an integer, but above the signed limit of 9223372036854775807, so
  // it must be refused and not wrap to a negative number. The broken proxy and check cases show
  // that an optional part may be absent or null but not malformed.
  const std::vector<Case> cases = {
      {"unknown keys are ignored", [](Json& j) { j["colour"] = "blue"; }, true},
      {"null proxy reads as none", [](Json& j) { j["proxy"] = nullptr; }, true},
      {"null check reads as none", [](Json& j) { j["lastCheck"] = nullptr; }, true},
      {"missing proxy", [](Json& j) { j.erase("proxy"); }, true},
      {"integer dates", [](Json& j) { j["createdAt"] = 12; }, true},
      {"lower-case identifier", [](Json& j) { j["id"] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"; }, true},
      {"missing id", [](Json& j) { j.erase("id"); }, false},
      {"missing name", [](Json& j) { j.erase("name"); }, false},
      {"missing revision", [](Json& j) { j.erase("revision"); }, false},
      {"missing updatedAt", [](Json& j) { j.erase("updatedAt"); }, false},
      {"missing createdAt", [](Json& j) { j.erase("createdAt"); }, false},
      {"null name", [](Json& j) { j["name"] = nullptr; }, false},
      {"id not a UUID", [](Json& j) { j["id"] = "main"; }, false},
      {"name not a string", [](Json& j) { j["name"] = 7; }, false},
      {"fractional revision", [](Json& j) { j["revision"] = 1.5; }, false},
      {"revision beyond 64 bits", [](Json& j) { j["revision"] = std::numeric_limits<std::uint64_t>::max(); },
       false},
      {"date as text", [](Json& j) { j["updatedAt"] = "yesterday"; }, false},
      {"proxy of unknown kind", [](Json& j) { j["proxy"]["kind"] = "socks4"; }, false},
      {"proxy without password", [](Json& j) { j["proxy"].erase("password"); }, false},
      {"proxy not an object", [](Json& j) { j["proxy"] = "socks5://h:1"; }, false},
      {"check without address", [](Json& j) { j["lastCheck"]["info"].erase("address"); }, false},
      {"check with text udp", [](Json& j) { j["lastCheck"]["udp"] = "yes"; }, false},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so edits do not pile up.
    Json value = sampleJson();
    c.edit(value);
    EXPECT_EQ(Profile::fromJson(value).has_value(), c.readable) << c.what;
  }
  // Values that are not objects must give nullopt as well, without an exception reaching the
  // caller.
  EXPECT_EQ(Profile::fromJson(Json::array()), std::nullopt);
  EXPECT_EQ(Profile::fromJson(Json("text")), std::nullopt);
}

TEST(Profile, NullProxyReadsAsProfileWithoutProxy) {
  Json value = sampleJson();
  value["proxy"] = nullptr;
  const auto read = Profile::fromJson(value);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->proxy, std::nullopt);
  // A null proxy must not affect the check beside it, which the readable flag in the table above
  // cannot show.
  EXPECT_EQ(read->lastCheck, sampleProfile().lastCheck);
}

TEST(Profile, EqualityComparesEveryField) {
  const Profile base = sampleProfile();
  struct Case {
    const char* what;
    void (*edit)(Profile&);
  };
  // Each edit touches one field, some of them inside the proxy or the check, so a comparison that
  // skipped that field would fail here. The step of 0.001 is far above the spacing of doubles near
  // 790000100.5, about 0.0000001, so it is not rounded away.
  const std::vector<Case> cases = {
      {"id", [](Profile& p) { p.id = otherID; }},
      {"name", [](Profile& p) { p.name = "Home"; }},
      {"proxy removed", [](Profile& p) { p.proxy.reset(); }},
      {"proxy password", [](Profile& p) { p.proxy->password = "other"; }},
      {"check removed", [](Profile& p) { p.lastCheck.reset(); }},
      {"check time", [](Profile& p) { p.lastCheck->checkedAt = p.lastCheck->checkedAt.advanced(1); }},
      {"revision", [](Profile& p) { p.revision += 1; }},
      {"updatedAt", [](Profile& p) { p.updatedAt = p.updatedAt.advanced(0.001); }},
      {"createdAt", [](Profile& p) { p.createdAt = p.createdAt.advanced(-1); }},
  };
  for (const auto& c : cases) {
    Profile changed = base;
    c.edit(changed);
    EXPECT_NE(changed, base) << c.what;
  }
  // The opposite check: without it, an equality that never held would pass the loop.
  EXPECT_EQ(sampleProfile(), base);
}

TEST(Profile, DefaultProfile) {
  const Profile main = Profile::makeDefault();
  EXPECT_EQ(main.id.string(), "5E7D0000-0000-4000-8000-00000000A1A1");
  EXPECT_EQ(main.id, defaultProfileID());
  EXPECT_EQ(main.name, "Main");
  EXPECT_EQ(main.proxy, std::nullopt);
  EXPECT_EQ(main.lastCheck, std::nullopt);
  EXPECT_EQ(main.revision, 0);
  // Dates are written to JSON as numbers, so if this value changed, a default profile written
  // earlier would no longer equal a new one.
  EXPECT_EQ(main.createdAt.secondsSinceReference(), -63114076800.0);
  EXPECT_EQ(main.updatedAt, main.createdAt);
  EXPECT_EQ(Profile::makeDefault(), main);
  // Covers the smallest written form, with neither proxy nor check.
  EXPECT_EQ(Profile::fromJson(main.toJson()), main);
}

TEST(Profile, PrintedFormHidesThePassword) {
  std::ostringstream out;
  out << sampleProfile();
  // Searches for the part of the password before the slash, so a partly printed password is caught
  // too.
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
  EXPECT_NE(out.str().find("Office"), std::string::npos);
}

TEST(Library, ProfileLooksUpTheFirstWithThatIdentifier) {
  Profile first = sampleProfile();
  Profile second = sampleProfile();
  // The name is the only difference between the two, so it shows which one the lookup returned.
  second.name = "Second with the same id";
  Profile other = sampleProfile();
  other.id = otherID;
  // The outer braces fill the Library and the inner ones its vector.
  const Library library{{first, second, other}};

  ASSERT_NE(library.profile(someID), nullptr);
  EXPECT_EQ(library.profile(someID)->name, "Office");
  ASSERT_NE(library.profile(otherID), nullptr);
  EXPECT_EQ(library.profile(otherID)->id, otherID);
  // The lookup does not make up a default profile: the fixed identifier is found only if the
  // library holds it.
  EXPECT_EQ(library.profile(defaultProfileID()), nullptr);
  EXPECT_EQ(library.profile(std::nullopt), nullptr);
  EXPECT_EQ(Library{}.profile(someID), nullptr);

  const Library onlyDefault{{Profile::makeDefault()}};
  // An absent identifier gives null even when there is just one profile to choose, so any fallback
  // is up to the caller.
  EXPECT_EQ(onlyDefault.profile(std::nullopt), nullptr);
  EXPECT_NE(onlyDefault.profile(defaultProfileID()), nullptr);
}

TEST(Library, EqualityNeedsTheSameOrder) {
  Profile other = sampleProfile();
  other.id = otherID;
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((Library{{sampleProfile(), other}}), (Library{{sampleProfile(), other}}));
  EXPECT_NE((Library{{sampleProfile(), other}}), (Library{{other, sampleProfile()}}));
}

TEST(DeviceState, JsonForms) {
  struct Case {
    DeviceState state;
    Json json;
  };
  // A cursor of 0 must be written, unlike an absent one. nlohmann compares integers by value, so
  // the signed 0 in the table equals the unsigned cursor. The largest cursor,
  // 18446744073709551615, would lose digits if it passed through a double.
  const std::vector<Case> cases = {
      {{}, Json::object()},
      {{someID, std::nullopt}, {{"selectedProfileID", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"}}},
      {{std::nullopt, 0}, {{"tunnelLogCursor", 0}}},
      {{someID, std::numeric_limits<std::uint64_t>::max()},
       {{"selectedProfileID", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"},
        {"tunnelLogCursor", std::numeric_limits<std::uint64_t>::max()}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.toJson(), c.json) << c.json.dump();
    EXPECT_EQ(DeviceState::fromJson(*values::json::parse(c.json.dump())), c.state) << c.json.dump();
  }
}

TEST(DeviceState, ReadingRules) {
  struct Case {
    // Text rather than a Json value, so that a number one above the 64-bit limit can be given at
    // all.
    const char* text;
    std::optional<DeviceState> state;
  };
  const std::vector<Case> cases = {
      {R"({"selectedProfileID":null,"tunnelLogCursor":null})", DeviceState{}},
      {R"({"tunnelLogCursor":18446744073709551615,"other":1})",
       DeviceState{std::nullopt, std::numeric_limits<std::uint64_t>::max()}},
      {R"({"tunnelLogCursor":-1})", std::nullopt},
      {R"({"tunnelLogCursor":18446744073709551616})", std::nullopt},
      {R"({"tunnelLogCursor":2.5})", std::nullopt},
      {R"({"tunnelLogCursor":"7"})", std::nullopt},
      {R"({"selectedProfileID":"not-a-uuid"})", std::nullopt},
      {R"({"selectedProfileID":7})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = values::json::parse(c.text);
    // Separates bad syntax from a refused state: both give nullopt, and a typo in the table would
    // otherwise look like a correct refusal.
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(DeviceState::fromJson(*value), c.state) << c.text;
  }
}

TEST(LibraryConflict, CarriesTheStoredProfile) {
  const auto conflict = LibraryConflict::profileChanged(sampleProfile());
  EXPECT_EQ(conflict.storedProfile(), sampleProfile());
  EXPECT_EQ(conflict, LibraryConflict::profileChanged(sampleProfile()));
  Profile newer = sampleProfile();
  // Moves the revision from 4 to 5 and nothing else, which is enough to make two conflicts differ.
  newer.revision += 1;
  EXPECT_NE(conflict, LibraryConflict::profileChanged(newer));
}

}  // namespace
}  // namespace trelk::profiles
