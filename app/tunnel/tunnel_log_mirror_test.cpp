/*
 * Drives the mirror through its public interface with hand-built replies and compares the
 * resulting record numbers, flags and watermark. The helpers turn short lists of numbers into
 * records, replies and ready mirrors, and turn held records back into numbers for comparison. Two
 * tables cover reading from a cursor and merging a reply; the later tests chain several calls,
 * where the result of one merge decides what the next one accepts.
 */
#include "tunnel/tunnel_log_mirror.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace trelk::tunnel {
namespace {

using Seqs = std::vector<std::uint64_t>;

// Cursor plus one wraps to zero at this value, so the cases built on it fail if the gap test ever
// adds to the cursor instead of subtracting it.
constexpr std::uint64_t maxSeq = std::numeric_limits<std::uint64_t>::max();

// Records differ in seq alone, so comparing numbers is enough to tell which records were kept and
// in what order.
TunnelLogEntry record(std::uint64_t seq) {
  return TunnelLogEntry{1, seq, *values::Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001"), values::Date(1),
                        TunnelLogEvent{TunnelLogEvent::Stopped{0}}};
}

TunnelLogRead reply(const Seqs& seqs, bool wasReset = false, bool hasGap = false) {
  TunnelLogRead read;
  for (auto seq : seqs) read.entries.push_back(record(seq));
  read.hasGap = hasGap;
  read.wasReset = wasReset;
  return read;
}

Seqs seqs(const std::vector<TunnelLogEntry>& entries) {
  Seqs out;
  for (const auto& entry : entries) out.push_back(entry.seq);
  return out;
}

// The limit applies to this first merge too: three records with a limit of 2 leave a mirror of
// two.
TunnelLogMirror mirrorOf(const Seqs& held, std::int64_t limit = TunnelLogMirror::defaultLimit) {
  TunnelLogMirror mirror(limit);
  mirror.apply(reply(held, true));
  return mirror;
}

// With 5, 6, 7 held, cursor 4 gives 5 - 4 = 1 and no gap, while cursor 3 gives 2 and a gap. Cursor
// zero is a real position and reports a gap of 5; a missing cursor reports none.
TEST(TunnelLogMirrorTest, ReadsFromTheCursor) {
  const struct {
    const char* name;
    Seqs held;
    std::optional<std::uint64_t> cursor;
    Seqs entries;
    bool hasGap;
    bool wasReset;
  } cases[] = {
      {"cursor at the newest", {5, 6, 7}, 7, {}, false, false},
      {"cursor above the newest: started over", {5, 6, 7}, 8, {5, 6, 7}, false, true},
      {"cursor just before the first", {5, 6, 7}, 4, {5, 6, 7}, false, false},
      {"cursor two before the first: lost one", {5, 6, 7}, 3, {5, 6, 7}, true, false},
      {"cursor inside", {5, 6, 7}, 6, {7}, false, false},
      {"no cursor", {5, 6, 7}, std::nullopt, {5, 6, 7}, false, false},
      {"cursor zero", {5, 6, 7}, 0, {5, 6, 7}, true, false},
      {"empty mirror", {}, 1000, {}, false, false},
      {"empty mirror, no cursor", {}, std::nullopt, {}, false, false},
      // A cursor at the largest value must not wrap into a false gap.
      {"cursor at the largest seq", {maxSeq - 1, maxSeq}, maxSeq, {}, false, false},
      {"cursor just below the largest seq", {maxSeq - 1, maxSeq}, maxSeq - 1, {maxSeq}, false, false},
      {"largest seq after a lost record", {maxSeq}, maxSeq - 2, {maxSeq}, true, false},
      {"started over below the largest cursor", {1, 2}, maxSeq, {1, 2}, false, true},
  };
  for (const auto& k : cases) {
    const auto mirror = mirrorOf(k.held);
    const auto read = mirror.read(k.cursor);
    EXPECT_EQ(seqs(read.entries), k.entries) << k.name;
    EXPECT_EQ(read.hasGap, k.hasGap) << k.name;
    EXPECT_EQ(read.wasReset, k.wasReset) << k.name;
    // Equality covers the limit as well as the records, so the fresh mirror must be built with the
    // same default limit.
    EXPECT_EQ(mirror, mirrorOf(k.held)) << k.name << ": a read changes nothing";
  }
}

TEST(TunnelLogMirrorTest, AppliesReplies) {
  const struct {
    const char* name;
    Seqs held;
    TunnelLogRead reply;
    Seqs after;
  } cases[] = {
      {"into an empty mirror everything", {}, reply({3, 1, 2}), {3, 1, 2}},
      {"only above the watermark", {5, 6, 7}, reply({8, 6, 9}), {5, 6, 7, 8, 9}},
      {"records of one reply are not compared with each other", {7}, reply({9, 8}), {7, 9, 8}},
      {"nothing new", {5, 6, 7}, reply({6, 7}), {5, 6, 7}},
      {"reset replaces exactly", {499, 500}, reply({2, 1, 2}, true), {2, 1, 2}},
      {"empty reset empties", {499, 500}, reply({}, true), {}},
      {"a gap flag merges like any other", {5}, reply({9}, false, true), {5, 9}},
      {"largest seq is a watermark like any other", {maxSeq}, reply({1, maxSeq}), {maxSeq}},
  };
  // The watermark is taken once per reply. For 5, 6, 7 and a reply of 8, 6, 9 it stays 7, so 6 is
  // dropped and 9 is still accepted after 8.
  for (const auto& k : cases) {
    auto mirror = mirrorOf(k.held);
    mirror.apply(k.reply);
    EXPECT_EQ(seqs(mirror.entries()), k.after) << k.name;
  }
}

TEST(TunnelLogMirrorTest, TheWatermarkIsTheLastRecordByPosition) {
  auto mirror = mirrorOf({7});
  // Both 9 and 8 lie above 7 and are appended in reply order, which leaves 8 last and makes it the
  // next watermark.
  mirror.apply(reply({9, 8}));
  EXPECT_EQ(mirror.newestSeq(), 8u);
  // Measured against 8, the 9 counts as new although one is already held, so it appears twice.
  mirror.apply(reply({9, 10}));
  EXPECT_EQ(seqs(mirror.entries()), (Seqs{7, 9, 8, 9, 10}));
  EXPECT_EQ(TunnelLogMirror().newestSeq(), std::nullopt);
}

TEST(TunnelLogMirrorTest, KeepsTheNewestUpToItsLimit) {
  Seqs many;
  for (std::uint64_t seq = 1; seq <= 5000; ++seq) many.push_back(seq);

  TunnelLogMirror mirror;
  EXPECT_EQ(mirror.limit(), 4096);
  mirror.apply(reply(many, true));
  ASSERT_EQ(mirror.entries().size(), 4096u);
  // 5000 records less the 4096 kept drops 904, so the oldest left is 905.
  EXPECT_EQ(mirror.entries().front().seq, 905u);
  EXPECT_EQ(mirror.entries().back().seq, 5000u);

  Seqs ten;
  for (std::uint64_t seq = 5001; seq <= 5010; ++seq) ten.push_back(seq);
  mirror.apply(reply(ten));
  ASSERT_EQ(mirror.entries().size(), 4096u);
  // Ten appended records push out the ten oldest, 905 to 914.
  EXPECT_EQ(mirror.entries().front().seq, 915u);
  EXPECT_EQ(mirror.entries().back().seq, 5010u);

  // What fell out below the cursor shows as lost records.
  const auto read = mirror.read(900);
  // The first record held is 915, and 915 - 900 = 15 is more than one step.
  EXPECT_TRUE(read.hasGap);
  EXPECT_EQ(read.entries.size(), 4096u);

  EXPECT_EQ(seqs(mirrorOf({1, 2, 3}, 2).entries()), (Seqs{2, 3}));
  EXPECT_EQ(seqs(mirrorOf({1, 2, 3}, 0).entries()), Seqs{});
  // The limit is raised to zero before it becomes unsigned; a bare cast of -1 would give a huge
  // limit and keep everything.
  EXPECT_EQ(seqs(mirrorOf({1, 2, 3}, -1).entries()), Seqs{});
}

// The log started over to [1, 2, 3] while the model's cursor stood at 2: its newest is not below
// the cursor, so only 3 is new and no reset shows.
TEST(TunnelLogMirrorTest, ResetBelowTheCursorIsNotSeenWhenTheNewLogCatchesUp) {
  auto mirror = mirrorOf({499, 500});
  mirror.apply(reply({1, 2, 3}, true));
  const auto read = mirror.read(2);
  EXPECT_EQ(seqs(read.entries), Seqs{3});
  EXPECT_FALSE(read.hasGap);
  EXPECT_FALSE(read.wasReset);
}

}  // namespace
}  // namespace trelk::tunnel
