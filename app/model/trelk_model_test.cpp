/*
 * Checks the tunnel model from a fresh start through connecting, switching, stopping, failing and
 * quitting, with a fake VPN backend and profiles held in memory. A test seeds the backend, calls
 * prepare, then taps the button or sends events, and reads the outcome from the model's state, the
 * log lines and the backend's call counts. Work that the model starts waits on a main loop which
 * the test drives, so a test can stop between two steps or put several events into one turn. Time
 * comes from that loop's clock, which lets limits be checked to the nanosecond. The order matters:
 * storage and backend are filled before prepare, because prepare reads them.
 */
#include "model/trelk_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/model_test_harness.h"

namespace trelk::model {
namespace {

using logging::LogType;
using profiles::DeviceState;
using profiles::Profile;
using profiles::ProxyConfig;
using tunnel::TunnelConfiguration;
using tunnel::TunnelEvent;
using tunnel::TunnelFailure;
using tunnel::TunnelState;
using tunnel::TunnelStatus;
using vpn::FakeVPNBackend;
using namespace testing;
using Case = TunnelState::Case;
using namespace std::chrono_literals;

constexpr std::int64_t kOff = vpn::NEVPNStatusDisconnected;
constexpr std::int64_t kConnecting = vpn::NEVPNStatusConnecting;
constexpr std::int64_t kOn = vpn::NEVPNStatusConnected;

// Profiles and device state in memory: the tunnel driver only loads them, so the keychain adds nothing.
class MemoryStorage final : public profiles::LibraryStorage {
 public:
  std::vector<Profile> profiles;
  DeviceState device;
  std::optional<profiles::KeychainError> loadFailure;
  // Counts the writes of the device state, so a test can tell one save from a repeated one.
  int deviceSaves = 0;

  // Reads the vector afresh on each call, so a test plays a change made elsewhere by editing
  // `profiles` and then calling loadLibrary on the model.
  std::expected<std::vector<Profile>, profiles::KeychainError> loadProfiles() override {
    if (loadFailure) return std::unexpected(*loadFailure);
    return profiles;
  }
  // ADD_FAILURE marks the test as failed without leaving the function, so a value must still be
  // returned; the argument handed back looks like a successful save.
  std::expected<Profile, profiles::SaveError> save(const Profile& p) override {
    ADD_FAILURE() << "the tunnel driver saves no profile";
    return p;
  }
  std::expected<void, profiles::KeychainError> remove(const values::Uuid&) override {
    ADD_FAILURE() << "the tunnel driver removes no profile";
    return {};
  }
  std::expected<void, profiles::KeychainError> removeAll() override {
    ADD_FAILURE() << "the tunnel driver removes no profile";
    return {};
  }
  std::expected<std::optional<Profile>, profiles::RecordCheckError> recordCheck(const profiles::ProxyCheck&,
                                                                                const values::Uuid&,
                                                                                const ProxyConfig&) override {
    ADD_FAILURE() << "the tunnel driver records no check";
    return std::nullopt;
  }
  DeviceState loadDeviceState() override { return device; }
  // The state is kept as well as counted, so that a later loadDeviceState returns what was last
  // saved.
  void saveDeviceState(const DeviceState& state) override {
    device = state;
    ++deviceSaves;
  }
};

// The model over memory storage holding three profiles, the first selected.
class Harness : public ModelHarness {
 public:
  // The base class is built before `home`, `work` and `bare` exist, so the storage starts empty
  // and is filled in the body. That is early enough because a fresh model reads nothing until
  // prepare. The cast is valid because the base was handed a MemoryStorage one line earlier.
  Harness() : ModelHarness(std::make_shared<MemoryStorage>()) {
    storage = std::static_pointer_cast<MemoryStorage>(libraryStorage);
    storage->profiles = {home, work, bare};
    storage->device.selectedProfileID = homeID;
  }

  // Off with a stored configuration of `home`, ready to connect.
  void prepareOff() {
    // The record must be in the backend before prepare runs; without it prepare ends in
    // unavailable instead of off. A failed ASSERT here leaves this helper but not the calling
    // test, which goes on.
    seed(configurationOf(home), kOff);
    prepare();
    ASSERT_EQ(model->state(), TunnelState::off());
  }

