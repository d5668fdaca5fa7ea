/*
 * Drives an Updater on a manual executor and clock, with a fetcher that holds each fetch until
 * answer() ends it, so a day passes in one call and a check can be stopped halfway. The fixture
 * keeps the settings in a temporary folder and records in told_ what observers are told. Tests
 * count fetches by the size of fetcher_.urls, often one second before a check is due and again
 * when it is.
 */
#include "updates/updater.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "peers.h"
#include "runtime/manual_executor.h"
#include "updates/testing/held_fetcher.h"

namespace trelk::updates {
namespace {

using namespace std::chrono_literals;
using testing::feedOf;
using testing::HeldFetcher;

constexpr const char* kFeedUrl = "https://127.0.0.1:9/feed.json";
const Release kCurrent{"1.4.2", "57"};

class UpdaterTest : public ::testing::Test {
 protected:
  // The variable has to be set before settings() first opens the domain, so that the tests work in
  // the temporary folder and not in the user's own configuration. The fixed date makes the stored
  // times the same on each run.
  UpdaterTest() {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    executor_.clock().set(
        runtime::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1).time_since_epoch()));
  }
  ~UpdaterTest() override { unsetenv("XDG_CONFIG_HOME"); }

  // Opens the domain anew on each call, which lets a test read what an updater stored, or store an
  // answer before the next updater is built.
  static defaults::UserDefaults settings() {
    return *defaults::UserDefaults::standard("net.trelk.proxy.test");
  }

  // The observer writes to told_, so the updater must not outlive the fixture. It is returned
  // without being started, so that tests can look at it before start().
  std::unique_ptr<Updater> make(Release current = kCurrent) {
    auto updater =
        std::make_unique<Updater>(executor_, executor_.clock(), fetcher_, settings(), current, kFeedUrl);
    updater->addObserver([this](Updater::Member member) { told_.push_back(member); });
    return updater;
  }
  std::size_t toldOf(Updater::Member member) const { return std::count(told_.begin(), told_.end(), member); }

  testpeers::TempDir dir_;
  runtime::ManualExecutor executor_;
  HeldFetcher fetcher_;
  std::vector<Updater::Member> told_;
};

TEST_F(UpdaterTest, NoCheckCanStartBeforeTheUpdaterStarts) {
  auto updater = make();
  EXPECT_FALSE(updater->canCheck());
  updater->checkForUpdates();
  EXPECT_TRUE(fetcher_.urls.empty());
  updater->start();
  // The second start() returns early, which the single canCheck notification below shows.
  updater->start();
  EXPECT_TRUE(updater->canCheck());
  EXPECT_EQ(toldOf(Updater::Member::canCheck), 1u);
}

TEST_F(UpdaterTest, NoCheckCanStartWhileOneRuns) {
  auto updater = make();
  updater->start();
  // Drops the canCheck notification from start(), leaving those of the check itself.
  told_.clear();
  updater->checkForUpdates();
  EXPECT_FALSE(updater->canCheck());
  EXPECT_EQ(updater->status(), (CheckStatus{Checking{}, false}));
  // Ignored, as the first fetch is still held: one URL is recorded, not two.
  updater->checkForUpdates();
  EXPECT_EQ(fetcher_.urls, std::vector<std::string>{kFeedUrl});
  fetcher_.answer(feedOf("1.4.2", "57"));
  EXPECT_TRUE(updater->canCheck());
  // The order that check() and finish() keep: canCheck off, Checking, the result, canCheck on.
  EXPECT_EQ(told_, (std::vector{Updater::Member::canCheck, Updater::Member::status, Updater::Member::status,
                                Updater::Member::canCheck}));
}

struct OutcomeCase {
  const char* name;
  Release current;
  FeedFetcher::Result reply;
  CheckState state;
};

class CheckOutcome : public UpdaterTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CheckOutcome, ShowsWhatTheFeedSays) {
  const OutcomeCase& c = GetParam();
  auto updater = make(c.current);
  updater->start();
  updater->checkForUpdates();
  fetcher_.answer(c.reply);
  EXPECT_EQ(updater->status(), (CheckStatus{c.state, false}));
  EXPECT_TRUE(updater->canCheck());
}

