/*
 * Checks TunnelLogBook, an in-memory log that numbers records as they are appended and gives a
 * reader what came after its last known number. One table of cases appends small records and
 * compares the numbers, gap flag and reset flag that Read returns. A second table appends events
 * with long texts and compares what Append stored. The plain tests cover numbering across sessions
 * and the limit on total size. Each test builds its own books, so no state passes between them.
 */
#include "trelk-tunneld/tunnel_log_book.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelk::tunneld {
namespace {

using tunnel::TunnelLogEvent;

struct ReadCase {
  // Becomes the end of the test's name, so it must be unique in its list and hold just letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::uint64_t last;  // the number the log goes on from
  int appended;
  std::size_t capacity;
  // No value means the asker has nothing yet and wants whatever is still held.
  std::optional<std::uint64_t> after;
  std::vector<std::uint64_t> seqs;
  // Set when the oldest number available is above the asker's position plus one, with no position
  // or a reset counting as 0. With 4 and 5 held, an asker at 1 misses 2 and 3, while one at 3
  // misses nothing.
  bool hasGap;
  // Set when the asker's position is above the last number given out, so it can't come from this
  // log: 41 after two records, or 8 when the log goes on from 7. An equal position is no reset.
  bool wasReset;
};

class TunnelLogBookRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TunnelLogBookRead, GivesTheRecordsAfterTheAskersPosition) {
  const ReadCase& c = GetParam();
  TunnelLogBook book(c.last, c.capacity);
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
              static_cast<std::int64_t>(entry.seq - c.last) - 1);
  }
  // Compares order as well as content: the oldest record comes first.
  EXPECT_EQ(seqs, c.seqs);
  EXPECT_EQ(read.hasGap, c.hasGap);
  EXPECT_EQ(read.wasReset, c.wasReset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelLogBookRead,
    ::testing::Values(ReadCase{"EmptyWithoutAfter", 0, 0, 8, std::nullopt, {}, false, false},
                      ReadCase{"AllWithoutAfter", 0, 3, 8, std::nullopt, {1, 2, 3}, false, false},
                      ReadCase{"OnlyNewerThanAfter", 0, 3, 8, 1, {2, 3}, false, false},
                      ReadCase{"NothingNewAtTheEnd", 0, 3, 8, 3, {}, false, false},
                      ReadCase{"DroppedRecordsAreAGap", 0, 5, 2, std::nullopt, {4, 5}, true, false},
                      ReadCase{"AGapAfterTheAskersPosition", 0, 5, 2, 1, {4, 5}, true, false},
                      ReadCase{"NoGapWhenTheAskerHasTheDropped", 0, 5, 2, 3, {4, 5}, false, false},
                      ReadCase{"AfterBeyondTheLogIsAReset", 0, 2, 8, 41, {1, 2}, false, true},
                      ReadCase{"ResetOfAnEmptyLog", 0, 0, 8, 7, {}, false, true},
                      ReadCase{"ResetWithDroppedRecords", 0, 5, 2, 9, {4, 5}, true, true},
                      // A log that goes on from an earlier one's last number.
                      ReadCase{"GoesOnFromTheAskersPosition", 7, 2, 8, 7, {8, 9}, false, false},
                      ReadCase{"TheEarlierLogsRecordsAreAGap", 7, 2, 8, std::nullopt, {8, 9}, true, false},
                      ReadCase{"AnAskerBehindTheEarlierLogHasAGap", 7, 2, 8, 5, {8, 9}, true, false},
                      ReadCase{"NothingYetAfterTheEarlierLog", 7, 0, 8, 7, {}, false, false},
                      ReadCase{"BeyondTheEarlierLogIsAReset", 7, 0, 8, 8, {}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelLogBook, NumbersGrowByOneAcrossSessions) {
  TunnelLogBook book;
  const auto first = values::Uuid::random();
  const auto second = values::Uuid::random();
  EXPECT_EQ(book.Append(first, {TunnelLogEvent::SessionStarted{first}}).seq, 1u);
  EXPECT_EQ(book.Append(first, {TunnelLogEvent::Stopped{1}}).seq, 2u);
  // A new session doesn't restart the count, so one position is enough to follow the whole log.
  EXPECT_EQ(book.Append(second, {TunnelLogEvent::SessionStarted{first}}).seq, 3u);
}

struct TextCase {
  const char* name;
  std::string text;
  // Left empty in the uncut cases, where the test doesn't read it.
  std::string kept;  // what stays of it before the mark; the whole text when it is not cut
  bool cut;
};

class TunnelLogBookText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TunnelLogBookText, ALongTextIsCutWithAMarkOnACharacterBoundary) {
  const TextCase& c = GetParam();
  // The mark gives the size before the cut, 1200 for 400 euro signs, and is added after the kept
  // bytes, so a stored text can exceed kMaxTextBytes by the mark's length.
  const std::string mark = "… (cut from " + std::to_string(c.text.size()) + " bytes)";
  const std::string expected = c.cut ? c.kept + mark : c.text;
  TunnelLogBook book;
  const values::Uuid session = values::Uuid::random();
  const auto& failed = book.Append(session, {TunnelLogEvent::Failed{tunnel::FailureStage::core, c.text}});
  EXPECT_EQ(std::get<TunnelLogEvent::Failed>(failed.event.payload).reason, expected);
  EXPECT_NO_THROW(failed.toJson().dump()) << "what is kept is whole UTF-8";

  // The limit also holds for a text nested deeper in an event, and a short field beside it stays
  // as it was.
  profiles::ProxyCheck check;
  check.info.address = "192.0.2.7";
  check.info.organization = c.text;
  const auto& checked =
      book.Append(session, {TunnelLogEvent::StartCheck{values::Uuid::random(), std::string(64, 'a'), check}});
  const auto& info = std::get<TunnelLogEvent::StartCheck>(checked.event.payload).check.info;
  EXPECT_EQ(info.organization, expected);
  EXPECT_EQ(info.address, "192.0.2.7");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelLogBookText,
    ::testing::Values(
        TextCase{"Short", "could not resolve the proxy host", "", false},
        TextCase{"AtTheLimit", std::string(TunnelLogBook::kMaxTextBytes, 'h'), "", false},
        TextCase{"OneByteOver", std::string(TunnelLogBook::kMaxTextBytes + 1, 'h'),
                 std::string(TunnelLogBook::kMaxTextBytes, 'h'), true},
        TextCase{"AHugeHost", "could not resolve the proxy host \"" + std::string(3 << 20, 'h') + "\"",
                 "could not resolve the proxy host \"" + std::string(TunnelLogBook::kMaxTextBytes - 34, 'h'),
                 true},
        // 1024 is no multiple of the three bytes of "€": the cut backs off to 1023.
        TextCase{"ACharacterAcrossTheLimit",
                 [] {
                   std::string text;
                   for (int i = 0; i < 400; ++i) text += "€";
                   return text;
                 }(),
                 [] {
                   std::string text;
                   for (int i = 0; i < 341; ++i) text += "€";
                   return text;
                 }(),
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelLogBook, KeepsNoMoreThanItsSizeAndAlwaysTheNewest) {
  TunnelLogBook book;
  const values::Uuid session = values::Uuid::random();
  // Records as large as cut texts allow; the count alone would keep them all.
  const std::string reason(3 * TunnelLogBook::kMaxTextBytes, '\x01');
  for (int i = 0; i < 400; ++i)
    book.Append(session, {TunnelLogEvent::Failed{tunnel::FailureStage::core, reason}});
  const tunnel::TunnelLogRead all = book.Read(std::nullopt);
  EXPECT_TRUE(all.hasGap) << "the oldest went";
  // Stops the test here if nothing was kept, since back() on an empty list is undefined.
  ASSERT_FALSE(all.entries.empty());
  EXPECT_EQ(all.entries.back().seq, 400u);
  // The allowance covers a comma per record and the object around the list.
  EXPECT_LE(all.toJson().dump().size(), TunnelLogBook::kMaxBytes + all.entries.size() + 64);
  EXPECT_GT(all.toJson().dump().size(), TunnelLogBook::kMaxBytes / 2) << "it keeps what fits";

  // Room for 8 records but just 16 bytes, less than one record's session id takes as text. The
  // size limit therefore decides: the second append pushes out the first, yet the newest record
  // stays.
  TunnelLogBook tiny(0, 8, 16);
  EXPECT_EQ(tiny.Append(session, {TunnelLogEvent::Stopped{1}}).seq, 1u);
  EXPECT_EQ(tiny.Read(std::nullopt).entries.size(), 1u) << "a record larger than the size stays alone";
  tiny.Append(session, {TunnelLogEvent::Stopped{2}});
  EXPECT_EQ(tiny.Read(std::nullopt).entries.front().seq, 2u);
}

}  // namespace
}  // namespace trelk::tunneld