  // Needs the model off with `home` selected, as prepareOff leaves it. The tap gets no further
  // than connecting, since the fake backend reports on when the test sets that status.
  void connectToOn() {
    ASSERT_TRUE(run(model->tunnelButtonTapped()));
    ASSERT_EQ(model->state(), TunnelState::connecting(configurationOf(home)));
    setStatus(kOn);
    ASSERT_EQ(model->state().kind(), Case::on);
  }

  // The host has a space at both ends; the connect test expects the log line to show it without
  // them.
  const Profile home = profile(homeID, "Home", proxy(" proxy.example "), 1);
  const Profile work = profile(workID, "Work", proxy("work.example"), 2);
  const Profile bare = profile(bareID, "Bare", std::nullopt, 3);
  // The same object the base holds as its library storage, under its concrete type, so edits here
  // are seen by the model's next load.
  std::shared_ptr<MemoryStorage> storage;
};

// The harness is kept apart from the gtest fixture so that table tests can build a new one for
// each row.
class TrelkModelTest : public ::testing::Test, public Harness {};

TEST_F(TrelkModelTest, AFreshModelHasReadNothing) {
  EXPECT_EQ(model->state(), TunnelState::loading());
  EXPECT_TRUE(model->library().profiles.empty());
  EXPECT_EQ(model->deviceState(), DeviceState{});
  EXPECT_EQ(model->activeProfileID(), std::nullopt);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_EQ(model->conflict(), std::nullopt);
  EXPECT_EQ(model->epoch(), 0u);
  EXPECT_EQ(model->clockTick(), values::Date::fromSystemClock(main.clock().now()));
  // Drains whatever might be queued, so the state checked next is still loading because nothing
  // was pending, not because nothing had run yet.
  main.runUntilIdle();
  EXPECT_EQ(model->state(), TunnelState::loading()) << "no status reaches it before prepare";
}

// Setting null over null and "boom" over "boom" stays silent, which leaves one errorMessage. Two
// deviceState notifications are expected although the later calls pass just empty or default
// values, so an observer must not take a notification as proof that the value differs.
TEST_F(TrelkModelTest, ObserversHearOnlyRealChangesButEveryChangeInPlace) {
  std::vector<Member> heard;
  model->addObserver([&](Member m) { heard.push_back(m); });
  model->setErrorMessage(std::nullopt);
  model->setErrorMessage("boom");
  model->setErrorMessage("boom");
  model->setDeviceState(DeviceState{});
  model->setSelectedProfileID(std::nullopt);
  model->setTunnelLogCursor(std::nullopt);
  model->setActiveProfile(bareID);  // not in the library: stays none
  EXPECT_EQ(heard, (std::vector<Member>{Member::errorMessage, Member::deviceState, Member::deviceState}));
}

// A selection that is empty, unknown or without a proxy gives none before the active profile is
// looked at, which is why those rows expect no read of activeProfileID. Otherwise it is other when
// a different profile is active, as with home selected and work active, and current when the same
// one or none is.
TEST_F(TrelkModelTest, SelectionAndWhatItReads) {
  prepare();
  struct Row {
    std::optional<values::Uuid> selected;
    std::optional<values::Uuid> active;
    TunnelButton::Selection selection;
    bool readsActive;
  };
  const values::Uuid gone = *values::Uuid::parse("44444444-4444-4444-8444-444444444444");
  const std::vector<Row> rows = {
      {std::nullopt, homeID, TunnelButton::Selection::none, false},
      {gone, homeID, TunnelButton::Selection::none, false},
      {bareID, homeID, TunnelButton::Selection::none, false},
      {homeID, std::nullopt, TunnelButton::Selection::current, true},
      {homeID, homeID, TunnelButton::Selection::current, true},
      {homeID, workID, TunnelButton::Selection::other, true},
  };
  for (const auto& row : rows) {
    model->setSelectedProfileID(row.selected);
    model->setActiveProfile(row.active);
    TunnelButton::Selection selection{};
    // Just the button's question runs inside the recorded block, so reads made by the setters
    // above do not count.
    const auto reads = model->readsDuring([&] { selection = model->tunnelButtonSelection(); });
    EXPECT_EQ(selection, row.selection);
    EXPECT_TRUE(reads.contains(Member::library));
    EXPECT_TRUE(reads.contains(Member::deviceState));
    EXPECT_EQ(reads.contains(Member::activeProfileID), row.readsActive);
  }
}

TEST_F(TrelkModelTest, PrepareWithoutAnyConfigurationIsUnavailableAndSaysSo) {
  // With an empty library the model makes up the default profile and selects it. The selection is
  // written to the device state once, while the profile itself is not saved: MemoryStorage::save
  // would fail the test.
  storage->profiles.clear();
  prepare();
  EXPECT_EQ(model->state(), TunnelState::unavailable());
  ASSERT_EQ(model->library().profiles.size(), 1u);
  EXPECT_EQ(model->library().profiles.front(), Profile::makeDefault());
  EXPECT_EQ(model->deviceState().selectedProfileID, Profile::makeDefault().id);
  EXPECT_EQ(storage->deviceSaves, 1);
  // Both durations are 0ms because the clock does not move during prepare.
  EXPECT_TRUE(logged(LogType::standard, "prepare: library in 0ms, vpn profile in 0ms, 1 profiles"));

  // Again: the library and the configuration are loaded again; the one listener still follows.
  storage->profiles = {home};
  seed(configurationOf(home), kOff);
  prepare();
  EXPECT_EQ(model->library().profiles, std::vector<Profile>{home});
  EXPECT_EQ(model->state(), TunnelState::off());
  setStatus(kConnecting);
  EXPECT_EQ(model->state(), TunnelState::connecting(configurationOf(home)));
  EXPECT_EQ(countLines("tunnel off -> connecting"), 1);
}

TEST_F(TrelkModelTest, AConfigurationThatCannotBeLoadedIsUnreadable) {
  // Arms a single failure for the next load of configurations. The library is read all the same,
  // so its log line still appears, and the state is unreadable rather than unavailable: a
  // configuration may exist but could not be seen.
  backend.failNext(FakeVPNBackend::Operation::loadAll, {"NEVPNErrorDomain", 5, "preferences unreadable"});
  prepare();
  EXPECT_EQ(model->state(), TunnelState::unreadable());
  EXPECT_EQ(model->errorMessage(), "preferences unreadable");
  EXPECT_TRUE(logged(LogType::error, "failed while loading the VPN profile: preferences unreadable"));
  EXPECT_EQ(countLines("prepare: library in "), 1);
}

TEST_F(TrelkModelTest, ConnectGoesFromOffThroughStartingAndConnectingToOn) {
  prepareOff();
  std::vector<Case> states;
  // Added after prepareOff, so the move from loading to off is not in the list. The state is read
  // inside the callback, which shows that the new value is already in place when observers are
  // told.
  model->addObserver([&](Member m) {
    if (m == Member::state) states.push_back(model->state().kind());
  });
  // A leftover message, there to show that a new connect clears it.
  model->setErrorMessage("old");
  connectToOn();
  EXPECT_EQ(states, (std::vector<Case>{Case::starting, Case::connecting, Case::on}));
  EXPECT_EQ(model->state(),
            TunnelState::on(configurationOf(home), values::Date::fromSystemClock(main.clock().now())));
  EXPECT_EQ(model->activeProfileID(), homeID);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_EQ(backend.startCalls(), 1);
  EXPECT_EQ(service->storedConfiguration(), configurationOf(home));
  EXPECT_EQ(backend.configurations().front().localizedDescription, "Home");
  // Before the host the line holds just `a` and an ellipsis, so the log must not be changed to
  // print the proxy's full user part.
  EXPECT_TRUE(logged(LogType::standard, "starting tunnel: socks5://a\u2026@proxy.example:1080"));
  EXPECT_EQ(countLines("tunnel off -> starting"), 1);
}

TEST_F(TrelkModelTest, ConnectWithoutAProxyOnlySaysSo) {
  prepareOff();
  model->setSelectedProfileID(bareID);
  // Taken before the tap to show that a refused connect makes no transition: the message is the
  // one thing that changes, and no profile becomes active.
  const auto epoch = model->epoch();
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  EXPECT_EQ(model->errorMessage(), "Add a proxy to this profile first");
  EXPECT_EQ(model->state(), TunnelState::off());
  EXPECT_EQ(model->epoch(), epoch);
  EXPECT_EQ(model->activeProfileID(), std::nullopt);
}

TEST_F(TrelkModelTest, DisconnectStopsTheTunnelAndClearsTheConfiguration) {
  prepareOff();
  connectToOn();
  // The same button disconnects here, because the selected profile is the active one. The run
  // carries on through stopping, so the state seen next is already off.
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  EXPECT_TRUE(logged(LogType::standard, "stopping tunnel on user request"));
  EXPECT_EQ(model->state(), TunnelState::off());
  EXPECT_EQ(model->activeProfileID(), std::nullopt);
  EXPECT_EQ(backend.stopCalls(), 1);
  EXPECT_EQ(service->storedConfiguration(), std::nullopt) << "the proxy data is cleared";
}

TEST_F(TrelkModelTest, SwitchMovesTheTunnelToTheSelectedProfile) {
  prepareOff();
  connectToOn();
  model->setSelectedProfileID(workID);
  // Confirms that the button offers a switch before it is tapped; otherwise the tap could pass as
  // a plain disconnect.
  ASSERT_EQ(TunnelButton(model->state(), model->tunnelButtonSelection()).title.kind(),
            TunnelButton::Title::Case::switchProfile);
  // One tap covers both halves: the old tunnel is stopped once, then the new configuration is
  // saved and started. It ends in connecting because no status on has been set for the second
  // tunnel.
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  EXPECT_EQ(backend.stopCalls(), 1);
  EXPECT_EQ(model->state(), TunnelState::connecting(configurationOf(work)));
  EXPECT_EQ(model->activeProfileID(), workID);
  EXPECT_EQ(backend.configurations().front().localizedDescription, "Work");
}

// Halts in the middle of a first connect: no configuration is stored, the tap has asked for the
// first save, and that save waits for approval. Each test then answers the request or changes
// something while it is open.
class FirstUseTest : public TrelkModelTest {
 protected:
  void SetUp() override {
    backend.requireApprovalOnFirstSave();
    prepare();
    ASSERT_EQ(model->state(), TunnelState::unavailable());
    tapped = std::make_shared<bool>(false);
    // Spawned rather than run to its end, since the tap cannot finish while the approval is open.
    // The shared flag turns true when it does finish.
    runtime::spawn(main, flagWhenDone(model->tunnelButtonTapped(), tapped));
    main.runUntilIdle();
    ASSERT_EQ(model->state(), TunnelState::authorizing(configurationOf(home)));
    ASSERT_TRUE(backend.approvalPending());
  }
  std::shared_ptr<bool> tapped;
};

TEST_F(FirstUseTest, ApprovedSavesAgainAndStarts) {
  backend.approve();
  main.runUntilIdle();
  EXPECT_TRUE(*tapped);
  EXPECT_EQ(model->state(), TunnelState::connecting(configurationOf(home)));
  EXPECT_EQ(backend.startCalls(), 1);
  // A transition line starts with the state being left, so one match means that authorizing was
  // left exactly once.
  EXPECT_EQ(countLines("tunnel authorizing"), 1);
}

// A refusal is not a failed tunnel: nothing was stored, so the state goes back to unavailable, and
// the reason goes into the error message. The active profile is dropped too, so nothing still asks
// for a start.
TEST_F(FirstUseTest, RefusedShowsTheErrorAndFallsBackToUnavailable) {
  backend.deny({"NEVPNErrorDomain", 5, "permission denied"});
  main.runUntilIdle();
  EXPECT_TRUE(*tapped);
  EXPECT_EQ(model->state(), TunnelState::unavailable());
  EXPECT_EQ(model->errorMessage(), "permission denied");
  EXPECT_TRUE(logged(LogType::error, "failed while saving the VPN profile: permission denied"));
  EXPECT_EQ(model->activeProfileID(), std::nullopt);
  EXPECT_EQ(backend.startCalls(), 0);
}

TEST_F(FirstUseTest, WithdrawnWhileSavingIsAbandonedAfterTheSave) {
  // A second tap while authorizing withdraws the start. The open save is not cut short, so the
  // model stays in stopping until it is answered.
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  EXPECT_EQ(model->state(), TunnelState::stopping());
  backend.approve();
  main.runUntilIdle();
  EXPECT_TRUE(logged(LogType::standard,
                     "the start was cancelled while saving the VPN profile, not starting the tunnel"));
  // The approved save did store a configuration, so the model settles in off and not in
  // unavailable. Giving up the start on request sets no error message.
  EXPECT_EQ(model->state(), TunnelState::off());
  EXPECT_EQ(backend.startCalls(), 0);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
}

TEST_F(FirstUseTest, AConfigurationChangedWhileSavingStillEndsTheWait) {
  // The proxy of the profile being authorized changes on another device; the reload moves the epoch.
  storage->profiles[0].proxy = proxy("moved.example");
  model->loadLibrary();
  const TunnelConfiguration moved{homeID, proxy("moved.example")};
  ASSERT_EQ(model->state(), TunnelState::authorizing(moved));

  // This approval answers a save that was asked for with the old proxy. The wait must end all the
  // same, and the new proxy must be the one stored and started; if the answer were ignored because
  // the epoch had moved, the model would stay in authorizing.
  backend.approve();
  main.runUntilIdle();
  EXPECT_EQ(model->state(), TunnelState::connecting(moved));
  EXPECT_EQ(service->storedConfiguration(), moved);
  EXPECT_EQ(backend.startCalls(), 1);
}

// The refused counterpart of the test above: the error must reach the user and end the wait
// although the configuration has changed since the save was asked for.
TEST_F(FirstUseTest, AConfigurationChangedWhileARefusedSaveWaitsEndsUnavailable) {
  storage->profiles[0].proxy = proxy("moved.example");
  model->loadLibrary();
  backend.deny({"NEVPNErrorDomain", 5, "permission denied"});
  main.runUntilIdle();
  EXPECT_EQ(model->state(), TunnelState::unavailable());
  EXPECT_EQ(model->errorMessage(), "permission denied");
}

// First use where the events come together, in one turn of the main thread, before the first save
// could begin: the active profile and its event as a library reload or the uninstaller sends them.
class FirstUseInOneTurnTest : public TrelkModelTest {
 protected:
  // The loop is not run here, so the authorize effect is queued but has not begun. The active
  // profile is set before the event because activeConfiguration is read from the model to build
  // it.
  void SetUp() override {
    backend.requireApprovalOnFirstSave();
    prepare();
    ASSERT_EQ(model->state(), TunnelState::unavailable());
    model->setActiveProfile(homeID);
    model->send(TunnelEvent::activeConfigChanged(model->activeConfiguration()));
    ASSERT_EQ(model->state(), TunnelState::authorizing(configurationOf(home)));
  }
};

TEST_F(FirstUseInOneTurnTest, ASecondConfigurationIsTheOneSavedAndStarted) {
  storage->profiles[0].proxy = proxy("moved.example");
  model->loadLibrary();
  const TunnelConfiguration moved{homeID, proxy("moved.example")};
  ASSERT_EQ(model->state(), TunnelState::authorizing(moved));
  main.runUntilIdle();
  model->send(TunnelEvent::resync());
  // Ten minutes is far beyond the ten and thirty second limits of starting and connecting.
  // Authorizing waits for a person, so neither time nor the resync may end it.
  main.advanceBy(10min);

  ASSERT_TRUE(backend.approvalPending()) << "the first save was never asked for";
  EXPECT_EQ(countLines("dropping a stale effect"), 0);
  backend.approve();
  main.runUntilIdle();
  EXPECT_EQ(model->state(), TunnelState::connecting(moved));
  EXPECT_EQ(service->storedConfiguration(), moved);
  EXPECT_EQ(backend.startCalls(), 1);
}

// Here the withdrawal comes before the save has begun, so the queued authorize effect is dropped
// and no approval is asked for. Nothing was stored, hence unavailable, where a withdrawal during
// the save ends in off.
TEST_F(FirstUseInOneTurnTest, AConfigurationWithdrawnAtOnceAsksNothingAndSettles) {
  model->setActiveProfile(std::nullopt);
  model->send(TunnelEvent::activeConfigChanged(model->activeConfiguration()));
  ASSERT_EQ(model->state(), TunnelState::stopping());
  main.runUntilIdle();

  EXPECT_FALSE(backend.approvalPending());
  EXPECT_TRUE(backend.configurations().empty());
  EXPECT_EQ(countLines("dropping a stale effect: authorize"), 1);
  EXPECT_EQ(model->state(), TunnelState::unavailable());
}

TEST_F(TrelkModelTest, ALaunchWhoseSaveFailsEndsFailedWithItsDetail) {
  prepareOff();
  // Just the next save fails, so the clearing of the stored configuration that follows the failure
  // goes through.
  backend.failNext(FakeVPNBackend::Operation::save, {"NEVPNErrorDomain", 4, "disk full"});
  // As the uninstaller and the library reload do: the active profile and its event, no tap.
  model->setActiveProfile(homeID);
  // Without a tap the message is left alone: it is not cleared at the start, and the failure's
  // detail goes into the failed state instead of replacing it.
  model->setErrorMessage("kept");
  model->send(TunnelEvent::activeConfigChanged(model->activeConfiguration()));
  main.runUntilIdle();
  EXPECT_EQ(model->state(), TunnelState::failed(TunnelFailure::withDetail("disk full")));
  EXPECT_EQ(model->state().failure()->shortText, "Could not start the tunnel");
  EXPECT_TRUE(logged(LogType::error, "failed while starting the tunnel: disk full"));
  EXPECT_EQ(model->errorMessage(), "kept");
  EXPECT_EQ(model->activeProfileID(), std::nullopt);
  EXPECT_EQ(service->storedConfiguration(), std::nullopt) << "dropActive cleared the configuration";
}

TEST_F(TrelkModelTest, ALaunchWhoseStartIsRefusedEndsFailedWithThatDetail) {
  prepareOff();
  // The save succeeds this time and the start call is refused, yet the outcome has the same form:
  // failed, with the backend's text as its detail.
  backend.failNext(FakeVPNBackend::Operation::start, {"NEVPNErrorDomain", 2, "disabled"});
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  EXPECT_EQ(model->state(), TunnelState::failed(TunnelFailure::withDetail("disabled")));
  EXPECT_TRUE(logged(LogType::error, "failed while starting the tunnel: disabled"));
}

TEST_F(TrelkModelTest, AProfileNoLongerInTheLibraryNamesTheConfigurationByDefault) {
  // The library is empty before prepare, so the profile's id finds nothing and the fixed name is
  // used.
  EXPECT_EQ(model->configurationName(configurationOf(home)), "Trelk proxy");
  prepare();
  EXPECT_EQ(model->configurationName(configurationOf(home)), "Home");
}

TEST_F(TrelkModelTest, QuickConnectDisconnectConnectDropsWhatWentStale) {
  prepareOff();
  auto first = std::make_shared<bool>(false);
  auto second = std::make_shared<bool>(false);
  auto third = std::make_shared<bool>(false);
  // All three taps run before any save completes.
  runtime::spawn(main, flagWhenDone(model->tunnelButtonTapped(), first));
  runtime::spawn(main, flagWhenDone(model->tunnelButtonTapped(), second));
  runtime::spawn(main, flagWhenDone(model->tunnelButtonTapped(), third));
  main.runUntilIdle();
  EXPECT_TRUE(*first && *second && *third);
  // The third tap asks for the tunnel again before the second tap's stop has run. Carrying out
  // that stop would take down a tunnel that is wanted once more, so it is dropped.
  EXPECT_EQ(countLines("dropping a stale effect: stopTunnel"), 1);
  EXPECT_TRUE(logged(LogType::standard,
                     "the start was cancelled while saving the VPN profile, not starting the tunnel"));
  EXPECT_EQ(backend.stopCalls(), 0);
  EXPECT_EQ(backend.startCalls(), 1) << "only the restart after the abandoned save starts it";
  EXPECT_EQ(model->state(), TunnelState::connecting(configurationOf(home)));
}

TEST_F(TrelkModelTest, WatchdogInStartingFiresAtTenSecondsExactly) {
  prepareOff();
  backend.requireApprovalOnFirstSave();  // the launch's save now waits, so nothing moves the state
  // Spawned, because the tap cannot complete while its save waits.
  runtime::spawn(main, model->tunnelButtonTapped());
  main.runUntilIdle();
  ASSERT_EQ(model->state(), TunnelState::starting(configurationOf(home)));
  // One nanosecond short of ten seconds must change nothing, and the next nanosecond must fire:
  // the limit is reached at exactly 10s, not after it.
  main.advanceBy(10s - 1ns);
  EXPECT_EQ(model->state().kind(), Case::starting);
  main.advanceBy(1ns);
  EXPECT_TRUE(logged(LogType::error, "the tunnel did not answer in time; the system says off"));
  // The failure depends on what the system reports when the time is up: off gives neverUp here,
  // while connecting gives tooSlow in the next test.
  EXPECT_EQ(model->state(), TunnelState::failed(TunnelFailure::neverUp()));
  EXPECT_EQ(model->activeProfileID(), std::nullopt);
}

TEST_F(TrelkModelTest, WatchdogInConnectingFiresAtThirtySecondsAndStopsTheTunnel) {
  prepareOff();
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  ASSERT_EQ(model->state().kind(), Case::connecting);
  main.advanceBy(30s - 1ns);
  EXPECT_EQ(model->state().kind(), Case::connecting) << "the limit counts from entering connecting";
  EXPECT_EQ(countLines("the tunnel did not answer in time"), 0);
  main.advanceBy(1ns);
  EXPECT_TRUE(logged(LogType::error, "the tunnel did not answer in time; the system says connecting"));
  // The system is still trying at this point, so the model has to stop the tunnel itself;
  // otherwise it could come up after the model has reported failure.
  EXPECT_EQ(backend.stopCalls(), 1);
  EXPECT_EQ(model->state(), TunnelState::failed(TunnelFailure::tooSlow()));
}

TEST_F(TrelkModelTest, AWatchdogThatWakesInAnotherStateDoesNothing) {
  prepareOff();
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  setStatus(kOn);
  // Sixty seconds takes the clock past both limits, so a watchdog left over from starting or
  // connecting would have woken by now. It must look at the current state before it acts.
  main.advanceBy(60s);
  EXPECT_EQ(model->state().kind(), Case::on);
  EXPECT_EQ(countLines("the tunnel did not answer in time"), 0);
}

TEST_F(TrelkModelTest, TheClockTicksWhileOnAndStopsWithIt) {
  prepareOff();
  std::vector<values::Date> ticks;
  model->addObserver([&](Member m) {
    if (m == Member::clockTick) ticks.push_back(model->clockTick());
  });
  main.advanceBy(5s);
  EXPECT_TRUE(ticks.empty()) << "no clock while off";
  connectToOn();
  ASSERT_EQ(ticks.size(), 1u) << "a tick as soon as the clock starts";
  const auto start = values::Date::fromSystemClock(main.clock().now());
  EXPECT_EQ(ticks.back(), start);
  // Three seconds add ticks at 1, 2 and 3 seconds to the one made at the start, four in all.
  main.advanceBy(3s);
  EXPECT_EQ(ticks,
            (std::vector<values::Date>{start, start.advanced(1), start.advanced(2), start.advanced(3)}));
  setStatus(vpn::NEVPNStatusReasserting);
  ASSERT_EQ(model->state().kind(), Case::reconnecting);
  main.advanceBy(1s);
  EXPECT_EQ(ticks.back(), start.advanced(4)) << "reconnecting keeps the same clock";
  setStatus(kOff);
  ASSERT_EQ(model->state(), TunnelState::off());
  // The count is taken once the state is off, so a clock task that outlived the tunnel would show
  // as extra ticks in the next five seconds.
  const auto count = ticks.size();
  main.advanceBy(5s);
  EXPECT_EQ(ticks.size(), count);
}

// One situation found at launch: the library, the saved record, the status the system reports, and
// what the model should make of them.
struct AdoptionCase {
  std::string name;
  std::vector<Profile> library;
  // When false the record itself stays, but without its provider configuration, so the running
  // tunnel cannot be matched to a profile.
  bool stored;
  std::int64_t status;
  TunnelState expected;
  std::optional<values::Uuid> active;
  // Asked to stop; a status read before the stop took effect may ask once more, which is harmless.
  bool stopped;
};

TEST_F(TrelkModelTest, AdoptionOfARunningTunnelAtStart) {
  const Profile moved = profile(homeID, "Home", proxy("moved.example"), 1);
  const TunnelConfiguration stored = configurationOf(home);
  // A running tunnel is kept when its stored proxy still matches the library. A changed proxy
  // means a stop and a start with the new one; a missing profile or stored configuration means a
  // stop that ends in off. The date in the first row is the clock's zero point, which a new
  // harness still shows because its time has not been advanced.
  const std::vector<AdoptionCase> cases = {
      {"same proxy",
       {home},
       true,
       kOn,
       TunnelState::on(stored, values::Date::fromSystemClock({})),
       homeID,
       0},
      {"changed proxy", {moved}, true, kOn, TunnelState::connecting(configurationOf(moved)), homeID, true},
      {"profile gone", {work}, true, kOn, TunnelState::off(), std::nullopt, true},
      {"no stored configuration", {home}, false, kOn, TunnelState::off(), std::nullopt, true},
      {"status off", {home}, true, kOff, TunnelState::off(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own model and backend, since the stop count and the first prepare would
    // otherwise carry over from the row before.
    Harness h;
    h.storage->profiles = c.library;
    h.storage->device.selectedProfileID = c.library.front().id;
    auto record = savedRecord(stored);
    if (!c.stored) record.protocol->providerConfiguration.reset();
    h.backend.seed(record, c.status);
    h.prepare();
    EXPECT_EQ(h.model->state(), c.expected);
    EXPECT_EQ(h.model->activeProfileID(), c.active);
    EXPECT_EQ(h.backend.stopCalls() > 0, c.stopped);
    // Wherever the model ends in off, the proxy data must be gone as well, even in the row where
    // the system was already off and nothing had to be stopped.
    if (c.expected == TunnelState::off()) {
      EXPECT_EQ(h.service->storedConfiguration(), std::nullopt);
    }
  }
}

// One state in which the app quits: the events that lead there, the selected profile, and what
// stopOnQuit should leave behind.
struct QuitCase {
  std::string name;
  std::vector<TunnelEvent> events;  // applied after an off start, without running their effects
  std::optional<values::Uuid> selected;
  Case after;
  int stops;
  bool quits = true;  // whether the quit path acts at all
};

TEST_F(TrelkModelTest, StopOnQuitStopsOnlyWhereTheButtonWouldDisconnect) {
  const auto c = configurationOf(home);
  const auto wanted = TunnelEvent::activeConfigChanged(c);
  const auto connecting = TunnelEvent::system(TunnelStatus::connecting, c);
  const auto on = TunnelEvent::system(TunnelStatus::on, c);
  const auto down = TunnelEvent::activeConfigChanged(std::nullopt);
  // With another usable profile selected the button would switch, not disconnect, so quitting
  // leaves that tunnel on. A selection without a proxy cannot be switched to, so the tunnel is
  // stopped. Authorizing does move to stopping but expects 0 backend stops, as no tunnel has been
  // started.
  const std::vector<QuitCase> cases = {
      {"off", {}, homeID, Case::off, 0, false},
      {"starting", {wanted}, homeID, Case::stopping, 1},
      {"connecting", {wanted, connecting}, homeID, Case::stopping, 1},
      {"on", {wanted, connecting, on}, homeID, Case::stopping, 1},
      {"on, another profile selected", {wanted, connecting, on}, workID, Case::on, 0, false},
      {"on, a profile without proxy selected", {wanted, connecting, on}, bareID, Case::stopping, 1},
      {"reconnecting",
       {wanted, connecting, on, TunnelEvent::system(TunnelStatus::reconnecting, c)},
       homeID,
       Case::stopping,
       1},
      {"authorizing",
       {TunnelEvent::system(TunnelStatus::unavailable, std::nullopt), wanted},
       homeID,
       Case::stopping,
       0},
      {"stopping", {wanted, down}, homeID, Case::stopping, 0, false},
      {"failed",
       {wanted, TunnelEvent::startFailed(TunnelFailure::withDetail("x"))},
       homeID,
       Case::failed,
       0,
       false},
  };
  for (const auto& q : cases) {
    SCOPED_TRACE(q.name);
    Harness h;
    h.prepareOff();
    h.model->setActiveProfile(homeID);
    // The effects that apply returns are thrown away, so the state is reached without any save or
    // start in the backend, and the stop count below belongs to stopOnQuit alone.
    for (const auto& event : q.events) (void)h.model->apply(event);
    h.model->setSelectedProfileID(q.selected);
    const auto before = h.model->epoch();
    const bool stops = q.quits;
    // The results are checked without running the loop, so both the transition and the backend
    // stop must happen within this call; work left for a later turn could be lost when the app
    // exits.
    h.model->stopOnQuit();
    EXPECT_EQ(h.model->state().kind(), q.after);
    EXPECT_EQ(h.backend.stopCalls(), q.stops);
    // Acting on the quit moves the epoch by exactly one, and doing nothing leaves it where it was.
    EXPECT_EQ(h.model->epoch(), stops ? before + 1 : before);
    EXPECT_EQ(h.logged(LogType::standard, "stopping tunnel because the app is quitting"), stops);
  }
}

TEST_F(TrelkModelTest, AStatusAfterTheModelEndedIsIgnored) {
  prepareOff();
  connectToOn();
  // The running clock and the status listener exist at this point. If either held a strong
  // reference, the reset below would not end the model and `weak` would stay alive.
  std::weak_ptr<TrelkModel> weak = model;
  model.reset();
  EXPECT_TRUE(weak.expired()) << "no task keeps the model";
  setStatus(kOff);
  // Gives leftover clock and watchdog tasks time to wake after the model is gone; they must do
  // nothing. The stop count of 0 also shows that ending the model does not stop the tunnel.
  main.advanceBy(60s);
  EXPECT_EQ(backend.stopCalls(), 0);
}

}  // namespace
}  // namespace trelk::model