// What feedOf("1.5", "60") parses to; the page and notes have to match the ones feedOf fills in.
const Feed kNewer{{"1.5", "60"}, "https://trelk.test/download", "Faster checks."};

// The older row has a higher build, 80 against 57, but 1.3 is below 1.4.2, so no update is
// offered. In ownVersionMissing the feed is well formed and the error comes from the running app's
// release, hence the longer message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOutcome,
    ::testing::Values(
        OutcomeCase{"newer", kCurrent, feedOf("1.5", "60"), UpdateAvailable{kNewer}},
        OutcomeCase{"newerBuild", kCurrent, feedOf("1.4.2", "58"),
                    UpdateAvailable{Feed{{"1.4.2", "58"}, "https://trelk.test/download", "Faster checks."}}},
        OutcomeCase{"same", kCurrent, feedOf("1.4.2", "57"), UpToDate{}},
        OutcomeCase{"older", kCurrent, feedOf("1.3", "80"), UpToDate{}},
        OutcomeCase{"malformed", kCurrent, std::string("{}"),
                    CheckFailed{"The update feed is malformed: \"version\" is missing."}},
        OutcomeCase{"fetchFailed", kCurrent,
                    std::unexpected(std::string("The update server can't be reached.")),
                    CheckFailed{"The update server can't be reached."}},
        OutcomeCase{
            "ownVersionMissing", Release{"\u2014", "\u2014"}, feedOf("1.5", "60"),
            CheckFailed{"This app's own version can't be compared: \"\u2014\" is not a version number."}}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdaterTest, ChecksNothingByItselfUntilAllowed) {
  auto updater = make();
  updater->start();
  EXPECT_EQ(updater->consent(), Consent::notAsked);
  // Three intervals long, so a timer armed without consent would have fired.
  executor_.advanceBy(72h);
  EXPECT_TRUE(fetcher_.urls.empty());
  updater->setAutomaticChecks(false);
  executor_.advanceBy(72h);
  EXPECT_TRUE(fetcher_.urls.empty());
}

TEST_F(UpdaterTest, OnceAllowedChecksAtOnceThenEveryDay) {
  auto updater = make();
  updater->start();
  updater->setAutomaticChecks(true);
  // No check was made yet, so the delay is zero; the check still goes through the executor and
  // starts when that runs.
  executor_.runUntilIdle();
  ASSERT_EQ(fetcher_.urls.size(), 1u);
  EXPECT_EQ(updater->status(), (CheckStatus{Checking{}, true}));
  EXPECT_FALSE(updater->canCheck());
  fetcher_.answer(feedOf("1.4.2", "57"));
  EXPECT_EQ(updater->status(), (CheckStatus{UpToDate{}, true}));

  executor_.advanceBy(24h - 1s);
  EXPECT_EQ(fetcher_.urls.size(), 1u);
  executor_.advanceBy(1s);
  EXPECT_EQ(fetcher_.urls.size(), 2u);
  // A failed check counts for the day too: the third fetch comes 24 hours after it.
  fetcher_.answer(std::unexpected(std::string("offline")));
  executor_.advanceBy(24h);
  EXPECT_EQ(fetcher_.urls.size(), 3u);
}

// The answer and the day between checks hold for the run when nothing can be stored: no settings
// domain at all, or a settings folder that cannot be made (a file stands in its place).
TEST_F(UpdaterTest, WithoutStoredSettingsTheAnswerAndTheDayHoldForTheRun) {
  const struct {
    const char* name;
    bool domain;
  } cases[] = {{"no settings domain", false}, {"settings that cannot be written", true}};
  // Matters to the second case; the first has no settings to write.
  std::ofstream(std::filesystem::path(dir_.path()) / "trelk-proxy") << "in the way";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fetcher, so the counts below have to start from zero.
    fetcher_.urls.clear();
    Updater updater(executor_, executor_.clock(), fetcher_,
                    c.domain ? std::optional(settings()) : std::nullopt, kCurrent, kFeedUrl);
    updater.start();
    EXPECT_EQ(updater.consent(), Consent::notAsked);
    updater.setAutomaticChecks(true);
    EXPECT_EQ(updater.consent(), Consent::allowed);
    executor_.runUntilIdle();
    ASSERT_EQ(fetcher_.urls.size(), 1u);
    fetcher_.answer(feedOf("1.4.2", "57"));
    executor_.advanceBy(24h - 1s);
    EXPECT_EQ(fetcher_.urls.size(), 1u) << "the next check waits a day";
    executor_.advanceBy(1s);
    EXPECT_EQ(fetcher_.urls.size(), 2u);
    // Leaves no fetch held; otherwise the next case's answer() would end this one, whose updater
    // is gone by then.
    fetcher_.answer(feedOf("1.4.2", "57"));
  }
}

