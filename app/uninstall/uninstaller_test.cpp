/*
 * Drives an uninstaller from confirmation to its final report on virtual time, with scripted
 * actions in place of the ones that change the system. Three records are compared: the calls that
 * reach the actions, the states and choices announced to an observer, and the lines written to the
 * log. A test scripts its answers first, then starts a run, and then calls settle(), since the
 * steps make progress only while the executor is advanced. Holding the helper's removal stops a
 * run halfway, which lets a test approve, press again, change a choice or drop the uninstaller
 * before it resolves the promise.
 */
#include "uninstall/uninstaller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/recording_log.h"
#include "runtime/future.h"
#include "runtime/manual_executor.h"

namespace trelk::uninstall {
namespace {

using Case = UninstallState::Case;
using Step = UninstallStep;
using tunnel::ExtensionRemoval;

// Only the description is expected to surface, in the outcome and in the log line; the domain and
// the code appear in neither.
const foundation::NSError kConfigurationError{"NEVPNErrorDomain", 5,
                                              "The VPN configuration could not be removed."};
// The expectations call description() on this instead of spelling out its text, so they hold
// whatever wording the keychain error gives.
const profiles::KeychainError kKeychainError{keychain::errSecInteractionNotAllowed};
const AppDataError kDataError{"could not remove /home/u/.cache/trelk-proxy/x: Device or resource busy"};

// Records each call in order and answers as the test scripted it. The helper's removal waits for the
// test when it is held, and the configuration's removal always suspends once, as a real one does.
class RecordedActions final : public UninstallActions {
 public:
  // The executor is kept by reference and has to outlive this object.
  explicit RecordedActions(runtime::Executor& main) : main_(main) {}

  // There is no result to script here, so in the table of runs the first outcome is done in each
  // row.
  void stopTunnel() override { calls.push_back(Step::stopTunnel); }

  runtime::Task<std::expected<void, foundation::NSError>> removeConfiguration() override {
    calls.push_back(Step::removeConfiguration);
    // Needs virtual time to pass before the run can go on, so a test that never settles stays at
    // this step.
    co_await runtime::sleepFor(std::chrono::milliseconds(1));
    co_return configuration;
  }

  runtime::Task<ExtensionRemoval> removeExtension(std::function<void()> onApprovalNeeded) override {
    // Recorded before any wait, so a removal that is still held already shows in the calls.
    calls.push_back(Step::removeExtension);
    // Kept after the step has ended, which lets a test call it late, even once the uninstaller is
    // gone.
    approval = std::move(onApprovalNeeded);
    // Read when the step begins: setting the flag after the run has got this far no longer holds
    // it.
    if (!holdRemoval) co_return removal;
    auto [promise, future] = runtime::makePromise<ExtensionRemoval>(main_);
    pending.emplace(std::move(promise));
    auto answer = co_await std::move(future);
    // A wait that ends without a value counts as a failed removal, so the run still gets an
    // outcome to record.
    co_return answer ? *answer : ExtensionRemoval::failed("no answer");
  }

  std::expected<void, profiles::KeychainError> deleteAllProfiles() override {
    calls.push_back(Step::deleteProfiles);
    return profiles;
  }

  std::expected<void, AppDataError> clearAppData() override {
    calls.push_back(Step::clearData);
    return data;
  }

  // A default std::expected<void, E> holds success, so a test that scripts nothing gets a run in
  // which each action succeeds.
  std::expected<void, foundation::NSError> configuration;
  ExtensionRemoval removal = ExtensionRemoval::done();
  std::expected<void, profiles::KeychainError> profiles;
  std::expected<void, AppDataError> data;
  bool holdRemoval = false;

  std::vector<Step> calls;
  std::function<void()> approval;
  // Empty until a held removal has begun, so a test has to settle before it resolves this.
  std::optional<runtime::Promise<ExtensionRemoval>> pending;

