/*
 * Drives a RootView without a real window and checks which content it shows, which background work
 * it starts and how it passes user actions to the model and the navigator. RootViewWorld supplies
 * three profiles over recording storage, while UninstallWorld keeps its device state and
 * disclosure flag in real settings under a temporary home. Time and tasks stand still until a test
 * calls runUntilIdle or advanceBy on the main executor, so an assertion placed before such a call
 * checks what happened at once, and one after it what a task did. Storage calls gather in one
 * shared list, which tests clear just before the step they want to measure.
 */
#include "ui/root_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "defaults/defaults.h"
#include "profiles/library_storage.h"
#include "profiles/profile_records.h"
#include "testing/temporary_home.h"
#include "ui/testing/root_view_harness.h"
#include "uninstall/direct_uninstall_actions.h"

namespace trelk::ui {
namespace {

using model::testing::bareID;
using model::testing::homeID;
using model::testing::profile;
using model::testing::proxy;
using model::testing::workID;
using navigation::AppDestination;
using navigation::EditConflict;
using navigation::Navigator;
using profiles::Profile;
using Content = RootView::Content;
using Activation = tunnel::SystemExtensionActivation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Three stored profiles, the first one selected.
class RootViewWorld : public testing::RootViewHarness {
 public:
  // The profile members are initialised before this body runs, so they can be changed in place
  // here. The revision has to be set before the next step, because the storage takes copies and
  // the tests later compare its records with these members.
  RootViewWorld() {
    // Stored ones, as a stand-by profile never is.
    for (Profile* p : {&home, &work, &bare}) p->revision = 1;
    storage->profiles = {home, work, bare};
    storage->device.selectedProfileID = homeID;
  }

  // The window opened on the main stack with the library loaded.
  void openOnMain() {
    acceptDisclosure();
    view.appear();
    main.runUntilIdle();
    ASSERT_EQ(view.content(), Content::main);
    // Opening the window has already loaded the library, so the list is emptied here. A test that
    // counts loads afterwards starts from zero.
    storage->calls.clear();
  }

  // Counts the loads since the list was last cleared, not since the world was built.
  int libraryLoads() const {
    return static_cast<int>(std::count(storage->calls.begin(), storage->calls.end(), "loadProfiles"));
  }
  const Navigator& navigator() const { return *view.navigator(); }

