/*
 * Checks how an HTTPS answer becomes a record with a time to keep it, and how the store holds such
 * records by name. The answers are described briefly and turned into wire bytes by Build, so the
 * reader is tested on whole messages without a network. Expiry is tested with a clock variable
 * moved by hand, and the limit on names with the default clock.
 */
#include "dns/https_records.h"

#include <gtest/gtest.h>

namespace trelk::dns {
namespace {

using namespace std::chrono_literals;

// A resolver's answer to an HTTPS query for h.test.
struct Said {
  uint8_t rcode = RCodeSuccess;
  std::vector<Resource> answers{}, authorities{};
};
std::vector<uint8_t> answerOf(const Said& said) {
  Message m;
  m.header.id = 7;
  m.header.response = true;
  m.header.rcode = said.rcode;
  m.questions.push_back({"h.test.", TypeHTTPS, ClassIN});
  m.answers = said.answers;
  m.authorities = said.authorities;
  return Build(m).value();
}
Resource service(uint16_t priority, std::vector<std::string> alpn, uint32_t ttl = 300,
                 std::string target = ".", std::string owner = "h.test.") {
  SVCB s{priority, std::move(target), {}};
  // Key 1 goes in before key 3 because Parse refuses service parameters that are not in increasing
  // key order.
  if (!alpn.empty()) s.params.push_back({1, ALPNValue(alpn)});
  s.params.push_back({3, {0x01, 0xbb}});  // a port, which the engine's record never carries
  return {std::move(owner), TypeHTTPS, ClassIN, ttl, std::move(s)};
}
// An SOA whose names are compressed against the question, with the given MINIMUM.
Resource soa(uint32_t ttl, uint32_t minimum) {
  // 0xc0 0x0e points to offset 14: 12 bytes of header, then the length byte and letter of "h",
  // which leaves "test.". These twenty bytes are followed by the minimum, high byte first.
  std::vector<uint8_t> data = {0xc0, 0x0e, 0xc0, 0x0e, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
  for (int shift : {24, 16, 8, 0}) data.push_back(static_cast<uint8_t>(minimum >> shift));
  return {"test.", 6, ClassIN, ttl, Raw{data}};
}

TEST(ReadHTTPSAnswer, WhatTheResolverSaysAndForHowLong) {
  struct Case {
    std::string name;
    Said said;
    std::optional<HTTPSAnswer> want;
  };
  const Resource alias{"h.test.", 5, ClassIN, 60, Raw{{0}}};  // a CNAME's data is not read
  // The shortest time wins even over preference: with TTLs of 100 and 200 the answer is kept for
  // 100 s, though the preferred record has 200. For an absence it is the lower of the SOA's TTL
  // and minimum, so 3600 and 90 give 90, while 40 and 90 give 40.
  std::vector<Case> cases = {
      {"one record", {.answers = {service(1, {"h3", "h2"})}}, HTTPSAnswer{{true, {"h3", "h2"}}, 300s}},
      {"h2 only", {.answers = {service(1, {"h2"})}}, HTTPSAnswer{{true, {"h2"}}, 300s}},
      {"no alpn", {.answers = {service(1, {})}}, HTTPSAnswer{{true, {}}, 300s}},
      {"the most preferred of two",
       {.answers = {service(2, {"h2"}, 100), service(1, {"h3", "h2"}, 200)}},
       HTTPSAnswer{{true, {"h3", "h2"}}, 100s}},
      {"behind an alias, shortest TTL",
       {.answers = {alias, service(1, {"h2"}, 120, ".", "cdn.test.")}},
       HTTPSAnswer{{true, {"h2"}}, 60s}},
      {"alias mode to another name",
       {.answers = {service(0, {}, 50, "other.test.")}},
       HTTPSAnswer{{true, {}}, 50s}},
      {"alias mode to the root: no service",
       {.answers = {service(0, {}, 50, ".")}, .authorities = {soa(3600, 90)}},
       HTTPSAnswer{{false, {}}, 90s}},
      {"no record, SOA minimum", {.authorities = {soa(3600, 90)}}, HTTPSAnswer{{false, {}}, 90s}},
      {"no record, SOA ttl", {.authorities = {soa(40, 90)}}, HTTPSAnswer{{false, {}}, 40s}},
      {"no record, no SOA", {}, HTTPSAnswer{{false, {}}, 30s}},
      {"no such name", {.rcode = 3, .authorities = {soa(3600, 20)}}, HTTPSAnswer{{false, {}}, 20s}},
      {"server failure", {.rcode = RCodeServerFailure}, std::nullopt},
      {"refused", {.rcode = 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ReadHTTPSAnswer(answerOf(c.said));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->record, c.want->record) << c.name;
    EXPECT_EQ(got->ttl, c.want->ttl) << c.name;
  }
  EXPECT_FALSE(ReadHTTPSAnswer(std::vector<uint8_t>{1, 2, 3})) << "not a message";
  std::vector<uint8_t> query = answerOf({});
  // Clears the response bit, the top bit of the byte after the two-byte id, and leaves the rest of
  // the message valid.
  query[2] &= 0x7f;
  EXPECT_FALSE(ReadHTTPSAnswer(query)) << "a query, not an answer";
}

TEST(HTTPSRecords, KeptForTheirTimeByNormalisedName) {
  std::chrono::nanoseconds now{};
  // The clock captures `now` by reference, so assigning to it moves the store's time.
  HTTPSRecords records([&] { return now; });
  records.Keep("H.Test.", {true, {"h2"}}, 60s);
  records.Keep("none.test", {false, {}}, 10s);
  records.Keep("zero.test", {true, {"h2"}}, 0s);
  EXPECT_EQ(records.Find("h.test"), (HTTPSRecord{true, {"h2"}}));
  EXPECT_EQ(records.Find("none.test."), (HTTPSRecord{false, {}}));
  EXPECT_FALSE(records.Find("zero.test")) << "a time to live of zero keeps nothing";
  // An entry kept at 0 for 10 s is already gone at exactly 10 s.
  now = 10s;
  EXPECT_FALSE(records.Find("none.test"));
  EXPECT_TRUE(records.Find("h.test"));
  records.Keep("h.test", {true, {"h3"}}, 60s);
  // The second Keep came at 10 s, so the entry lasts until 70 s; the first would have ended at 60
  // s.
  now = 69s;
  EXPECT_EQ(records.Find("h.test"), (HTTPSRecord{true, {"h3"}})) << "kept again, for the new time";
  now = 70s;
  EXPECT_FALSE(records.Find("h.test"));
}

TEST(HTTPSRecords, ANewNamePushesOutTheOneKeptLongestAgo) {
  HTTPSRecords records;
  // The bound is inclusive, so capacity + 1 names go in and exactly one, n0, has to leave.
  for (size_t i = 0; i <= HTTPSRecords::capacity; ++i)
    records.Keep("n" + std::to_string(i) + ".test", {true, {}}, 60s);
  EXPECT_FALSE(records.Find("n0.test"));
  EXPECT_TRUE(records.Find("n1.test"));
  EXPECT_TRUE(records.Find("n" + std::to_string(HTTPSRecords::capacity) + ".test"));
}

}  // namespace
}  // namespace trelk::dns