TEST_F(UpdaterTest, TheDayCountsFromTheLastCheckOfAnEarlierRun) {
  {
    auto updater = make();
    updater->start();
    updater->checkForUpdates();
    fetcher_.answer(feedOf("1.4.2", "57"));
  }
  // The first updater was given no answer, so one is stored directly for the second to find when
  // it is built.
  ASSERT_TRUE(settings().setBoolean(kAutomaticChecksKey, true));
  executor_.advanceBy(10h);
  auto updater = make();
  EXPECT_EQ(updater->consent(), Consent::allowed);
  updater->start();
  // 10 hours passed between the runs, so 14 of the 24 are left.
  executor_.advanceBy(14h - 1s);
  EXPECT_EQ(fetcher_.urls.size(), 1u);
  executor_.advanceBy(1s);
  EXPECT_EQ(fetcher_.urls.size(), 2u);
}

TEST_F(UpdaterTest, TheUsersCheckStartsTheDayAfresh) {
  auto updater = make();
  updater->start();
  updater->setAutomaticChecks(true);
  executor_.runUntilIdle();
  fetcher_.answer(feedOf("1.4.2", "57"));
  executor_.advanceBy(20h);
  // At 20 hours, four before the automatic check was due; check() cancels that timer.
  updater->checkForUpdates();
  // The day passes while the user's check runs: no second check joins it.
  executor_.advanceBy(8h);
  EXPECT_EQ(fetcher_.urls.size(), 2u);
  fetcher_.answer(feedOf("1.5", "60"));
  EXPECT_EQ(updater->status(), (CheckStatus{UpdateAvailable{kNewer}, false}));
  // The day runs from the answer at 28 hours, not from the request at 20, so the next check is due
  // at 52.
  executor_.advanceBy(24h - 1s);
  EXPECT_EQ(fetcher_.urls.size(), 2u);
  executor_.advanceBy(1s);
  EXPECT_EQ(fetcher_.urls.size(), 3u);
}

TEST_F(UpdaterTest, DecliningCancelsTheNextCheck) {
  auto updater = make();
  updater->start();
  updater->setAutomaticChecks(true);
  executor_.runUntilIdle();
  fetcher_.answer(feedOf("1.4.2", "57"));
  updater->setAutomaticChecks(false);
  // Read through a newly opened domain, so it shows the stored answer and not the updater's own.
  EXPECT_EQ(settings().boolean(kAutomaticChecksKey), false);
  executor_.advanceBy(72h);
  EXPECT_EQ(fetcher_.urls.size(), 1u);
}

TEST_F(UpdaterTest, TheSameAnswerTwiceNotifiesOnce) {
  auto updater = make();
  // Consent can change before start(), and observers are told; schedule() then returns without
  // arming a timer.
  updater->setAutomaticChecks(true);
  updater->setAutomaticChecks(true);
  EXPECT_EQ(toldOf(Updater::Member::consent), 1u);
  // Not started: allowing alone starts no check.
  executor_.advanceBy(48h);
  EXPECT_TRUE(fetcher_.urls.empty());
}

TEST_F(UpdaterTest, AFetchEndingAfterTheUpdaterIsGoneIsDropped) {
  auto updater = make();
  updater->start();
  updater->checkForUpdates();
  // Destroys self_ while the fetcher still holds the callback, whose weak pointer then no longer
  // locks, so finish() is not called.
  updater.reset();
  const std::size_t told = told_.size();
  fetcher_.answer(feedOf("1.5", "60"));
  EXPECT_EQ(told_.size(), told);
}

}  // namespace
}  // namespace trelk::updates