  Profile home = profile(homeID, "Home", proxy("home.example"), 1);
  Profile work = profile(workID, "Work", proxy("work.example"), 2);
  Profile bare = profile(bareID, "Bare", std::nullopt, 3);
};

// The world is kept apart from the gtest fixture so that a plain TEST can build several of them,
// one for each case, while each TEST_F gets a single fresh one.
class RootViewTest : public ::testing::Test, public RootViewWorld {};

// --- Routing ---

TEST_F(RootViewTest, TheFirstContentWhoseRuleHoldsIsShown) {
  int notified = 0;
  // By the assertions below the content changes seven times: to the helper's page on Continue, to
  // main and back for each of the first two answers, to main for the third, and then to the
  // uninstall. The check at the end asks for a lower bound, so extra notifications do no harm.
  view.addContentObserver([&] { ++notified; });

  EXPECT_EQ(view.content(), Content::onboarding) << "a fresh installation shows the disclosure first";
  helperNeedsApproval();
  EXPECT_EQ(view.content(), Content::onboarding) << "even while the helper needs approval";

  view.acceptDisclosure();
  EXPECT_TRUE(suite.boolean(DisclosureFlag::kKey).value_or(false)) << "stored at once";
  EXPECT_EQ(view.content(), Content::tunnelHelper) << "the helper's page only after Continue";

  const struct {
    const char* name;
    std::function<void(sysext::RequestReporter&)> answer;
    Content content;
  } activations[] = {
      {"needs a restart",
       [](auto& r) { r.finished(sysext::OSSystemExtensionRequestWillCompleteAfterReboot); },
       Content::tunnelHelper},
      {"failed",
       [](auto& r) {
         r.failed({"other", 1, "broken"});
       },
       Content::tunnelHelper},
      {"active", [](auto& r) { r.finished(sysext::OSSystemExtensionRequestCompleted); }, Content::main},
  };
  // The rows build on each other: a failed activation is started again from the helper's page that
  // the row before left. The active row has to be last, because the steps after the loop start
  // from the main stack.
  for (const auto& c : activations) {
    SCOPED_TRACE(c.name);
    activation->activate();
    EXPECT_EQ(view.content(), Content::main) << "activating shows the main stack";
    // The answer goes to the request that activate() has just submitted. Its effect on the content
    // is checked after the executor has run.
    c.answer(backend().last());
    main.runUntilIdle();
    EXPECT_EQ(view.content(), c.content);
  }

  // The path is set before the uninstall takes over the content, so that the check at the end can
  // tell a kept path from one that was empty all along.
  view.navigator()->setPath({AppDestination::account(), AppDestination::uninstall()});
  // A failed ASSERT inside a helper function returns from that helper alone. The wrapper stops
  // this test as well, so it does not go on without a running uninstall.
  ASSERT_NO_FATAL_FAILURE(runUninstallToApproval());
  EXPECT_EQ(view.content(), Content::uninstall) << "waiting for approval is an uninstall that runs";
  // Without the flag the first rule would choose onboarding, as it did at the start of this test.
  // Removing it here proves that a running uninstall comes before that rule.
  ASSERT_TRUE(suite.removeValue(DisclosureFlag::kKey).has_value());
  EXPECT_EQ(view.content(), Content::uninstall) << "no disclosure while an uninstall runs";
  actions->removal->resolve(tunnel::ExtensionRemoval::done());
  main.runUntilIdle();
  EXPECT_EQ(uninstaller->state().kind(), uninstall::UninstallState::Case::finished);
  EXPECT_EQ(view.content(), Content::uninstall);

  EXPECT_EQ(navigator().path(), (Navigator::Path{AppDestination::account(), AppDestination::uninstall()}))
      << "a change of content leaves the path alone";
  EXPECT_GE(notified, 5);
}

// --- Tasks ---

TEST_F(RootViewTest, WithTheWindowNeverOpenedNothingIsLoaded) {
  // A minute is four poll intervals of 15 seconds, so a poll that ran without a window would have
  // left calls in the storage.
  main.advanceBy(60s);
  EXPECT_EQ(model->state(), tunnel::TunnelState::loading());
  EXPECT_TRUE(model->library().profiles.empty());
  EXPECT_TRUE(storage->calls.empty());
  EXPECT_TRUE(backend().submitted().empty()) << "no activation requested";
}

TEST_F(RootViewTest, TheTasksRunWhileTheContentIsShownWhateverItShows) {
  ASSERT_EQ(view.content(), Content::onboarding);
  view.appear();
  main.runUntilIdle();
  EXPECT_NE(model->state(), tunnel::TunnelState::loading()) << "prepared behind the disclosure";
  EXPECT_EQ(model->library().profiles.size(), 3u);
  EXPECT_EQ(backend().submitted().size(), 1u) << "the activation is requested once";
  storage->calls.clear();

  view.appear();
  main.runUntilIdle();
  EXPECT_EQ(backend().submitted().size(), 1u) << "appearing again while shown starts nothing";

  // Stopping one nanosecond short of the interval and then stepping over it pins the reload to
  // exactly 15 seconds. A shorter interval fails the first check and a longer one the second.
  main.advanceBy(15s - 1ns);
  EXPECT_EQ(libraryLoads(), 0);
  main.advanceBy(1ns);
  EXPECT_EQ(libraryLoads(), 1) << "the first reload one interval after the content appeared";
  view.acceptDisclosure();
  main.advanceBy(15s);
  EXPECT_EQ(libraryLoads(), 2) << "a change of content neither restarts nor stops the poll";

  view.disappear();
  // Ten minutes would hold 40 intervals, so even one surviving poll would raise the count above 2.
  main.advanceBy(10min);
  EXPECT_EQ(libraryLoads(), 2) << "no reload after the window closed";

  view.appear();
  main.runUntilIdle();
  EXPECT_EQ(libraryLoads(), 3) << "prepare loads the library again";
  EXPECT_EQ(backend().submitted().size(), 2u) << "and the activation is requested again";
  // The ten minutes spent closed do not count towards the interval: the new poll is measured from
  // the second appear.
  main.advanceBy(15s - 1ns);
  EXPECT_EQ(libraryLoads(), 3);
  main.advanceBy(1ns);
  EXPECT_EQ(libraryLoads(), 4) << "a new poll one full interval after the window opened";
}

// Closing the window ends the poll alone: the start-up runs to its end wherever it was, so no
// abandoned load shows as an unreadable tunnel and a running tunnel is followed.
TEST(RootViewStartUpTest, ClosingTheWindowLetsTheStartUpRunToItsEnd) {
  const struct {
    const char* name;
    std::function<void(RootViewWorld&)> openAndClose;
  } cases[] = {
      {"opened and closed within one turn",
       [](RootViewWorld& t) {
         t.view.appear();
         t.view.disappear();
       }},
      {"closed while the configurations load",
       [](RootViewWorld& t) {
         // The library is read in the start-up's first step, right before it awaits the load.
         t.model->addObserver([&t](model::Member m) {
           // The window is closed from inside the model's own notification, in the middle of the
           // start-up. No call from outside could hit this point between two steps of the task.
           if (m == model::Member::library) t.view.disappear();
         });
         t.view.appear();
       }},
      {"closed while the tunnel log is asked for",
       [](RootViewWorld& t) {
         // With no answerer the log request stays open, so the start-up is suspended at that point
         // when the window closes. The reply is given by hand afterwards and the task has to pick
         // it up without a window.
         t.ModelHarness::backend.setProviderAnswerer(nullptr);
         t.view.appear();
         t.main.runUntilIdle();
         // This ASSERT returns from the lambda alone. The loop's own checks still run and report
         // the case under its name.
         ASSERT_EQ(t.ModelHarness::backend.messages().size(), 1u);
         t.view.disappear();
         const std::string reply = t.logReply.toJson().dump();
         t.ModelHarness::backend.answer(0, plist::Data(reply.begin(), reply.end()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own world, as the checks below expect exactly one start-up line and one
    // submitted request.
    RootViewWorld t;
    t.acceptDisclosure();
    // The connected configuration is in place before the window opens, so a start-up that finishes
    // ends in the state on. One that was cut short would miss it.
    t.seed(model::testing::configurationOf(t.home), vpn::NEVPNStatusConnected);
    c.openAndClose(t);
    t.main.runUntilIdle();
    EXPECT_FALSE(t.view.isShown());
    EXPECT_EQ(t.model->errorMessage(), std::nullopt);
    EXPECT_EQ(t.model->state().kind(), tunnel::TunnelState::Case::on) << t.model->state();
    EXPECT_EQ(t.countLines("prepare: "), 1) << "the start-up ran to its end";
    EXPECT_EQ(t.backend().submitted().size(), 1u) << "the activation was requested";
  }
}

// Profile records in memory; the device state goes where the application keeps it, to the settings.
class RecordsInMemory final : public profiles::ProfileRecords {
 public:
  // The records come back in the order of their id strings, because the map is sorted by key, and
  // not in the order they were written.
  std::expected<std::vector<std::string>, profiles::KeychainError> all() override {
    std::vector<std::string> out;
    for (const auto& [id, data] : records_) out.push_back(data);
    return out;
  }
  // An id without a record is a successful empty result and not an error, so a caller can tell an
  // absent record from a failed read.
  std::expected<std::optional<std::string>, profiles::KeychainError> record(const values::Uuid& id) override {
    const auto it = records_.find(id.string());
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  // A second write under the same id replaces the first, so storing an edited record needs no
  // removal beforehand.
  std::expected<void, profiles::KeychainError> write(std::string_view data, const values::Uuid& id) override {
    records_.insert_or_assign(id.string(), std::string(data));
    return {};
  }
  // Removing an id that is not there succeeds too, as erase ignores an absent key.
  std::expected<void, profiles::KeychainError> remove(const values::Uuid& id) override {
    records_.erase(id.string());
    return {};
  }
  std::expected<void, profiles::KeychainError> removeAll() override {
    records_.clear();
    return {};
  }

 private:
  std::map<std::string, std::string> records_;
};

// The real uninstall over a home of the test's own, with the device state and the disclosure flag in
// the application's settings, as the application keeps them.
class UninstallWorld : public model::testing::ModelHarness {
 public:
  static constexpr const char* kBundle = "net.example.trelk";

  // The base is built before the members, so the storage cannot use the suite member below. It
  // opens the same application group itself, which puts the device state in the same settings as
  // the disclosure flag.
  UninstallWorld()
      : ModelHarness(std::make_shared<profiles::RecordLibraryStorage>(
            std::make_shared<RecordsInMemory>(), *defaults::UserDefaults::suite(model::testing::kAppGroup),
            std::string(profiles::kDeviceStateKey))) {}

  logging::TrelkLogger logger(const char* category) {
    return logging::TrelkLogger(logging::makeLogHandler(category, logging::Level::debug, kBundle, systemLog));
  }

  // The order of these members matters, since each is built from the ones above it: the manager
  // refers to the extensions, the activation to the manager, and the uninstaller to the model and
  // the activation. They are destroyed in reverse, so the view goes before what it uses.
  trelk::testing::TemporaryHome home{true};
  defaults::UserDefaults suite = *defaults::UserDefaults::suite(model::testing::kAppGroup);
  DisclosureFlag disclosure{suite};
  sysext::FakeSystemExtensionBackend extensions;
  sysext::OSSystemExtensionManager manager{extensions};
  std::shared_ptr<Activation> activation =
      Activation::make(main, manager, "net.example.trelk.tunnel", logger("system-extension"));
  // The uninstaller works on the same model and activation as the view. That sharing is what lets
  // the test see whether either of them writes something back after the clearing.
  std::shared_ptr<uninstall::Uninstaller> uninstaller = uninstall::Uninstaller::make(
      main,
      std::make_shared<uninstall::DirectUninstallActions>(
          model, activation, logger("uninstall"),
          uninstall::DirectUninstallActions::Domains{std::string(model::testing::kAppGroup), kBundle}),
      logger("uninstall"));
  RootView view{{main, model, activation, uninstaller, disclosure}};
};

TEST(RootViewUninstallTest, WhatTheUninstallClearedStaysCleared) {
  UninstallWorld w;
  w.view.acceptDisclosure();
  w.view.appear();
  w.main.runUntilIdle();
  // The activation is answered first, so that the last request after the uninstall starts is the
  // removal and not this one.
  w.extensions.last().finished(sysext::OSSystemExtensionRequestCompleted);
  w.main.runUntilIdle();
  // The first phase starts no reload. It is set so that the later change from inactive to active
  // counts as a return to the window.
  w.view.setScenePhase(ScenePhase::active);
  const fs::path settings = w.home.config / "trelk-proxy";
  // Without this check the later assertion that the settings are gone could pass simply because
  // nothing had ever been stored.
  ASSERT_TRUE(fs::exists(w.suite.file())) << "the device state and the disclosure are stored";
  // The cache and data directories are made by hand, so that their absence at the end shows a
  // removal.
  fs::create_directories(w.home.cache / "trelk-proxy");
  fs::create_directories(w.home.data / "trelk-proxy");

  w.uninstaller->start();
  w.main.runUntilIdle();
  w.extensions.last().finished(sysext::OSSystemExtensionRequestCompleted);
  w.main.runUntilIdle();
  ASSERT_NE(w.uninstaller->report(), nullptr);
  // A failed step could leave files behind by itself. Ruling that out here means that a file found
  // at the end must have been written after the clearing.
  ASSERT_TRUE(w.uninstaller->report()->failedSteps().empty());
  ASSERT_FALSE(fs::exists(settings));

  // From here each trigger that reads or prepares state gets its turn: 31 seconds cover two poll
  // intervals of 15, then comes a return to the active phase, then a closed and reopened window.
  w.main.advanceBy(31s);
  w.view.setScenePhase(ScenePhase::inactive);
  w.view.setScenePhase(ScenePhase::active);
  w.view.disappear();
  w.view.appear();
  w.main.runUntilIdle();
  EXPECT_GE(w.countLines("prepare: "), 2) << "a new start-up ran too";
  EXPECT_FALSE(fs::exists(settings)) << "written back: " << fs::exists(w.suite.file());
  EXPECT_FALSE(fs::exists(w.home.cache / "trelk-proxy"));
  EXPECT_FALSE(fs::exists(w.home.data / "trelk-proxy"));
  EXPECT_EQ(w.view.content(), RootView::Content::uninstall);
}

TEST_F(RootViewTest, AReopenedWindowStartsOnTheHomeScreenWithoutAConflict) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  view.openProfiles();
  view.navigator()->setConflict(EditConflict{profiles::LibraryConflict::profileChanged(home), work});
  view.disappear();
  // The path and the conflict are checked without a new appear, so the reset belongs to the
  // closing and the next opening finds it done.
  EXPECT_TRUE(navigator().path().empty());
  EXPECT_FALSE(navigator().isShowingConflict());
}

// --- The scene phase ---

TEST_F(RootViewTest, BecomingActiveAgainReadsTheLogReloadsAndResyncsInThisOrder) {
  acceptDisclosure();
  view.appear();
  // Before the start-up task's first step: the tunnel state is still loading, and made unreadable
  // so that the resync shows in the state.
  model->apply(tunnel::TunnelEvent::profileUnreadable());
  // The executor has not run since appear, so the start-up task is still waiting and cannot
  // replace this state before the steps below.
  ASSERT_EQ(model->state(), tunnel::TunnelState::unreadable());
  // State changes are written into the storage's own call list. One list then shows their order
  // relative to the loads, which two separate records could not.
  model->addObserver([this](model::Member m) {
    if (m != model::Member::state) return;
    std::ostringstream state;
    state << model->state();
    storage->calls.push_back("state " + state.str());
  });

  // The steps are one sequence, as each phase is judged against the one before. The second return
  // lists no state entry because the first has already moved the tunnel from unreadable to
  // loading, where it stays.
  const struct {
    const char* name;
    ScenePhase phase;
    std::vector<std::string> calls;
  } steps[] = {
      {"the first phase triggers nothing", ScenePhase::active, {}},
      {"becoming inactive triggers nothing", ScenePhase::inactive, {}},
      {"active from inactive",
       ScenePhase::active,
       {"loadDeviceState", "loadProfiles", "loadDeviceState", "state loading"}},
      {"the same phase again is no change", ScenePhase::active, {}},
      {"going to the background triggers nothing", ScenePhase::background, {}},
      {"active from the background",
       ScenePhase::active,
       {"loadDeviceState", "loadProfiles", "loadDeviceState"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    storage->calls.clear();
    // The executor is not run in this loop, so the expected calls are those made inside
    // setScenePhase itself, without any from the waiting start-up task.
    view.setScenePhase(step.phase);
    EXPECT_EQ(storage->calls, step.calls);
  }
}

TEST_F(RootViewTest, TheFirstPhaseOfAReopenedWindowTriggersNothing) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  // If this phase outlived the closing, the active phase below would look like a return from
  // inactive and trigger a reload.
  view.setScenePhase(ScenePhase::inactive);
  view.disappear();
  view.appear();
  main.runUntilIdle();
  storage->calls.clear();
  view.setScenePhase(ScenePhase::active);
  EXPECT_TRUE(storage->calls.empty());
}

// --- The home screen's and the profile list's actions ---

TEST_F(RootViewTest, TheHomeScreenActionsNavigateAndStartTasks) {
  // The configuration has to be there before the window opens, so that the start-up finds a
  // disconnected tunnel and settles on the state off that is checked before the tap takes effect.
  seed(model::testing::configurationOf(home), vpn::NEVPNStatusDisconnected);
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  view.openProfiles();
  view.openAccount();
  view.openProfileSettings();
  EXPECT_EQ(navigator().path(), (Navigator::Path{AppDestination::profiles(), AppDestination::account(),
                                                 AppDestination::editProfile(homeID)}));

  view.selectProfile(workID);
  EXPECT_EQ(model->deviceState().selectedProfileID, homeID) << "the selection is a task of its own";
  main.runUntilIdle();
  EXPECT_EQ(model->deviceState().selectedProfileID, workID);
  EXPECT_EQ(storage->device.selectedProfileID, workID);

  view.toggle();
  EXPECT_EQ(model->state(), tunnel::TunnelState::off()) << "the tap is a task of its own";
  main.runUntilIdle();
  EXPECT_EQ(model->activeProfileID(), workID) << "the tunnel button connected the selected profile";
}

TEST_F(RootViewTest, ProfileSettingsOpenNothingWithoutASelectedProfileInTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  // The two values cover both ways to have no usable selection: no id at all, and a well-formed id
  // that no profile in the library carries.
  for (std::optional<values::Uuid> selected :
       {std::optional<values::Uuid>(),
        std::optional(*values::Uuid::parse("44444444-4444-4444-8444-444444444444"))}) {
    model->setSelectedProfileID(selected);
    view.openProfileSettings();
    EXPECT_TRUE(navigator().path().empty());
    EXPECT_EQ(view.listedSelection(), std::nullopt);
  }
}

TEST_F(RootViewTest, TheListGoesHomeAndSelectsOnlyAnotherProfile) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  EXPECT_EQ(view.listedSelection(), homeID);

  view.openProfiles();
  // Choosing the profile that is already selected still leaves the list, but the selection stays
  // as it was even after the executor has run.
  view.selectFromList(homeID);
  EXPECT_TRUE(navigator().path().empty());
  main.runUntilIdle();
  EXPECT_EQ(model->deviceState().selectedProfileID, homeID);

  view.openProfiles();
  view.selectFromList(bareID);
  EXPECT_TRUE(navigator().path().empty());
  EXPECT_EQ(model->deviceState().selectedProfileID, homeID) << "selected by a task";
  main.runUntilIdle();
  EXPECT_EQ(model->deviceState().selectedProfileID, bareID);

  view.openProfiles();
  view.newProfile();
  EXPECT_EQ(navigator().path(), (Navigator::Path{AppDestination::profiles(), AppDestination::newProfile()}));

  storage->calls.clear();
  view.refresh();
  // The executor does not run between the refresh and this count, so the load happens within the
  // call.
  EXPECT_EQ(libraryLoads(), 1);
}

// --- The editors ---

TEST_F(RootViewTest, AnEditorPageFindsItsProfileOnlyWhileTheLibraryHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  ASSERT_NE(view.editedProfile(workID), nullptr);
  EXPECT_EQ(*view.editedProfile(workID), work);
  // The record disappears from the storage alone. The model still holds its own copy until the
  // refresh reads the library again, and the editor's lookup follows the model.
  std::erase_if(storage->profiles, [](const Profile& p) { return p.id == workID; });
  view.refresh();
  EXPECT_EQ(view.editedProfile(workID), nullptr);
}

TEST_F(RootViewTest, SavingAnEditedProfileClosesTheEditorOrGivesTheErrorBack) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  // A successful save takes the editor off the path, so each attempt that needs an open editor
  // sets the path again.
  const auto open = [&] {
    view.navigator()->setPath({AppDestination::profiles(), AppDestination::editProfile(homeID)});
  };

  open();
  EXPECT_EQ(view.saveEditedProfile({std::nullopt, "Renamed", std::nullopt}), std::nullopt);
  EXPECT_EQ(navigator().path().size(), 2u) << "a draft without a snapshot does nothing";

  storage->calls.clear();
  EXPECT_EQ(view.saveEditedProfile({home, "Home", home.proxy}), std::nullopt);
  EXPECT_EQ(navigator().path(), Navigator::Path{AppDestination::profiles()}) << "unchanged: closed";
  EXPECT_TRUE(storage->calls.empty()) << "without writing";

  open();
  // The failure stays in force until it is reset below, which allows the same draft to be saved a
  // second time with success.
  storage->saveFailure = profiles::KeychainError(keychain::errSecInternalComponent);
  const auto error = view.saveEditedProfile({home, "Renamed", home.proxy});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("Could not access the keyring"), std::string::npos) << *error;
  EXPECT_EQ(model->errorMessage(), std::nullopt) << "the home screen does not show it as well";
  EXPECT_EQ(navigator().path().size(), 2u) << "the editor stays open";

  storage->saveFailure.reset();
  EXPECT_EQ(view.saveEditedProfile({home, "Renamed", home.proxy}), std::nullopt);
  EXPECT_EQ(navigator().path(), Navigator::Path{AppDestination::profiles()});
  EXPECT_EQ(model->library().profile(homeID)->name, "Renamed");
}

TEST_F(RootViewTest, AConflictClosesTheEditorAndRaisesTheAlertUntilOverwriteOrDiscard) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  // Another writer stored a newer record underneath.
  Profile newer = home;
  newer.name = "Home (other device)";
  newer.revision = 5;

  enum class Choice { overwrite, discard, dismiss };
  // The three choices run in one world, so each pass starts from the records that the one before
  // left behind.
  for (Choice choice : {Choice::overwrite, Choice::discard, Choice::dismiss}) {
    SCOPED_TRACE(static_cast<int>(choice));
    *storage->find(homeID) = newer;
    view.navigator()->setPath({AppDestination::profiles(), AppDestination::editProfile(homeID)});
    // The snapshot comes from the model's library, which has not seen the newer record yet. This
    // difference in revision is what makes the save a conflict.
    const Profile snapshot = *model->library().profile(homeID);
    ASSERT_NE(snapshot.revision, newer.revision);

    const std::string mine = "Mine " + std::to_string(static_cast<int>(choice));
    EXPECT_EQ(view.saveEditedProfile({snapshot, mine, proxy("mine.example")}), std::nullopt);
    EXPECT_EQ(navigator().path(), Navigator::Path{AppDestination::profiles()});
    ASSERT_TRUE(navigator().isShowingConflict());
    Profile edited = snapshot;
    edited.name = mine;
    edited.proxy = proxy("mine.example");
    // The alert carries both sides: the record found in the storage and the user's draft applied
    // to the old snapshot. The draft has to be kept here because the editor that held it is
    // already closed.
    EXPECT_EQ(*navigator().conflict(),
              (EditConflict{profiles::LibraryConflict::profileChanged(newer), edited}));
    EXPECT_TRUE(model->conflict().has_value()) << "the model keeps its conflict until the alert is answered";

    switch (choice) {
      case Choice::overwrite:
        view.overwriteConflict();
        EXPECT_EQ(storage->find(homeID)->name, mine) << "the draft on the newer record";
        EXPECT_EQ(storage->find(homeID)->revision, newer.revision + 1);
        EXPECT_EQ(model->library().profile(homeID)->name, mine);
        break;
      case Choice::discard:
        view.discardConflict();
        EXPECT_EQ(*storage->find(homeID), newer);
        EXPECT_EQ(*model->library().profile(homeID), newer) << "reloaded";
        break;
      case Choice::dismiss:
        view.conflictDismissed();
        EXPECT_EQ(*storage->find(homeID), newer);
        break;
    }
    EXPECT_FALSE(navigator().isShowingConflict());
    // After a dismissal the test makes no demand on the model's conflict, and checks just that the
    // alert is gone and the stored record is untouched.
    if (choice != Choice::dismiss) {
      EXPECT_EQ(model->conflict(), std::nullopt);
    }
    // Raising the revision keeps the next pass a conflict. The first pass overwrites revision 5
    // and leaves 6, so the second stores 8 against a snapshot of 6. Discarding loads that 8, and
    // the third stores 11 against it.
    newer.revision += 3;
  }
}

TEST_F(RootViewTest, OverwriteWithoutAPendingConflictReloads) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  // The conflict is set on the model alone, so the navigator has no draft that could be written.
  // Overwriting then clears the conflict and loads the library once, with no save.
  model->setConflict(profiles::LibraryConflict::profileChanged(home));
  view.overwriteConflict();
  EXPECT_EQ(model->conflict(), std::nullopt);
  EXPECT_EQ(libraryLoads(), 1);
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "save"), 0);
}

