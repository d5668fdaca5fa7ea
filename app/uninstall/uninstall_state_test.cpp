/*
 * Checks the plain values of the uninstall sequence without running it: equality of outcomes and
 * states, the mapping from the helper's removal, and what a report derives from its outcomes.
 */
#include "uninstall/uninstall_state.h"

#include <gtest/gtest.h>

namespace trelk::uninstall {
namespace {

using Step = UninstallStep;
using tunnel::ExtensionRemoval;

TEST(UninstallOutcomeTest, FailuresAreEqualOnlyWithEqualTexts) {
  EXPECT_EQ(UninstallOutcome::failed("a"), UninstallOutcome::failed("a"));
  EXPECT_NE(UninstallOutcome::failed("a"), UninstallOutcome::failed("b"));
  EXPECT_NE(UninstallOutcome::done(), UninstallOutcome::skipped());
  // Both messages are empty here, so only the case tells the two apart.
  EXPECT_NE(UninstallOutcome::failed(""), UninstallOutcome::done());
}

TEST(UninstallOutcomeTest, TheHelpersRemovalMapsOneToOne) {
  EXPECT_EQ(UninstallOutcome::of(ExtensionRemoval::done()), UninstallOutcome::done());
  EXPECT_EQ(UninstallOutcome::of(ExtensionRemoval::afterRestart()), UninstallOutcome::afterRestart());
  EXPECT_EQ(UninstallOutcome::of(ExtensionRemoval::failed("gone")), UninstallOutcome::failed("gone"));
}

TEST(UninstallReportTest, FailedStepsInStepOrderWhateverTheMapHolds) {
  UninstallReport report;
  EXPECT_TRUE(report.failedSteps().empty());
  // Added out of step order, with removeExtension left out, so that the expected list shows both
  // the sorting and the handling of a gap.
  report.outcomes.emplace(Step::clearData, UninstallOutcome::failed("c"));
  report.outcomes.emplace(Step::stopTunnel, UninstallOutcome::done());
  report.outcomes.emplace(Step::removeConfiguration, UninstallOutcome::failed("r"));
  report.outcomes.emplace(Step::deleteProfiles, UninstallOutcome::skipped());
  EXPECT_EQ(report.failedSteps(), (std::vector{Step::removeConfiguration, Step::clearData}))
      << "the missing removeExtension does not count";
  EXPECT_FALSE(report.needsRestart());
  // The same report now gets its first afterRestart outcome, which alone turns the answer to true.
  report.outcomes.emplace(Step::removeExtension, UninstallOutcome::afterRestart());
  EXPECT_TRUE(report.needsRestart());
}

TEST(UninstallStateTest, EqualityComparesTheCaseAndItsOwnPayload) {
  UninstallReport some;
  some.outcomes.emplace(Step::stopTunnel, UninstallOutcome::done());
  EXPECT_EQ(UninstallState::working(Step::clearData), UninstallState::working(Step::clearData));
  EXPECT_NE(UninstallState::working(Step::clearData), UninstallState::working(Step::stopTunnel));
  // Both hold stopTunnel in their step field, so the inequality must come from the case.
  EXPECT_NE(UninstallState::working(Step::stopTunnel), UninstallState::confirming());
  EXPECT_NE(UninstallState::finished(some), UninstallState::finished({}));
  EXPECT_EQ(UninstallState::finished(some), UninstallState::finished(some));
  EXPECT_EQ(UninstallState::confirming().step(), std::nullopt);
  EXPECT_EQ(UninstallState::working(Step::deleteProfiles).step(), Step::deleteProfiles);
  EXPECT_EQ(UninstallState::waitingForApproval().report(), nullptr);
  // The pointer leads into a temporary state that ends with this statement, so it is compared and
  // not kept.
  ASSERT_NE(UninstallState::finished(some).report(), nullptr);
}

}  // namespace
}  // namespace trelk::uninstall
