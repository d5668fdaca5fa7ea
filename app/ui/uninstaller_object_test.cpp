/*
 * Tests the uninstall adapter at two levels: a table feeds fixed states to the mapping, and one
 * scenario drives an uninstaller over held actions and a manual executor. In the scenario the run
 * moves on when the test drains the executor, and it stops at the removal of the extension until
 * the test resolves it, so each stage can be checked between two calls.
 */
#include "ui/uninstaller_object.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "runtime/manual_executor.h"
#include "ui/testing/held_uninstall_actions.h"

namespace trelk::ui {
namespace {

using uninstall::UninstallOutcome;
using uninstall::UninstallReport;
using uninstall::UninstallState;
using uninstall::UninstallStep;
using Face = UninstallerObject::Face;

// Starts with each step done and then overwrites those in `unusual`. That takes insert_or_assign,
// as emplace would keep the done entry already there. report({}) is thus a run in which all went
// well.
UninstallReport report(std::map<UninstallStep, UninstallOutcome> unusual) {
  UninstallReport made;
  for (UninstallStep step : uninstall::kUninstallSteps) made.outcomes.emplace(step, UninstallOutcome::done());
  for (auto& [step, outcome] : unusual) made.outcomes.insert_or_assign(step, outcome);
  return made;
}

TEST(UninstallerObjectFace, EachStateGivesItsFace) {
  const struct {
    const char* name;
    UninstallState state;
    Face face;
  } cases[] = {
      {"confirming",
       UninstallState::confirming(),
       {UninstallerObject::Confirming, UninstallerObject::StopTunnel}},
      {"working",
       UninstallState::working(UninstallStep::deleteProfiles),
       {UninstallerObject::Working, UninstallerObject::DeleteProfiles}},
      {"approval",
       UninstallState::waitingForApproval(),
       {UninstallerObject::WaitingForApproval, UninstallerObject::StopTunnel}},
      {"clean",
       UninstallState::finished(report({})),
       {UninstallerObject::Finished, UninstallerObject::StopTunnel}},
      {"skipped profiles count as removed",
       UninstallState::finished(report({{UninstallStep::deleteProfiles, UninstallOutcome::skipped()}})),
       {UninstallerObject::Finished, UninstallerObject::StopTunnel}},
      {"restart",
       UninstallState::finished(report({{UninstallStep::removeExtension, UninstallOutcome::afterRestart()}})),
       {UninstallerObject::Finished, UninstallerObject::StopTunnel, false, true}},
      {"failed and restart",
       UninstallState::finished(report({{UninstallStep::removeExtension, UninstallOutcome::afterRestart()},
                                        {UninstallStep::clearData, UninstallOutcome::failed("busy")}})),
       {UninstallerObject::Finished, UninstallerObject::StopTunnel, true, true}},
  };
  // The name goes into the message because a failure in the loop has the same line for each case.
  for (const auto& c : cases) {
    EXPECT_EQ(UninstallerObject::face(c.state), c.face) << c.name;
  }
}

TEST(UninstallerObject, FollowsTheRunAndNotifiesOnlyWhatChanged) {
  runtime::ManualExecutor main;
  auto actions = std::make_shared<testing::HeldUninstallActions>(main);
  auto uninstaller = uninstall::Uninstaller::make(main, actions);
  UninstallerObject object(uninstaller);
  QSignalSpy state(&object, &UninstallerObject::stateChanged);
  QSignalSpy choice(&object, &UninstallerObject::deleteProfilesChanged);

  object.setDeleteProfiles(true);
  object.setDeleteProfiles(true);
  EXPECT_EQ(choice.count(), 1) << "the same choice again is no change";
  EXPECT_TRUE(uninstaller->deleteProfiles());
  EXPECT_EQ(state.count(), 0);

  object.start();
  EXPECT_EQ(object.phase(), UninstallerObject::Working) << "the run leaves the confirmation at once";
  EXPECT_EQ(object.step(), UninstallerObject::StopTunnel);
  object.start();
  // Takes the run past the tunnel and the configuration to the held removal of the extension,
  // where it waits.
  main.runUntilIdle();
  ASSERT_TRUE(actions->removal.has_value());
  EXPECT_EQ(object.phase(), UninstallerObject::WaitingForApproval);
  EXPECT_EQ(actions->stops, 1) << "a second start runs nothing";

  // A removal that completes with a restart must end as finished with the restart flag set, not as
  // a failure.
  actions->removal->resolve(tunnel::ExtensionRemoval::afterRestart());
  main.runUntilIdle();
  EXPECT_EQ(object.phase(), UninstallerObject::Finished);
  EXPECT_FALSE(object.somethingFailed());
  EXPECT_TRUE(object.finishesAfterRestart());
  // The choice made before the start lets this step run. The run leaves the choice itself alone,
  // so its signal stays at one.
  EXPECT_EQ(actions->profileDeletions, 1);
  EXPECT_EQ(choice.count(), 1);
  // One notification per state the run went through: the five steps, the approval and the end.
  EXPECT_EQ(state.count(), 7);
}

}  // namespace
}  // namespace trelk::ui
