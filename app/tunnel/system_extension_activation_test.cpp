/*
 * Drives the activation through a fake backend that plays the system and an executor that runs
 * only when told, then checks the state, the observers' calls, the log lines and the deactivation
 * results. A test submits a request, has the backend answer it, runs main until idle, and then
 * reads what came of it. Deactivations run as spawned coroutines that write into slots owned by
 * the fixture, so an empty slot means the call still waits. Two parameterised suites cover the
 * mapping from result codes and errors; separate tests cover overlapping requests and lifetime.
 */
#include "tunnel/system_extension_activation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/recording_log.h"
#include "runtime/manual_executor.h"
#include "sysext/fake_backend.h"

namespace trelk::tunnel {
namespace {

using logging::LogType;
using State = SystemExtensionActivation::State;

constexpr std::string_view kIdentifier = "net.example.trelk.tunnel";

sysext::NSError systemExtensionError(std::int64_t code, std::string description) {
  return {std::string(sysext::OSSystemExtensionErrorDomain), code, std::move(description)};
}

// `out` stays empty until deactivate answers, and must outlive the task. The activation is taken
// by value, so the coroutine's frame owns it for the whole wait.
runtime::Task<void> deactivateInto(std::shared_ptr<SystemExtensionActivation> activation,
                                   std::function<void()> onApprovalNeeded,
                                   std::optional<ExtensionRemoval>* out) {
  *out = co_await activation->deactivate(std::move(onApprovalNeeded));
}

class SystemExtensionActivationTest : public testing::Test {
 protected:
  void SetUp() override {
    // Adding an observer does not report the current state, so observed starts empty and holds
    // changes only.
    activation->addObserver([this](State s) { observed.push_back(s); });
  }

  std::optional<ExtensionRemoval>* startDeactivation(std::function<void()> onApprovalNeeded = [] {}) {
    // Each slot is a separate heap object, so the pointer given to the task stays good when a
    // later deactivation makes the vector grow.
    outcomes.push_back(std::make_unique<std::optional<ExtensionRemoval>>());
    runtime::spawn(main, deactivateInto(activation, std::move(onApprovalNeeded), outcomes.back().get()));
    // Takes the coroutine as far as its wait, so the request is already submitted when this
    // returns.
    main.runUntilIdle();
    return outcomes.back().get();
  }

  bool logged(LogType type, std::string_view line) const {
    for (const auto& l : systemLog->lines()) {
      // The whole line and its level must match, so a message logged at another level does not
      // count.
      if (l.type == type && l.line == line && l.category == "system-extension") return true;
    }
    return false;
  }

