/*
 * Merges groups of figures and checks that the later value of a key wins and that a clash is
 * logged once per flag, the flag standing for one engine. The log sink appends to a shared list
 * under a mutex, which the tests also hold while reading it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "log/log.h"

namespace trelk {
namespace {

std::mutex linesMutex;
std::vector<std::string> lines;

class MergeStats : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    // The level goes in front of the text, hence the leading 2 in the expected line.
    log::SetSink(0, [](int level, std::string_view text) {
      std::lock_guard lock(linesMutex);
      lines.push_back(std::to_string(level) + " " + std::string(text));
    });
  }
  void TearDown() override { log::Reset(); }
};

TEST_F(MergeStats, LaterGroupsWinAndTheClashIsReportedOncePerEngine) {
  struct Case {
    std::vector<tunnel::StatsGroup> groups;
    Stats merged;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{{{"a", 1}, {"b", 2}}, {{"c", 3}}}, {{"a", 1}, {"b", 2}, {"c", 3}}, {}},
      {{}, {}, {}},
      {{{{"a", 1}, {"b", 2}}, {{"b", 5}, {"c", 3}}, {{"a", 7}}},
       {{"a", 7}, {"b", 5}, {"c", 3}},
       {"2 stats: keys [b a] come from more than one source, one value is lost"}},
  };
  for (const Case& c : cases) {
    lines.clear();
    // A fresh flag for each case, so that an earlier clash cannot silence a later one.
    std::atomic<bool> reported{false};
    EXPECT_EQ(mergeStats(c.groups, reported), c.merged);
    EXPECT_EQ(mergeStats(c.groups, reported), c.merged) << "the second merge gives the same figures";
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(lines, c.logged) << "and logs nothing more";
  }
}

TEST_F(MergeStats, AnotherEngineReportsItsOwnClash) {
  const std::vector<tunnel::StatsGroup> groups = {{{"x", 1}}, {{"x", 2}}};
  std::atomic<bool> first{false}, second{false};
  (void)mergeStats(groups, first);
  (void)mergeStats(groups, first);
  (void)mergeStats(groups, second);
  std::lock_guard lock(linesMutex);
  // The first flag logs once for its two merges and the second once for its own: 1 + 1 = 2.
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace trelk