 private:
  runtime::Executor& main_;
};

// Makes the end of a spawned task visible to a test. The flag is shared and passed by value
// because the coroutine may still be suspended when the test's own scope ends, and its frame must
// then own what it writes to.
runtime::Task<void> flagWhenDone(runtime::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// GoogleTest builds a new fixture for each test, so the records start empty and no run carries
// over.
class UninstallerTest : public testing::Test {
 protected:
  UninstallerTest() {
    // The observer reads through a plain pointer for two reasons. A shared pointer held here would
    // keep the uninstaller alive through its own observer, and the member `uninstaller` may
    // already be reset while the run still announces states.
    uninstaller->addObserver([this, observed = uninstaller.get()](UninstallMember member) {
      if (member == UninstallMember::state) states.push_back(observed->state());
      if (member == UninstallMember::deleteProfiles) choices.push_back(observed->deleteProfiles());
    });
  }

  // Runs the executor, moving virtual time on, until nothing is left to do.
  void settle() {
    // Ten virtual milliseconds in all, while the configuration's removal sleeps for one. A
    // scripted sleep longer than ten would leave runs unfinished after a single call.
    for (int i = 0; i < 10; ++i) main.advanceBy(std::chrono::milliseconds(1));
  }

  // Also checks the category and type of each line on the way, so the tests that ask for the lines
  // or their number verify those too.
  std::vector<std::string> uninstallLines() const {
    std::vector<std::string> lines;
    for (const auto& line : systemLog->lines()) {
      EXPECT_EQ(line.category, "uninstall");
      EXPECT_EQ(line.type, logging::LogType::standard) << line;
      lines.push_back(line.line);
    }
    return lines;
  }

  // Declared first, so it is built before the actions and the uninstaller that are given it, and
  // destroyed after these members.
  runtime::ManualExecutor main;
  std::shared_ptr<logging::RecordingLog> systemLog = std::make_shared<logging::RecordingLog>();
  std::shared_ptr<RecordedActions> actions = std::make_shared<RecordedActions>(main);
  std::shared_ptr<Uninstaller> uninstaller =
      Uninstaller::make(main, actions,
                        logging::TrelkLogger(logging::makeLogHandler("uninstall", logging::Level::debug,
                                                                     "net.example.trelk", systemLog)));
  // Holds announced changes only: the confirming state a new uninstaller starts in is not among
  // them.
  std::vector<UninstallState> states;
  std::vector<bool> choices;
};

TEST_F(UninstallerTest, StartsConfirmingWithProfilesKeptAndTouchesNothing) {
  EXPECT_EQ(uninstaller->state(), UninstallState::confirming());
  EXPECT_FALSE(uninstaller->deleteProfiles());
  EXPECT_EQ(uninstaller->report(), nullptr);
  // Gives work queued by the construction a chance to run; without it the empty records below
  // would prove little.
  settle();
  EXPECT_TRUE(actions->calls.empty());
  EXPECT_TRUE(states.empty());
}

TEST_F(UninstallerTest, DeleteProfilesNotifiesOnlyRealChanges) {
  uninstaller->setDeleteProfiles(false);
  uninstaller->setDeleteProfiles(true);
  uninstaller->setDeleteProfiles(true);
  uninstaller->setDeleteProfiles(false);
  // The choice starts as false, so the first call changes nothing and the third repeats true. Only
  // the second and fourth calls are real changes, which gives true, then false.
  EXPECT_EQ(choices, (std::vector{true, false}));
  EXPECT_TRUE(states.empty());
}

// One scripted run and what it must leave behind. The outcomes and the lines have one entry for
// each of the five steps, a skipped one included, while `failed` names only the steps whose
// outcome is a failure: afterRestart and skipped do not count.
struct RunCase {
  const char* name;
  bool deleteProfiles;
  std::expected<void, foundation::NSError> configuration;
  ExtensionRemoval removal;
  std::expected<void, profiles::KeychainError> profiles;
  std::expected<void, AppDataError> data;
  std::vector<UninstallOutcome> outcomes;  // in step order
  std::vector<std::string> lines;
  std::vector<Step> failed;
};

// Adds the parameter through WithParamInterface because the fixture is already a testing::Test;
// TestWithParam would bring in a second one.
class UninstallRunTest : public UninstallerTest, public testing::WithParamInterface<RunCase> {};

// Every outcome with its log line; failures recorded without stopping or skipping a later step.
TEST_P(UninstallRunTest, RunsEveryStepInOrderAndReportsEach) {
  const RunCase& c = GetParam();
  actions->configuration = c.configuration;
  actions->removal = c.removal;
  actions->profiles = c.profiles;
  actions->data = c.data;
  uninstaller->setDeleteProfiles(c.deleteProfiles);

  auto done = std::make_shared<bool>(false);
  // Uses run() and not start() because run() gives a task whose end can be awaited and flagged.
  runtime::spawn(main, flagWhenDone(uninstaller->run(), done));
  settle();
  // Stops here if the run is stuck, since the checks below read a finished report.
  ASSERT_TRUE(*done);

  std::vector<Step> called(kUninstallSteps.begin(), kUninstallSteps.end());
  // A skipped step never reaches the actions, yet it is still announced, logged and reported. With
  // the profiles kept there are four calls, but five outcomes and five log lines.
  if (!c.deleteProfiles) std::erase(called, Step::deleteProfiles);
  EXPECT_EQ(actions->calls, called);
  UninstallReport expected;
  // Pairs outcomes with steps by index, so a row with fewer than five outcomes would be read past
  // its end.
  for (std::size_t i = 0; i < kUninstallSteps.size(); ++i)
    expected.outcomes.emplace(kUninstallSteps[i], c.outcomes[i]);
  EXPECT_EQ(uninstaller->state(), UninstallState::finished(expected));
  ASSERT_NE(uninstaller->report(), nullptr);
  EXPECT_EQ(uninstaller->report()->outcomes.size(), 5u);
  EXPECT_EQ(uninstaller->report()->failedSteps(), c.failed);
  EXPECT_EQ(uninstallLines(), c.lines);
  // Five working states and the finished one, six in all. Comparing the whole list also catches a
  // state announced twice or out of order.
  std::vector<UninstallState> walked;
  for (const Step step : kUninstallSteps) walked.push_back(UninstallState::working(step));
  walked.push_back(UninstallState::finished(expected));
  EXPECT_EQ(states, walked);
}

// A bare {} among the scripted results means success, and as the last entry it means that no step
// failed. The outcomes carry the bare failure text, while the log lines wrap it in failed("…").
// GoogleTest takes the names as part of the test names, so they must be unique and free of spaces
// and dashes.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UninstallRunTest,
    testing::Values(
        RunCase{"AllDone",
                true,
                {},
                ExtensionRemoval::done(),
                {},
                {},
                {UninstallOutcome::done(), UninstallOutcome::done(), UninstallOutcome::done(),
                 UninstallOutcome::done(), UninstallOutcome::done()},
                {"uninstall step stopTunnel: done", "uninstall step removeConfiguration: done",
                 "uninstall step removeExtension: done", "uninstall step deleteProfiles: done",
                 "uninstall step clearData: done"},
                {}},
        RunCase{"ProfilesKeptAndHelperGoneAfterRestart",
                false,
                {},
                ExtensionRemoval::afterRestart(),
                {},
                {},
                {UninstallOutcome::done(), UninstallOutcome::done(), UninstallOutcome::afterRestart(),
                 UninstallOutcome::skipped(), UninstallOutcome::done()},
                {"uninstall step stopTunnel: done", "uninstall step removeConfiguration: done",
                 "uninstall step removeExtension: afterRestart", "uninstall step deleteProfiles: skipped",
                 "uninstall step clearData: done"},
                {}},
        RunCase{
            "ConfigurationFailsTheRestStillRuns",
            false,
            std::unexpected(kConfigurationError),
            ExtensionRemoval::done(),
            {},
            {},
            {UninstallOutcome::done(), UninstallOutcome::failed(kConfigurationError.localizedDescription),
             UninstallOutcome::done(), UninstallOutcome::skipped(), UninstallOutcome::done()},
            {"uninstall step stopTunnel: done",
             "uninstall step removeConfiguration: failed(\"The VPN configuration could not be removed.\")",
             "uninstall step removeExtension: done", "uninstall step deleteProfiles: skipped",
             "uninstall step clearData: done"},
            {Step::removeConfiguration}},
        RunCase{
            "EveryFailableStepFails",
            true,
            std::unexpected(kConfigurationError),
            ExtensionRemoval::failed("The helper could not be reached."),
            std::unexpected(kKeychainError),
            std::unexpected(kDataError),
            {UninstallOutcome::done(), UninstallOutcome::failed(kConfigurationError.localizedDescription),
             UninstallOutcome::failed("The helper could not be reached."),
             UninstallOutcome::failed(kKeychainError.description()),
             UninstallOutcome::failed(kDataError.description)},
            {"uninstall step stopTunnel: done",
             "uninstall step removeConfiguration: failed(\"The VPN configuration could not be removed.\")",
             "uninstall step removeExtension: failed(\"The helper could not be reached.\")",
             "uninstall step deleteProfiles: failed(\"" + kKeychainError.description() + "\")",
             "uninstall step clearData: failed(\"" + kDataError.description + "\")"},
            {Step::removeConfiguration, Step::removeExtension, Step::deleteProfiles, Step::clearData}},
        RunCase{"LaterStepsFailAfterARestartOutcome",
                true,
                {},
                ExtensionRemoval::afterRestart(),
                std::unexpected(kKeychainError),
                std::unexpected(kDataError),
                {UninstallOutcome::done(), UninstallOutcome::done(), UninstallOutcome::afterRestart(),
                 UninstallOutcome::failed(kKeychainError.description()),
                 UninstallOutcome::failed(kDataError.description)},
                {"uninstall step stopTunnel: done", "uninstall step removeConfiguration: done",
                 "uninstall step removeExtension: afterRestart",
                 "uninstall step deleteProfiles: failed(\"" + kKeychainError.description() + "\")",
                 "uninstall step clearData: failed(\"" + kDataError.description + "\")"},
                {Step::deleteProfiles, Step::clearData}}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST_F(UninstallerTest, StartLeavesConfirmingAtOnceAndASecondPressRunsNothingMore) {
  uninstaller->start();
  EXPECT_EQ(uninstaller->state(), UninstallState::working(Step::stopTunnel)) << "before start returns";
  EXPECT_TRUE(actions->calls.empty()) << "the steps run in a task of their own";
  // The state is already working by now, so this press must not queue a second sequence.
  uninstaller->start();
  auto second = std::make_shared<bool>(false);
  runtime::spawn(main, flagWhenDone(uninstaller->run(), second));
  settle();
  EXPECT_TRUE(*second) << "a run from another state returns at once";
  // Four calls, because the profiles are kept by default and their step is skipped; the skip still
  // writes its line, hence five lines below.
  EXPECT_EQ(actions->calls, (std::vector{Step::stopTunnel, Step::removeConfiguration, Step::removeExtension,
                                         Step::clearData}));
  EXPECT_EQ(uninstallLines().size(), 5u);
  EXPECT_EQ(states.size(), 6u) << "each step once, then finished";
}

// Nothing settles between the two spawns, so both runs are under way before any step has finished.
// One takes the uninstaller out of confirming and the other must end without doing a step of its
// own: four calls and five lines, not eight and ten.
TEST_F(UninstallerTest, TwoRunsInOneTurnRunTheSequenceOnce) {
  auto first = std::make_shared<bool>(false);
  auto second = std::make_shared<bool>(false);
  runtime::spawn(main, flagWhenDone(uninstaller->run(), first));
  runtime::spawn(main, flagWhenDone(uninstaller->run(), second));
  settle();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_EQ(actions->calls.size(), 4u);
  EXPECT_EQ(uninstallLines().size(), 5u);
}

TEST_F(UninstallerTest, WaitsForApprovalUntilTheHelpersRemovalIsRecorded) {
  actions->holdRemoval = true;
  uninstaller->start();
  // Goes through the first two steps and stops at the held removal.
  settle();
  EXPECT_EQ(uninstaller->state(), UninstallState::working(Step::removeExtension));
  ASSERT_TRUE(actions->approval);
  actions->approval();
  // Checked without settling: the approval callback changes the state before it returns.
  EXPECT_EQ(uninstaller->state(), UninstallState::waitingForApproval());
  actions->approval();  // asked again: no second notification
  settle();
  EXPECT_EQ(uninstaller->state(), UninstallState::waitingForApproval()) << "until the removal ends";
  uninstaller->start();
  settle();
  EXPECT_EQ(uninstaller->state(), UninstallState::waitingForApproval())
      << "a press while waiting does nothing";

  actions->pending->resolve(ExtensionRemoval::done());
  settle();
  // The list below ends with the uninstaller's own current state, so this check is what proves
  // that the last entry is a finished one. The list also shows that the run goes from waiting
  // straight to the next step, without announcing removeExtension again.
  ASSERT_EQ(uninstaller->state().kind(), Case::finished);
  EXPECT_EQ(states,
            (std::vector{UninstallState::working(Step::stopTunnel),
                         UninstallState::working(Step::removeConfiguration),
                         UninstallState::working(Step::removeExtension), UninstallState::waitingForApproval(),
                         UninstallState::working(Step::deleteProfiles),
                         UninstallState::working(Step::clearData), uninstaller->state()}));
  EXPECT_EQ(uninstaller->report()->outcomes.at(Step::removeExtension), UninstallOutcome::done());
}

// The choice counts as it stands when the profiles' step comes, not as it stood at the start.
TEST_F(UninstallerTest, AChangeOfTheProfilesChoiceBeforeItsStepIsHonoured) {
  // Tries both directions. With late true, the choice goes from keep to delete while the removal
  // is held, and one deletion must follow; with late false it goes from delete to keep, and none
  // may.
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late);
    // Each round needs its own actions, as the recorded calls and the pending promise belong to
    // one run.
    actions = std::make_shared<RecordedActions>(main);
    actions->holdRemoval = true;
    auto fresh = Uninstaller::make(main, actions);
    fresh->setDeleteProfiles(!late);
    fresh->start();
    settle();
    ASSERT_EQ(fresh->state(), UninstallState::working(Step::removeExtension));
    fresh->setDeleteProfiles(late);
    actions->pending->resolve(ExtensionRemoval::done());
    settle();
    ASSERT_NE(fresh->report(), nullptr);
    EXPECT_EQ(fresh->report()->outcomes.at(Step::deleteProfiles),
              late ? UninstallOutcome::done() : UninstallOutcome::skipped());
    // The outcome alone would not show whether the actions were really asked to delete anything.
    EXPECT_EQ(std::ranges::count(actions->calls, Step::deleteProfiles), late ? 1 : 0);
  }
}

TEST_F(UninstallerTest, AFinishedRunIsFinalAndARunThenChangesAndLogsNothing) {
  uninstaller->start();
  settle();
  ASSERT_EQ(uninstaller->state().kind(), Case::finished);
  const UninstallState finished = uninstaller->state();
  const auto calls = actions->calls;
  // Clearing both records leaves only what the second attempt might add, so empty means that it
  // added nothing.
  states.clear();
  systemLog->clear();
  auto done = std::make_shared<bool>(false);
  runtime::spawn(main, flagWhenDone(uninstaller->run(), done));
  uninstaller->start();
  settle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(uninstaller->state(), finished);
  EXPECT_EQ(actions->calls, calls);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(systemLog->lines().empty());
}

// The screen that started the run keeps nothing: the run holds the uninstaller to its end, and an
// approval that comes once the uninstaller is gone does nothing.
TEST_F(UninstallerTest, TheRunGoesOnWhenNobodyElseHoldsTheUninstaller) {
  actions->holdRemoval = true;
  uninstaller->start();
  settle();
  std::weak_ptr<Uninstaller> weak = uninstaller;
  // Drops the fixture's reference, leaving the run as the only holder.
  uninstaller.reset();
  ASSERT_FALSE(weak.expired()) << "held by its run";
  actions->pending->resolve(ExtensionRemoval::done());
  settle();
  EXPECT_EQ(actions->calls.back(), Step::clearData);
  EXPECT_TRUE(weak.expired()) << "let go once the run ended";
  // The callback outlives the uninstaller inside the recorded actions, so it must cope with its
  // target being gone.
  actions->approval();
  // Five steps and the finished state: the observer went on hearing the run after the reset, and
  // the late approval added no seventh entry.
  EXPECT_EQ(states.size(), 6u);
}

}  // namespace
}  // namespace trelk::uninstall
