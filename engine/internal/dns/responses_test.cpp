/*
 * Checks the message builders by parsing their output again and comparing fields, so a fault
 * common to Parse and Build could pass unseen here. The queries come from the helpers in
 * dns/testing.h, and damaged input is made by cutting bytes off a good query. The name length
 * limit is tested on both sides of its edge.
 */
#include "dns/responses.h"

#include <gtest/gtest.h>

#include <set>

#include "dns/testing.h"

namespace trelk::dns {
namespace {

using namespace testing;

TEST(BuildResponse, CopiesWhatTheQueryAsksAndSetsTheRest) {
  for (const QueryOptions& o : std::vector<QueryOptions>{
           {.id = 1, .recursionDesired = true},
           {.id = 0xffff, .recursionDesired = false},
           {.id = 7, .opcode = 2},
           {.id = 8, .udpSize = 1232},
       }) {
    Message query = Parse(Query("Mixed.Case.test.", TypeA, o)).value();
    // Set in the query so that a copied header would show: none of these four bits may appear in
    // the response.
    query.header.authoritative = query.header.truncated = query.header.authenticData =
        query.header.checkingDisabled = true;
    // A second question, which the response has to leave out.
    query.questions.push_back({"second.test.", TypeA, ClassIN});
    Message r = Parse(BuildResponse(query, RCodeServerFailure).value()).value();
    Header want{.id = o.id,
                .response = true,
                .opcode = o.opcode,
                .recursionDesired = o.recursionDesired,
                .recursionAvailable = true,
                .rcode = RCodeServerFailure};
    EXPECT_EQ(r.header, want) << o.id;
    ASSERT_EQ(r.questions.size(), 1u);
    EXPECT_EQ(r.questions[0], (Question{"Mixed.Case.test.", TypeA, ClassIN}));
    EXPECT_TRUE(r.answers.empty());
    EXPECT_TRUE(r.authorities.empty());
    EXPECT_TRUE(r.additionals.empty()) << "no OPT record in a response";
  }
}

TEST(ServerFailure, AnswersAQueryAndRefusesWhatDoesNotParse) {
  Message r = Parse(ServerFailure(Query("a.test.", 15, {.id = 9})).value()).value();
  EXPECT_EQ(r.header.rcode, RCodeServerFailure);
  EXPECT_EQ(r.header.id, 9);
  EXPECT_EQ(r.questions.size(), 1u);
  Bytes broken = Query("a.test.", 15);
  // The header takes 12 bytes, so 2 bytes of the name are left: the header reads well and the
  // question does not.
  broken.resize(14);
  EXPECT_FALSE(ServerFailure(broken));
  EXPECT_FALSE(ServerFailure(Bytes{1, 2, 3}));
}

TEST(UDPLimit, ThePayloadSizeOfTheOptRecordFromAFloorOf512) {
  struct Case {
    std::string name;
    Bytes query;
    size_t limit;
  };
  Bytes cut = Query("a.test.", TypeA, {.udpSize = 4096});
  // The last byte belongs to the OPT record. With it gone the query no longer parses, and the
  // limit is 512 although the 4096 is still in the bytes.
  cut.pop_back();
  for (const Case& c : std::vector<Case>{
           {"no OPT", Query("a.test.", TypeA), 512},
           {"OPT 1232", Query("a.test.", TypeA, {.udpSize = 1232}), 1232},
           {"OPT 4096", Query("a.test.", TypeA, {.udpSize = 4096}), 4096},
           {"OPT 100", Query("a.test.", TypeA, {.udpSize = 100}), 512},
           {"OPT 512", Query("a.test.", TypeA, {.udpSize = 512}), 512},
           {"OPT cut short", cut, 512},
           {"garbage", Bytes{0, 1}, 512},
       }) {
    EXPECT_EQ(UDPLimit(c.query), c.limit) << c.name;
  }
}

TEST(Truncated, KeepsHeaderAndQuestionsOnly) {
  Bytes answer = AnswerOfSize(Query("a.test.", TypeA, {.id = 77}), 1500);
  Message cut = Parse(Truncated(answer).value()).value();
  Message full = Parse(answer).value();
  // Taken from the full answer with one bit changed, so the comparison also proves that the ID and
  // the other flags survive the cut.
  Header want = full.header;
  want.truncated = true;
  EXPECT_EQ(cut.header, want);
  EXPECT_EQ(cut.questions, full.questions);
  EXPECT_TRUE(cut.answers.empty());
  EXPECT_FALSE(Truncated(Bytes{0, 1, 2}));
}

TEST(BuildQuery, OneRecursiveQuestion) {
  Message q = Parse(BuildQuery("example.com", TypeA).value()).value();
  EXPECT_TRUE(q.header.recursionDesired);
  EXPECT_FALSE(q.header.response);
  EXPECT_EQ(q.header.rcode, 0);
  EXPECT_EQ(q.questions, (std::vector<Question>{{"example.com.", TypeA, ClassIN}}));
  EXPECT_TRUE(q.additionals.empty());
  // Random IDs: 16 queries with one ID would be a one in 2^60 chance.
  std::set<uint16_t> ids;
  for (int i = 0; i < 16; ++i) ids.insert(Parse(BuildQuery("example.com", TypeA).value()).value().header.id);
  EXPECT_GT(ids.size(), 1u);
}

TEST(BuildQuery, RefusesNamesThatAreTooLong) {
  std::string label(63, 'x');
  // Three labels of 63 bytes, three dots and a label of 62: 189 + 3 + 62 = 254.
  std::string name254 = label + "." + label + "." + label + "." + std::string(62, 'x');
  ASSERT_EQ(name254.size(), 254u);
  // 253 bytes take 255 on the wire, a length byte before the first label and the zero at the end
  // being added, which is the most a name may have.
  EXPECT_TRUE(BuildQuery(name254.substr(1), TypeA)) << "253 bytes and the dot";
  auto q = BuildQuery(name254, TypeA);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "invalid name \"" + name254 + "\": the name is longer than 255 bytes");
  auto bad = BuildQuery("a..b", TypeA);
  ASSERT_FALSE(bad);
  // The reason comes from Build, and BuildQuery puts the name in front of it as it was given,
  // without the added dot.
  EXPECT_EQ(bad.error().Message(), "invalid name \"a..b\": a name has an empty label");
}

}  // namespace
}  // namespace trelk::dns