  runtime::ManualExecutor main;
  sysext::FakeSystemExtensionBackend backend;
  sysext::OSSystemExtensionManager manager{backend};
  std::shared_ptr<logging::RecordingLog> systemLog = std::make_shared<logging::RecordingLog>();
  std::shared_ptr<SystemExtensionActivation> activation = SystemExtensionActivation::make(
      main, manager, std::string(kIdentifier),
      logging::TrelkLogger(logging::makeLogHandler("system-extension", logging::Level::debug,
                                                   "net.example.trelk", systemLog)));
  std::vector<State> observed;
  std::vector<std::unique_ptr<std::optional<ExtensionRemoval>>> outcomes;
};

TEST_F(SystemExtensionActivationTest, StartsActivatingAndActivatingAgainNotifiesNobodyButSubmits) {
  EXPECT_EQ(activation->state(), State::activating);
  EXPECT_TRUE(backend.submitted().empty());
  activation->activate();
  ASSERT_EQ(backend.submitted().size(), 1u);
  EXPECT_EQ(backend.last().request().kind(), sysext::OSSystemExtensionRequest::Kind::activation);
  EXPECT_EQ(backend.last().request().identifier(), kIdentifier);
  EXPECT_TRUE(observed.empty());
  EXPECT_TRUE(logged(LogType::standard, "activation requested for net.example.trelk.tunnel"));
}

TEST_F(SystemExtensionActivationTest, ApprovalThenCompletionBecomesActive) {
  activation->activate();
  backend.last().needsUserApproval();
  main.runUntilIdle();
  EXPECT_EQ(activation->state(), State::needsApproval);
  backend.last().finished(sysext::OSSystemExtensionRequestCompleted);
  main.runUntilIdle();
  // Two entries although activate() ran first: it left the state at activating, which notified
  // nobody.
  EXPECT_EQ(observed, (std::vector<State>{State::needsApproval, State::active}));
  EXPECT_TRUE(logged(LogType::standard, "activation waits for the user's approval"));
  EXPECT_TRUE(logged(LogType::standard, "activation finished"));

  activation->activate();
  EXPECT_EQ(observed.back(), State::activating) << "a new activation shows itself";
}

// One row of the activation table. With finishedWith set, `error` is not used; `name` becomes the
// suffix of the test's name.
struct OutcomeCase {
  std::string name;
  std::optional<std::int64_t> finishedWith;  // else failed with `error`
  sysext::NSError error;
  State state;
  LogType type;
  std::string line;
};

class ActivationOutcomeTest : public SystemExtensionActivationTest,
                              public testing::WithParamInterface<OutcomeCase> {};

TEST_P(ActivationOutcomeTest, SetsTheStateAndLogs) {
  const auto& c = GetParam();
  activation->activate();
  // Tests whether a code is present, not its value: the 0 of Completed still takes the finished
  // path.
  if (c.finishedWith) {
    backend.last().finished(*c.finishedWith);
  } else {
    backend.last().failed(c.error);
  }
  main.runUntilIdle();
  EXPECT_EQ(activation->state(), c.state);
  EXPECT_TRUE(logged(c.type, c.line)) << c.line;
}

// Code 7 shows that a result other than the after-reboot one means active. The two rows with code
// 3 share the number but not the domain, and needsApplicationsFolder comes only from the
// system-extension one.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ActivationOutcomeTest,
    testing::Values(
        OutcomeCase{"Completed", 0, {}, State::active, LogType::standard, "activation finished"},
        OutcomeCase{"OtherResultCode", 7, {}, State::active, LogType::standard, "activation finished"},
        OutcomeCase{"AfterReboot",
                    1,
                    {},
                    State::needsReboot,
                    LogType::standard,
                    "activation finished, after a reboot"},
        OutcomeCase{"OutsideItsInstalledPlace", std::nullopt, systemExtensionError(3, "not installed"),
                    State::needsApplicationsFolder, LogType::error, "activation failed: not installed"},
        OutcomeCase{"OtherCode", std::nullopt, systemExtensionError(1, "unknown"), State::failed,
                    LogType::error, "activation failed: unknown"},
        OutcomeCase{"Code3OfAnotherDomain",
                    std::nullopt,
                    {"NSCocoaErrorDomain", 3, "other"},
                    State::failed,
                    LogType::error,
                    "activation failed: other"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemExtensionActivationTest, AlwaysReplacesTheInstalledVersion) {
  activation->activate();
  std::optional<sysext::OSSystemExtensionReplacementAction> answer;
  // The versions differ, 9.0 against 1.0, and replace is still the answer: the delegate does not
  // look at either.
  backend.last().replacing({std::string(kIdentifier), "9", "9.0"}, {std::string(kIdentifier), "1", "1.0"},
                           [&](auto a) { answer = a; });
  main.runUntilIdle();
  EXPECT_EQ(answer, sysext::OSSystemExtensionReplacementAction::replace);
}

// One row of the deactivation table; `line` is expected at the standard level even for a failure,
// because finishRemoval logs each outcome as a notice.
struct RemovalCase {
  std::string name;
  std::optional<std::int64_t> finishedWith;  // else failed with `error`
  sysext::NSError error;
  ExtensionRemoval outcome;
  std::string line;
};

class DeactivationOutcomeTest : public SystemExtensionActivationTest,
                                public testing::WithParamInterface<RemovalCase> {};

TEST_P(DeactivationOutcomeTest, ResumesTheCallerAndLeavesTheStateAlone) {
  const auto& c = GetParam();
  int approvals = 0;
  auto* outcome = startDeactivation([&] { ++approvals; });
  ASSERT_EQ(backend.submitted().size(), 1u);
  EXPECT_EQ(backend.last().request().kind(), sysext::OSSystemExtensionRequest::Kind::deactivation);
  EXPECT_TRUE(logged(LogType::standard, "deactivation requested for net.example.trelk.tunnel"));

  // Approval comes before the answer in each row, which shows that the pending removal survives
  // it.
  backend.last().needsUserApproval();
  main.runUntilIdle();
  EXPECT_EQ(approvals, 1);
  EXPECT_FALSE(*outcome) << "approval does not end the wait";
  EXPECT_TRUE(logged(LogType::standard, "deactivation waits for the user's approval"));

  if (c.finishedWith) {
    backend.last().finished(*c.finishedWith);
  } else {
    backend.last().failed(c.error);
  }
  main.runUntilIdle();
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, c.outcome);
  EXPECT_TRUE(logged(LogType::standard, c.line)) << c.line;
  EXPECT_TRUE(observed.empty()) << "a removal's callbacks never move the state";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeactivationOutcomeTest,
    testing::Values(
        RemovalCase{"Done", 0, {}, ExtensionRemoval::done(), "deactivation finished: done"},
        RemovalCase{
            "AfterRestart", 1, {}, ExtensionRemoval::afterRestart(), "deactivation finished: afterRestart"},
        RemovalCase{"Failed", std::nullopt, systemExtensionError(3, "not installed"),
                    ExtensionRemoval::failed("not installed"),
                    "deactivation finished: failed(\"not installed\")"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemExtensionActivationTest, AnActivationAnsweredDuringADeactivationMovesTheState) {
  activation->activate();
  // Taken now, because last() names the deactivation once that is submitted.
  auto& activationRequest = *backend.submitted().at(0);
  auto* outcome = startDeactivation();
  // A removal is pending, but its request is another object, so this callback goes on to the
  // state.
  activationRequest.needsUserApproval();
  main.runUntilIdle();
  EXPECT_EQ(activation->state(), State::needsApproval);
  activationRequest.finished(sysext::OSSystemExtensionRequestCompleted);
  main.runUntilIdle();
  EXPECT_EQ(activation->state(), State::active);
  EXPECT_FALSE(*outcome) << "the deactivation still waits for its own answer";
}

TEST_F(SystemExtensionActivationTest, ASecondDeactivationAnswersTheFirstWithAFailure) {
  auto* first = startDeactivation();
  auto& firstRequest = *backend.submitted().at(0);
  auto* second = startDeactivation();
  // True with no answer from the backend: the second call itself resolved the first with the
  // superseded failure.
  ASSERT_TRUE(*first) << "the first caller is not left waiting";
  EXPECT_EQ((*first)->kind, ExtensionRemoval::Case::failed);
  EXPECT_FALSE(*second);

  // The first request's late answer neither reaches the second caller nor passes for an activation.
  firstRequest.finished(sysext::OSSystemExtensionRequestWillCompleteAfterReboot);
  main.runUntilIdle();
  EXPECT_FALSE(*second);
  // The pending request is the second one, so the late answer matches nothing and is dropped for
  // its kind. Taken for an activation, it would have set needsReboot.
  EXPECT_TRUE(observed.empty());

  backend.last().finished(sysext::OSSystemExtensionRequestCompleted);
  main.runUntilIdle();
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, ExtensionRemoval::done());
}

TEST_F(SystemExtensionActivationTest, ADeactivationWhoseActivationGoesAwayEndsWithAFailure) {
  auto* outcome = startDeactivation();
  // Drops the fixture's owner; the waiting coroutines still hold the activation, so the backend's
  // answer finds its delegate.
  activation.reset();
  main.runUntilIdle();
  EXPECT_FALSE(*outcome) << "the waiting call keeps the activation alive";
  backend.last().failed(systemExtensionError(1, "gone"));
  main.runUntilIdle();
  ASSERT_TRUE(*outcome);
  // The text is the backend's own, so the wait ended through didFailWithError and not as
  // abandoned.
  EXPECT_EQ(**outcome, ExtensionRemoval::failed("gone"));
}

}  // namespace
}  // namespace trelk::tunnel