TEST_F(RootViewTest, ANewProfileGoesHomeAndBecomesTheSelectionOnceItsTaskRan) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  view.navigator()->setPath({AppDestination::profiles(), AppDestination::newProfile()});
  storage->saveFailure = profiles::KeychainError(keychain::errSecInternalComponent);
  const auto error = view.saveNewProfile({std::nullopt, "Travel", proxy("travel.example")});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_EQ(navigator().path().size(), 2u);

  storage->saveFailure.reset();
  EXPECT_EQ(view.saveNewProfile({std::nullopt, "Travel", proxy("travel.example")}), std::nullopt);
  EXPECT_TRUE(navigator().path().empty());
  // Three profiles from the fixture and one new one. A count of five would mean that the failed
  // first attempt had left its profile in the library.
  ASSERT_EQ(model->library().profiles.size(), 4u);
  const Profile& created = model->library().profiles.back();
  EXPECT_EQ(created.name, "Travel");
  // The new profile is in the library at once, but the old selection stands until the executor has
  // run the selecting task.
  EXPECT_EQ(model->deviceState().selectedProfileID, homeID);
  main.runUntilIdle();
  EXPECT_EQ(model->deviceState().selectedProfileID, created.id);
}

TEST_F(RootViewTest, TheEditorsCallbacksDeleteCancelAndCheckWithoutRecording) {
  ASSERT_NO_FATAL_FAILURE(openOnMain());
  ProfileEditorActions forNew = view.editorActions(std::nullopt);
  EXPECT_FALSE(forNew.deleteProfile) << "a new profile cannot be deleted";

  ProfileEditorActions forWork = view.editorActions(workID);
  view.navigator()->setPath({AppDestination::profiles(), AppDestination::editProfile(workID)});
  forWork.cancel();
  EXPECT_EQ(navigator().path(), Navigator::Path{AppDestination::profiles()});

  // The editor's check goes to the model's checker and stores nothing.
  auto done = std::make_shared<std::optional<checker::CheckOutcome>>();
  // The lambda captures nothing and takes the check and the result holder as parameters. A
  // coroutine copies its parameters into its own frame, whereas captures would belong to the
  // lambda object, which is gone by the time the check resumes.
  runtime::spawn(main,
                 [](runtime::Task<checker::CheckOutcome> check,
                    std::shared_ptr<std::optional<checker::CheckOutcome>> out) -> runtime::Task<void> {
                   *out = co_await std::move(check);
                 }(forWork.checkIP(proxy("typed.example")), done));
  main.runUntilIdle();
  ASSERT_EQ(checker->checked.size(), 1u);
  EXPECT_EQ(checker->checked[0].host, "typed.example");
  // The check stays suspended until it is finished by hand here, and the executor has to run once
  // more before the result reaches the holder.
  checker->finish(0, profiles::ProxyCheckResult{profiles::IPInfoResult{.address = "203.0.113.9"}, true});
  main.runUntilIdle();
  // Two levels are tested: the outer value says that the coroutine has finished, the inner one
  // that the check itself succeeded.
  ASSERT_TRUE(done->has_value() && done->value().has_value());
  EXPECT_EQ(model->library().profile(workID)->lastCheck, std::nullopt);

  view.navigator()->setPath({AppDestination::profiles(), AppDestination::editProfile(workID)});
  // Deleting empties the whole path, while cancelling above went back one step to the profile
  // list. The profile is gone from the library without running the executor.
  forWork.deleteProfile();
  EXPECT_TRUE(navigator().path().empty());
  EXPECT_EQ(model->library().profile(workID), nullptr);
}

}  // namespace
}  // namespace trelk::ui
