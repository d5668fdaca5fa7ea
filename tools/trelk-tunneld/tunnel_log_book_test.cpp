#include "trelk-tunneld/tunnel_log_book.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelk::tunneld {
namespace {

using tunnel::TunnelLogEvent;

struct ReadCase {
  const char* name;
  int appended;
  std::size_t capacity;
  std::optional<std::uint64_t> after;
  std::vector<std::uint64_t> seqs;
  bool hasGap;
  bool wasReset;
};

class TunnelLogBookRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TunnelLogBookRead, GivesTheRecordsAfterTheAskersPosition) {
  const ReadCase& c = GetParam();
  TunnelLogBook book(0, c.capacity);
  const values::Uuid session = values::Uuid::random();
  for (int i = 0; i < c.appended; ++i) book.Append(session, {TunnelLogEvent::Stopped{i}});
  const tunnel::TunnelLogRead read = book.Read(c.after);
  std::vector<std::uint64_t> seqs;
  for (const auto& entry : read.entries) {
    seqs.push_back(entry.seq);
    EXPECT_EQ(entry.version, 1);
    EXPECT_EQ(entry.session, session);
    // Each record keeps its own event: the n-th appended carries n - 1.
    EXPECT_EQ(std::get<TunnelLogEvent::Stopped>(entry.event.payload).reason,
              static_cast<std::int64_t>(entry.seq) - 1);
  }
  EXPECT_EQ(seqs, c.seqs);
  EXPECT_EQ(read.hasGap, c.hasGap);
  EXPECT_EQ(read.wasReset, c.wasReset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelLogBookRead,
    ::testing::Values(ReadCase{"EmptyWithoutAfter", 0, 8, std::nullopt, {}, false, false},
                      ReadCase{"AllWithoutAfter", 3, 8, std::nullopt, {1, 2, 3}, false, false},
                      ReadCase{"OnlyNewerThanAfter", 3, 8, 1, {2, 3}, false, false},
                      ReadCase{"NothingNewAtTheEnd", 3, 8, 3, {}, false, false},
                      ReadCase{"DroppedRecordsAreAGap", 5, 2, std::nullopt, {4, 5}, true, false},
                      ReadCase{"AGapAfterTheAskersPosition", 5, 2, 1, {4, 5}, true, false},
                      ReadCase{"NoGapWhenTheAskerHasTheDropped", 5, 2, 3, {4, 5}, false, false},
                      ReadCase{"AfterBeyondTheLogIsAReset", 2, 8, 41, {1, 2}, false, true},
                      ReadCase{"ResetOfAnEmptyLog", 0, 8, 7, {}, false, true},
                      ReadCase{"ResetWithDroppedRecords", 5, 2, 9, {4, 5}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelLogBook, NumbersGrowByOneAcrossSessions) {
  TunnelLogBook book;
  const auto first = values::Uuid::random();
  const auto second = values::Uuid::random();
  EXPECT_EQ(book.Append(first, {TunnelLogEvent::SessionStarted{first}}).seq, 1u);
  EXPECT_EQ(book.Append(first, {TunnelLogEvent::Stopped{1}}).seq, 2u);
  EXPECT_EQ(book.Append(second, {TunnelLogEvent::SessionStarted{first}}).seq, 3u);
}

}  // namespace
}  // namespace trelk::tunneld
