// The model's library operations over the real storage: keychain records in a private Secret Service
// and the device state in a settings domain of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "defaults/defaults.h"
#include "keychain/injecting_keychain.h"
#include "keychain/test_keyring.h"
#include "model/model_test_harness.h"
#include "model/trelk_model.h"

namespace trelk::model {
namespace {

using logging::LogType;
using profiles::DeviceState;
using profiles::KeychainError;
using profiles::Profile;
using profiles::ProxyCheck;
using profiles::ProxyCheckResult;
using profiles::ProxyConfig;
using tunnel::TunnelLogEntry;
using tunnel::TunnelLogEvent;
using tunnel::TunnelLogRead;
using tunnel::TunnelState;
using namespace testing;
using Case = TunnelState::Case;

// The status the VPN configuration is seeded with in prepareRunning, where it makes prepare() end
// in the `on` state.
constexpr std::int64_t kOn = vpn::NEVPNStatusConnected;
// The one failure status these tests inject. The expected message is built from the same value
// through KeychainError, so the assertions do not depend on the wording of its description.
constexpr keychain::Status kLocked = keychain::errSecInteractionNotAllowed;
const values::Uuid kSession = *values::Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
// A well-formed identifier that storeThree gives to none of its profiles. One test also uses it as
// the account of a record that cannot be decoded.
const values::Uuid kGone = *values::Uuid::parse("44444444-4444-4444-8444-444444444444");

// The keyring refuses to delete one account's record, alone or with the rest of the service, as a
// keyring does with an item it cannot unlock.
class OneLockedRecord final : public keychain::Keychain {
 public:
  explicit OneLockedRecord(std::shared_ptr<keychain::Keychain> real) : real_(std::move(real)) {}
  // The account, a profile identifier as text, whose record cannot be deleted. While it is empty
  // the class only passes calls through.
  std::optional<std::string> locked;

  std::expected<std::vector<std::string>, keychain::Status> copyMatching(
      const keychain::Query& query, keychain::MatchLimit limit) override {
    return real_->copyMatching(query, limit);
  }
  keychain::Status add(const keychain::Query& attributes, std::string_view data,
                       keychain::Accessibility accessibility) override {
    return real_->add(attributes, data, accessibility);
  }
  keychain::Status update(const keychain::Query& query, std::string_view data) override {
    return real_->update(query, data);
  }
  keychain::Status remove(const keychain::Query& query) override {
    // A query without an account covers the whole service, the locked record included, so it is
    // refused too; otherwise a bulk delete would get past the lock. With Work locked, deleting
    // Home goes through, while deleting Work, or the service as a whole, gives kLocked. The first
    // test matters because without it a query with no account would be refused even when nothing
    // is locked.
    if (locked && (!query.account || query.account == locked)) return kLocked;
    return real_->remove(query);
  }

 private:
  std::shared_ptr<keychain::Keychain> real_;
};

// The real storage, counting the device-state writes that the model asks for.
class CountingStorage final : public profiles::LibraryStorage {
 public:
  explicit CountingStorage(std::unique_ptr<profiles::RecordLibraryStorage> real) : real_(std::move(real)) {}
  // Counts writes made by the test itself as well, since those go through the same object. Tests
  // therefore take the value just before the step they look at and compare against that.
  int deviceSaves = 0;

  std::expected<std::vector<Profile>, KeychainError> loadProfiles() override { return real_->loadProfiles(); }
  std::expected<Profile, profiles::SaveError> save(const Profile& profile) override {
    return real_->save(profile);
  }
  std::expected<void, KeychainError> remove(const values::Uuid& id) override { return real_->remove(id); }
  std::expected<void, KeychainError> removeAll() override { return real_->removeAll(); }
  std::expected<std::optional<Profile>, profiles::RecordCheckError> recordCheck(
      const ProxyCheck& check, const values::Uuid& profileID, const ProxyConfig& proxy) override {
    return real_->recordCheck(check, profileID, proxy);
  }
  DeviceState loadDeviceState() override { return real_->loadDeviceState(); }
  void saveDeviceState(const DeviceState& state) override {
    ++deviceSaves;
    real_->saveDeviceState(state);
  }

 private:
  std::unique_ptr<profiles::RecordLibraryStorage> real_;
};

// The stores under the model, made before it and kept after it.
struct Stores {
  // Builds the chain from the inside out: the real service, the lock on one record around it, and
  // the injecting keychain outermost, so its call counters also see calls that the lock then
  // refuses. The name keeps one test's keychain service and settings domain apart from another's.
  explicit Stores(const std::string& name) {
    locking = std::make_shared<OneLockedRecord>(std::make_shared<keychain::SecretServiceKeychain>());
    keychain = std::make_shared<keychain::testing::InjectingKeychain>(locking);
    records = std::make_shared<profiles::KeychainProfileRecords>(keychain, "test.model." + name, true);
    auto suite = defaults::UserDefaults::suite("group.test.model." + name);
    EXPECT_TRUE(suite.has_value());
    // A domain outlives the process that wrote it, so a selection or log cursor from an earlier
    // harness of the same name is removed before storage is built on it. Keychain records are not
    // cleared here, which is why tests that build several harnesses under one name call removeAll
    // themselves.
    EXPECT_TRUE(defaults::removePersistentDomain(suite->name()).has_value());
    // The callback holds `this` and reads the clock at the time of the call, so the object must
    // stay at its address while the storage is in use. The fixture keeps the harness behind a
    // unique_ptr for its whole life, which satisfies that.
    storage = std::make_shared<CountingStorage>(std::make_unique<profiles::RecordLibraryStorage>(
        records, *suite, "device.state", [this] { return values::Date::fromSystemClock(clock.now()); }));
  }

  // Declared first and so destroyed last among these members: the storage's time callback reads
  // it.
  SteppingClock clock;
  std::shared_ptr<OneLockedRecord> locking;
  std::shared_ptr<keychain::testing::InjectingKeychain> keychain;
  std::shared_ptr<profiles::KeychainProfileRecords> records;
  std::shared_ptr<CountingStorage> storage;
};

// The order of the bases matters. Stores is constructed first, so `storage` and `clock` exist when
// ModelHarness receives them, and it is destroyed last, after the harness that uses them. With the
// bases swapped, ModelHarness would be given members that are not yet constructed, whatever the
// order in the initializer list.
class LibraryHarness : public Stores, public ModelHarness {
 public:
  explicit LibraryHarness(const std::string& name) : Stores(name), ModelHarness(storage, &clock) {}
};

// Awaits a check and puts its outcome in a slot that the test can poll. Both parameters are taken
// by value so that they live in the coroutine's frame: the shared slot stays valid even if the
// test drops its own pointer first. An empty slot means that the check has not ended.
runtime::Task<void> outcomeInto(runtime::Task<TrelkModel::CheckProxyOutcome> check,
                                std::shared_ptr<std::optional<TrelkModel::CheckProxyOutcome>> out) {
  *out = co_await std::move(check);
}

// A record of the shared session in the current log version. The time follows from the sequence
// number, so record 3 is stamped 103 and later records have later times.
TunnelLogEntry entry(std::uint64_t seq, TunnelLogEvent event) {
  return TunnelLogEntry{.version = tunnel::tunnelLogVersion,
                        .seq = seq,
                        .session = kSession,
                        .recordedAt = values::Date(100.0 + static_cast<double>(seq)),
                        .event = std::move(event)};
}

// The filler record of the log tests. Handling it writes one line that begins with "tunnel
// session", so counting those lines tells how many records were handled, and skipped ones show up
// as a missing line.
TunnelLogEntry stopped(std::uint64_t seq) { return entry(seq, {TunnelLogEvent::Stopped{2}}); }

// The check a tunnel takes at its start. It carries its own fixed time, so a test can compare the
// whole stored value with a second call of this function.
ProxyCheck startCheck(std::string address) {
  return ProxyCheck{.info = {.address = std::move(address)}, .checkedAt = values::Date(500), .udp = true};
}

// What the fake checker answers for a successful check. Unlike startCheck it has no time, so tests
// of a check run by the model compare only the address information and the UDP flag.
ProxyCheckResult exitAt(std::string address) {
  return ProxyCheckResult{.ip = profiles::IPInfoResult{.address = std::move(address)}, .udp = false};
}

class ModelLibraryTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Without a usable keyring the test is skipped here, before `h` is made. A skip in SetUp also
    // keeps the test body from running, so no body meets the null pointer.
    const std::string missing = keychain::testing::missingTestKeyring();
    if (!missing.empty()) GTEST_SKIP() << missing;
    h = std::make_unique<LibraryHarness>(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Stored as another device would store it: past the model.
  Profile store(const Profile& p) { return h->storage->save(p).value(); }

  // Home, Work and a profile without proxy in storage, Home selected; the model has loaded them.
  void storeThree() {
    // The blanks around the host are deliberate: later tests rely on them to tell the stored text
    // from its normalized form. Each member keeps the profile as save returned it, so it carries
    // the stored revision and can serve as the snapshot of an edit.
    home = store(profile(homeID, "Home", proxy(" proxy.example "), 1));
    work = store(profile(workID, "Work", proxy("work.example"), 2));
    bare = store(profile(bareID, "Bare", std::nullopt, 3));
    // Written before the load, so that the model finds a valid selection and has nothing to
    // repair.
    h->storage->saveDeviceState(DeviceState{.selectedProfileID = homeID});
    h->model->loadLibrary();
  }

  // Storage as above, and the tunnel running Home, so that the tunnel answers log requests.
  void prepareRunning(std::vector<TunnelLogEntry> log = {}) {
    // The log reply and the seeded configuration have to be in place before prepare(), which loads
    // the configuration and leads to the first log read. The assertions at the end leave only this
    // helper when they fail; the calling test goes on.
    storeThree();
    h->logReply = TunnelLogRead{.entries = std::move(log)};
    h->seed(configurationOf(home), kOn);
    h->prepare();
    ASSERT_EQ(h->model->state().kind(), Case::on);
    ASSERT_EQ(h->model->activeProfileID(), homeID);
  }

  // Reads past the model, so that a test can tell the stored cursor from the copy in the model's
  // device state.
  std::optional<std::uint64_t> storedCursor() { return h->storage->loadDeviceState().tunnelLogCursor; }
  std::optional<Profile> stored(const values::Uuid& id) {
    // Copied into a local because value() on the temporary gives a reference into it, which the
    // loop would outlive under older range-for rules. A read that fails throws here, so this is
    // not for use while copyMatchingStatus is injected.
    const auto loaded = h->storage->loadProfiles().value();
    for (const Profile& p : loaded)
      if (p.id == id) return p;
    return std::nullopt;
  }
  // Adds and updates only; removals are not counted.
  int keychainWrites() const { return h->keychain->calls.add + h->keychain->calls.update; }

  // Starts a check of the profile; its outcome lands in the returned slot once it ends.
  std::shared_ptr<std::optional<TrelkModel::CheckProxyOutcome>> startChecking(const values::Uuid& id) {
    auto out = std::make_shared<std::optional<TrelkModel::CheckProxyOutcome>>();
    // Runs the check as far as it gets by itself. With a proxy to check it stops at the fake
    // checker and the slot comes back empty until the test calls finish and runs the executor
    // again; with nothing to check the slot is already filled on return.
    runtime::spawn(h->main, outcomeInto(h->model->checkProxy(id), out));
    h->main.runUntilIdle();
    return out;
  }

  std::unique_ptr<LibraryHarness> h;
  Profile home;
  Profile work;
  Profile bare;
};

// Loading.

TEST_F(ModelLibraryTest, AnEmptyKeychainShowsTheDefaultInMemoryAndSelectsIt) {
  h->model->loadLibrary();
  EXPECT_EQ(h->model->library().profiles, std::vector<Profile>{Profile::makeDefault()});
  // The repair of a missing selection picks the default and writes that choice to the device
  // state, although the default profile itself has no record.
  EXPECT_EQ(h->model->deviceState().selectedProfileID, profiles::defaultProfileID());
  EXPECT_EQ(h->storage->loadDeviceState().selectedProfileID, profiles::defaultProfileID());
  EXPECT_EQ(h->records->all().value(), std::vector<std::string>{}) << "the default is not stored";
}

TEST_F(ModelLibraryTest, AFirstLoadThatFailsKeepsTheEmptyLibraryAndSaysWhy) {
  // A selection is stored first so that the comparison with an empty DeviceState below means
  // something: had the failed load gone on to read the device state, homeID would show up there.
  h->storage->saveDeviceState(DeviceState{.selectedProfileID = homeID});
  h->keychain->copyMatchingStatus = kLocked;
  h->model->loadLibrary();
  const std::string description = KeychainError(kLocked).description();
  EXPECT_TRUE(h->model->library().profiles.empty()) << "no default on a failed load";
  EXPECT_EQ(h->model->deviceState(), DeviceState{}) << "the device state is not loaded";
  EXPECT_EQ(h->model->errorMessage(), description);
  EXPECT_TRUE(h->logged(LogType::error, "failed while reading the library: " + description));

  // A later failure keeps what the model holds.
  h->keychain->copyMatchingStatus.reset();
  // This load succeeds and logs no failure, so the two lines counted at the end are the failure
  // above and the one that follows.
  storeThree();
  h->keychain->copyMatchingStatus = kLocked;
  h->model->loadLibrary();
  EXPECT_EQ(h->model->library().profiles, (std::vector<Profile>{home, work, bare}));
  EXPECT_EQ(h->countLines("failed while reading the library: "), 2);
}

// One change made behind the model's back and what a reload must make of it. `elsewhere` runs
// while Home is selected and running, before the counters are read; the other fields describe the
// situation after the reload and the tunnel's answer.
struct ReloadCase {
  std::string name;
  std::function<void(ModelLibraryTest&)> elsewhere;  // what another device changes
  std::optional<values::Uuid> selected;
  std::optional<values::Uuid> active;
  Case state;  // once the tunnel has answered
  bool deviceSaved;
  bool quiet = false;  // no observer hears of the reload
};

// Each row starts with Home selected and running. Two repairs are kept apart: the selection moves
// only when its profile is gone, and the tunnel hears an event only when the active profile's
// normalized configuration differs. So a row can write the device state without touching the
// tunnel, or the other way round.
TEST_F(ModelLibraryTest, AReloadRepairsTheSelectionAndFollowsTheActiveProfile) {
  const std::vector<ReloadCase> cases = {
      {"nothing changed", [](ModelLibraryTest&) {}, homeID, homeID, Case::on, false, true},
      {"selected and active profile removed",
       [](ModelLibraryTest& t) { ASSERT_TRUE(t.h->records->remove(homeID).has_value()); }, workID,
       std::nullopt, Case::off, true},
      {"selected profile removed",
       [](ModelLibraryTest& t) {
         // Selecting Work leaves Home active, so losing Work moves the selection back without
         // disturbing the tunnel. This call writes the device state itself, which is why the save
         // count is taken after `elsewhere`.
         t.h->model->selectProfile(workID);
         ASSERT_TRUE(t.h->records->remove(workID).has_value());
       },
       homeID, homeID, Case::on, true},
      {"active proxy changed",
       [](ModelLibraryTest& t) {
         // The copy carries Home's stored revision, so storage accepts the save. The model still
         // holds the old proxy until it reloads.
         Profile moved = t.home;
         moved.proxy = proxy("moved.example");
         t.store(moved);
       },
       homeID, homeID, Case::connecting, false},
      {"active proxy changed only by what normalizing removes",
       [](ModelLibraryTest& t) {
         Profile padded = t.home;
         // Both this text and the stored " proxy.example " normalize to "proxy.example". The
         // profile differs as stored, yet the configuration is equal, so the epoch must stay and
         // the tunnel must keep running.
         padded.proxy = proxy("  proxy.example\n");
         t.store(padded);
       },
       homeID, homeID, Case::on, false},
      {"active profile lost its proxy",
       [](ModelLibraryTest& t) {
         Profile bare = t.home;
         // A profile without a proxy can still be selected but cannot be active. Hence the
         // selection stays and nothing is written, while the active profile is cleared and the
         // tunnel stops.
         bare.proxy.reset();
         t.store(bare);
       },
       homeID, std::nullopt, Case::off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row builds a harness of the same name, which means the same keychain service. The
    // constructor resets the device state only, so the records of the previous row are removed
    // next.
    h = std::make_unique<LibraryHarness>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(h->records->removeAll().has_value());
    prepareRunning();
    c.elsewhere(*this);
    const int saves = h->storage->deviceSaves;
    const auto epoch = h->model->epoch();
    std::vector<Member> heard;
    h->model->addObserver([&](Member m) { heard.push_back(m); });

    h->model->loadLibrary();
    h->main.runUntilIdle();
    EXPECT_EQ(h->model->deviceState().selectedProfileID, c.selected);
    EXPECT_EQ(h->storage->loadDeviceState().selectedProfileID, c.selected);
    EXPECT_EQ(h->storage->deviceSaves > saves, c.deviceSaved);
    EXPECT_EQ(h->model->activeProfileID(), c.active);
    EXPECT_EQ(h->model->state().kind(), c.state);
    // A stop is expected for `connecting` as well as for `off`: a changed proxy also stops the
    // running tunnel on its way to the new configuration.
    EXPECT_EQ(h->backend.stopCalls() > 0, c.state != Case::on);
    EXPECT_EQ(h->model->epoch() == epoch, c.state == Case::on) << "an event only for a changed configuration";
    if (c.quiet) {
      EXPECT_EQ(heard, std::vector<Member>{});
    }
  }
}

// The tunnel log.

TEST_F(ModelLibraryTest, TheFirstReadHandlesEveryRecordAndStoresTheCursor) {
  prepareRunning({
      entry(1, {TunnelLogEvent::SessionStarted{homeID}}),
      entry(2, {TunnelLogEvent::Failed{tunnel::FailureStage::core, "no route"}}),
      stopped(3),
      entry(4, {TunnelLogEvent::Unknown{"fancy"}}),
      // A known type whose body was bad arrives as unknown, and still moves the cursor.
      entry(5, {TunnelLogEvent::Unknown{"startCheck"}}),
  });
  const std::string session = "tunnel session " + kSession.string();
  EXPECT_TRUE(h->logged(LogType::standard, session + " started with profile " + homeID.string()));
  EXPECT_TRUE(h->logged(LogType::standard, session + " failed at core: no route"));
  EXPECT_TRUE(h->logged(LogType::standard, session + " stopped, reason 2"));
  EXPECT_TRUE(h->logged(LogType::standard, "tunnel log entry 4 of unknown type fancy, skipped"));
  EXPECT_TRUE(h->logged(LogType::standard, "tunnel log entry 5 of unknown type startCheck, skipped"));
  EXPECT_EQ(h->countLines("tunnel log started over"), 0);
  EXPECT_EQ(h->countLines("tunnel log lost entries"), 0);
  // The cursor ends on the last record whether or not its type was known. If unknown records did
  // not move it, 4 and 5 would be read and logged again at the next read.
  EXPECT_EQ(storedCursor(), 5u);
  EXPECT_EQ(h->model->deviceState().tunnelLogCursor, 5u);
  EXPECT_EQ(h->model->deviceState().selectedProfileID, homeID) << "the rest of the device state stays";
  EXPECT_EQ(h->model->state().kind(), Case::on) << "no record changes the tunnel state";
}

TEST_F(ModelLibraryTest, LaterReadsHandleOnlyWhatIsNewAndKeepTheCursorWhenNothingIs) {
  prepareRunning({stopped(1), stopped(2), stopped(3)});
  ASSERT_EQ(h->countLines("tunnel session "), 3);

  // Overlapping with what was read.
  h->tunnelLogged(TunnelLogRead{.entries = {stopped(2), stopped(3), stopped(4)}});
  EXPECT_EQ(h->countLines("tunnel session "), 4);
  EXPECT_EQ(storedCursor(), 4u);

  const int saves = h->storage->deviceSaves;
  std::vector<Member> heard;
  h->model->addObserver([&](Member m) { heard.push_back(m); });
  // Two reads with nothing past cursor 4, one announced by the tunnel and one called directly.
  // Neither may write the device state or notify, or idle reads would cause redraws.
  h->tunnelLogged(TunnelLogRead{.entries = {stopped(4)}});
  h->model->readTunnelLog();
  EXPECT_EQ(h->countLines("tunnel session "), 4);
  EXPECT_EQ(h->storage->deviceSaves, saves) << "nothing written";
  EXPECT_EQ(heard, std::vector<Member>{});
  EXPECT_EQ(storedCursor(), 4u);
}

TEST_F(ModelLibraryTest, TheStoredCursorRulesAndALogThatStartedOverIsReadAgain) {
  prepareRunning({stopped(1), stopped(2), stopped(3)});
  // Another run of the application read further; the stored cursor counts, not the model's copy.
  h->storage->saveDeviceState(DeviceState{.selectedProfileID = homeID, .tunnelLogCursor = 5});
  // The model's copy still says 3 while storage says 5. Going by storage, only 6 is new and the
  // count rises from 3 to 4; going by the copy it would have reached 6.
  h->tunnelLogged(TunnelLogRead{.entries = {stopped(4), stopped(5), stopped(6)}});
  EXPECT_EQ(h->countLines("tunnel session "), 4) << "only record 6";
  EXPECT_EQ(h->model->deviceState().tunnelLogCursor, 6u);

  // The numbers restart below cursor 6 and would look old without wasReset. With it both records
  // are handled, 4 lines become 6, and the cursor moves backwards to 2.
  h->tunnelLogged(TunnelLogRead{.entries = {stopped(1), stopped(2)}, .wasReset = true});
  EXPECT_TRUE(h->logged(LogType::standard, "tunnel log started over, reading it from the beginning"));
  EXPECT_EQ(h->countLines("tunnel session "), 6);
  EXPECT_EQ(storedCursor(), 2u);
  EXPECT_EQ(h->model->deviceState().tunnelLogCursor, 2u);

  // Records lost between the cursor and the next one.
  h->tunnelLogged(TunnelLogRead{.entries = {stopped(5), stopped(6)}});
  EXPECT_TRUE(h->logged(LogType::standard, "tunnel log lost entries before 5"));
  EXPECT_EQ(h->countLines("tunnel session "), 8);
  EXPECT_EQ(storedCursor(), 6u);
}

// One start-check record and its fate. `before` may change storage once the tunnel runs, and may
// be empty. `notices` is the exact list of lines the model logs for the record; the test reads its
// first element, so it must not be empty.
struct StartCheckCase {
  std::string name;
  values::Uuid profileID;
  std::string fingerprint;
  std::function<void(ModelLibraryTest&)> before;
  bool stored;
  std::vector<std::string> notices;
};

// A result passes two gates: the model compares the fingerprint with the profile in its library,
// then storage compares the proxy with the record it holds. The rows differ in which gate turns
// the result away, which shows in the log line and the error message.
TEST_F(ModelLibraryTest, AStartCheckIsStoredOnlyOnTheProxyItWasTakenOf) {
  const std::string homePrint = proxy(" proxy.example ").fingerprint();
  const auto noLonger = [](const values::Uuid& id) {
    return "tunnel checked a proxy profile " + id.string() + " no longer has, dropping the result";
  };
  const std::vector<StartCheckCase> cases = {
      {"fingerprint matches",
       homeID,
       homePrint,
       {},
       true,
       {"tunnel checked profile " + homeID.string() + " at start"}},
      {"another fingerprint", homeID, proxy("old.example").fingerprint(), {}, false, {noLonger(homeID)}},
      {"a profile without proxy", bareID, homePrint, {}, false, {noLonger(bareID)}},
      {"a profile the library does not hold", kGone, homePrint, {}, false, {noLonger(kGone)}},
      {"matches the library but not storage",
       homeID,
       homePrint,
       [](ModelLibraryTest& t) {
         // Stored past the model and not reloaded, so the library still matches the fingerprint
         // and the first gate opens. Storage then finds another proxy and declines: the line about
         // the check is logged and the old message cleared, but nothing is recorded.
         Profile moved = t.home;
         moved.proxy = proxy("moved.example");
         t.store(moved);
       },
       false,
       {"tunnel checked profile " + homeID.string() + " at start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h = std::make_unique<LibraryHarness>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(h->records->removeAll().has_value());
    prepareRunning();
    if (c.before) c.before(*this);
    // Taken after `before`, whose save may have raised the revision. A recorded check must leave
    // it alone, or an editor opened earlier would meet a conflict over a change the user did not
    // make.
    const auto revision = stored(homeID)->revision;
    h->model->setErrorMessage("old");
    // Drops the lines written by prepare and `before`, so the list below holds only what this read
    // logged.
    h->systemLog->clear();
    int reloads = 0;
    h->model->addObserver([&](Member m) { reloads += m == Member::library ? 1 : 0; });

    h->tunnelLogged(TunnelLogRead{
        .entries = {
            entry(1, {TunnelLogEvent::StartCheck{c.profileID, c.fingerprint, startCheck("198.51.100.4")}})}});
    std::vector<std::string> notices;
    for (const auto& line : h->systemLog->lines())
      if (line.category == "model") notices.push_back(line.line);
    EXPECT_EQ(notices, c.notices);
    const auto homeNow = stored(homeID);
    ASSERT_TRUE(homeNow.has_value());
    EXPECT_EQ(homeNow->lastCheck, c.stored ? std::optional(startCheck("198.51.100.4")) : std::nullopt);
    EXPECT_EQ(homeNow->revision, revision) << "recording leaves the revision alone";
    EXPECT_EQ(reloads, c.stored ? 1 : 0);
    if (c.stored) {
      EXPECT_EQ(h->model->library().profile(homeID)->lastCheck, startCheck("198.51.100.4"));
    }
    // The prefix tells the two lines apart: "tunnel checked profile" means the library matched,
    // while a dropped result begins "tunnel checked a proxy profile". Only the first kind clears
    // the message.
    const bool cleared = c.notices.front().starts_with("tunnel checked profile");
    EXPECT_EQ(h->model->errorMessage(), cleared ? std::nullopt : std::optional<std::string>("old"));
    EXPECT_EQ(storedCursor(), 1u);
  }
}

TEST_F(ModelLibraryTest, AStartCheckThatCannotBeStoredSaysWhyAndIsNotTriedAgain) {
  prepareRunning();
  // Recording a check rewrites an existing record, so the failure is injected into update, not
  // add.
  h->keychain->updateStatus = kLocked;
  h->tunnelLogged(TunnelLogRead{
      .entries = {entry(
          1, {TunnelLogEvent::StartCheck{homeID, home.proxy->fingerprint(), startCheck("198.51.100.4")}})}});
  const std::string description = KeychainError(kLocked).description();
  EXPECT_EQ(h->model->errorMessage(), description);
  EXPECT_TRUE(h->logged(LogType::error, "failed while recording the proxy check: " + description));
  EXPECT_EQ(storedCursor(), 1u);
  h->keychain->updateStatus.reset();
  // The keychain works again, but the cursor already stands at 1, so the record counts as handled.
  // A start check that could not be stored is lost, not queued.
  h->model->readTunnelLog();
  EXPECT_EQ(stored(homeID)->lastCheck, std::nullopt);
}

// Profile operations.

TEST_F(ModelLibraryTest, SelectingWritesOnlyAChange) {
  storeThree();
  int heard = 0;
  h->model->addObserver([&](Member m) { heard += m == Member::deviceState ? 1 : 0; });
  const int saves = h->storage->deviceSaves;
  // Two different reasons to do nothing: Home is already selected, and the library does not hold
  // kGone. Neither may cost a write or a notification.
  h->model->selectProfile(homeID);
  h->model->selectProfile(kGone);
  EXPECT_EQ(h->storage->deviceSaves, saves);
  EXPECT_EQ(heard, 0);

  h->model->selectProfile(workID);
  EXPECT_EQ(h->model->deviceState().selectedProfileID, workID);
  EXPECT_EQ(h->storage->loadDeviceState().selectedProfileID, workID);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(h->model->activeProfileID(), std::nullopt) << "selecting does not make it active";
}

TEST_F(ModelLibraryTest, AnEditWithoutChangesWritesNothingAndKeepsWhatIsShown) {
  storeThree();
  const auto conflict = profiles::LibraryConflict::profileChanged(work);
  h->model->setErrorMessage("old");
  h->model->setConflict(conflict);
  const int writes = keychainWrites();
  // Counts as success because name and proxy equal the snapshot. It returns before anything is
  // cleared, so the message and the conflict on show survive, unlike with a real save.
  EXPECT_TRUE(h->model->saveEditedProfile(home, home.name, home.proxy));
  EXPECT_TRUE(h->model->saveEditedProfile(bare, bare.name, std::nullopt));
  EXPECT_EQ(keychainWrites(), writes);
  EXPECT_EQ(h->model->errorMessage(), "old");
  EXPECT_EQ(h->model->conflict(), conflict);
}

TEST_F(ModelLibraryTest, AnEditIsStoredAsGivenAndTheLibraryReloaded) {
  storeThree();
  h->model->setErrorMessage("old");
  // Blanks around the host are a change here: the model neither trims nor normalizes.
  ProxyConfig padded = proxy("proxy.example");
  ASSERT_TRUE(h->model->saveEditedProfile(home, "Home", padded));
  // The second edit starts from the reloaded profile, since `home` still has revision 1 and would
  // now conflict. The first store gives 1 and the two edits 2 and 3.
  ASSERT_TRUE(h->model->saveEditedProfile(*h->model->library().profile(homeID), "House", padded));
  const auto now = stored(homeID);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->name, "House");
  EXPECT_EQ(now->proxy, padded);
  EXPECT_EQ(now->revision, 3);
  EXPECT_EQ(*h->model->library().profile(homeID), *now);
  EXPECT_EQ(h->model->errorMessage(), std::nullopt);
  EXPECT_EQ(h->model->conflict(), std::nullopt);
}

TEST_F(ModelLibraryTest, AnEditThatLostARaceLeavesTheConflictForTheEditor) {
  storeThree();
  Profile elsewhere = home;
  elsewhere.name = "Home (laptop)";
  // This save raises the stored revision, which leaves `home` and the model's library one behind.
  // The edit below is therefore refused as a lost race.
  const Profile newer = store(elsewhere);
  // A copy, not a reference: compared with a reference, the library would only be compared with
  // itself and a reload would go unnoticed.
  const auto shown = h->model->library();

  EXPECT_FALSE(h->model->saveEditedProfile(home, "Home (desk)", home.proxy));
  EXPECT_EQ(h->model->conflict(), profiles::LibraryConflict::profileChanged(newer));
  EXPECT_EQ(h->model->errorMessage(), std::nullopt);
  EXPECT_EQ(h->countLines("failed while"), 0);
  EXPECT_EQ(h->model->library(), shown) << "no reload";

  // Keeping the user's edit: saved again over the stored profile from the conflict.
  EXPECT_TRUE(h->model->saveEditedProfile(h->model->conflict()->storedProfile(), "Home (desk)", home.proxy));
  EXPECT_EQ(stored(homeID)->name, "Home (desk)");
  EXPECT_EQ(stored(homeID)->revision, newer.revision + 1);
  EXPECT_EQ(h->model->conflict(), std::nullopt);
}

TEST_F(ModelLibraryTest, ASaveTheKeychainRefusesSaysWhy) {
  storeThree();
  // A conflict left from earlier, to show that a failed save replaces it: afterwards only the
  // message about the keychain remains.
  h->model->setConflict(profiles::LibraryConflict::profileChanged(work));
  h->keychain->updateStatus = kLocked;
  EXPECT_FALSE(h->model->saveEditedProfile(home, "House", home.proxy));
  const std::string description = KeychainError(kLocked).description();
  EXPECT_EQ(h->model->errorMessage(), description);
  EXPECT_EQ(h->model->conflict(), std::nullopt);
  EXPECT_TRUE(h->logged(LogType::error, "failed while saving the profile: " + description));
  EXPECT_EQ(h->model->library().profile(homeID)->name, "Home");
}

TEST_F(ModelLibraryTest, TheFirstNewProfileStoresTheDefaultFirst) {
  h->model->loadLibrary();
  ASSERT_EQ(h->model->library().profiles, std::vector<Profile>{Profile::makeDefault()});
  const auto added = h->model->saveNewProfile("Work", proxy("work.example"));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->revision, 1);
  EXPECT_EQ(added->proxy, proxy("work.example"));
  EXPECT_EQ(added->lastCheck, std::nullopt);

  // The default is stored first under a fresh identifier, so it comes first here and has the
  // earlier creation time. Its fixed identifier then no longer exists in the library, and the
  // reload moves the selection to the stored copy.
  const auto& shown = h->model->library().profiles;
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].name, "Main");
  EXPECT_NE(shown[0].id, profiles::defaultProfileID()) << "a new identifier";
  EXPECT_EQ(shown[0].proxy, std::nullopt);
  EXPECT_EQ(shown[0].revision, 1);
  EXPECT_LT(shown[0].createdAt, shown[1].createdAt);
  EXPECT_EQ(shown[1], *added);
  EXPECT_EQ(h->records->all().value().size(), 2u);
  EXPECT_EQ(h->model->deviceState().selectedProfileID, shown[0].id) << "the selection left the default";
}

TEST_F(ModelLibraryTest, WhenTheDefaultCannotBeStoredNothingIs) {
  h->model->loadLibrary();
  h->keychain->addStatus = kLocked;
  EXPECT_EQ(h->model->saveNewProfile("Work", proxy("work.example")), std::nullopt);
  EXPECT_EQ(h->model->errorMessage(), KeychainError(kLocked).description());
  // The single add is the one for the default. Going on after its failure could store Work alone,
  // and the default that the user saw would vanish from the list.
  EXPECT_EQ(h->keychain->calls.add, 1) << "the new profile is not tried";
  EXPECT_EQ(h->records->all().value(), std::vector<std::string>{});
}

TEST_F(ModelLibraryTest, ANewProfileBesideStoredOnesIsOneRecord) {
  storeThree();
  // The library shows stored profiles here, so there is no in-memory default to save first and one
  // add is enough.
  const int adds = h->keychain->calls.add;
  const auto added = h->model->saveNewProfile("Office", std::nullopt);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(h->keychain->calls.add, adds + 1);
  EXPECT_EQ(added->revision, 1);
  EXPECT_EQ(h->model->library().profiles.back(), *added);
  EXPECT_EQ(h->model->library().profiles.size(), 4u);
}

TEST_F(ModelLibraryTest, DeletingTheRunningProfileStopsTheTunnelAndMovesTheSelection) {
  prepareRunning();
  h->model->setErrorMessage("old");
  h->model->deleteProfile(homeID);
  h->main.runUntilIdle();
  EXPECT_EQ(stored(homeID), std::nullopt);
  EXPECT_EQ(h->model->library().profile(homeID), nullptr);
  EXPECT_EQ(h->model->deviceState().selectedProfileID, workID);
  EXPECT_EQ(h->model->activeProfileID(), std::nullopt);
  EXPECT_EQ(h->backend.stopCalls(), 1);
  EXPECT_EQ(h->model->errorMessage(), std::nullopt);

  // A record already gone counts as deleted, and the library is reloaded.
  ASSERT_TRUE(h->records->remove(workID).has_value());
  h->model->deleteProfile(workID);
  EXPECT_EQ(h->model->library().profiles, std::vector<Profile>{bare});
  EXPECT_EQ(h->model->errorMessage(), std::nullopt);
}

TEST_F(ModelLibraryTest, ADeleteTheKeychainRefusesSaysWhyAndKeepsTheLibrary) {
  storeThree();
  h->keychain->removeStatus = kLocked;
  h->model->deleteProfile(workID);
  const std::string description = KeychainError(kLocked).description();
  EXPECT_EQ(h->model->errorMessage(), description);
  EXPECT_TRUE(h->logged(LogType::error, "failed while deleting the profile: " + description));
  EXPECT_NE(h->model->library().profile(workID), nullptr);
}

TEST_F(ModelLibraryTest, DeletingAllGoesOnPastAFailureAndGivesTheFirst) {
  storeThree();
  h->model->setErrorMessage("old");
  // Locks the record inside the keychain chain, not through the injected removeStatus, so the
  // deletions of Home and Bare can succeed while Work's fails.
  h->locking->locked = workID.string();
  const auto result = h->model->deleteAllProfiles();
  EXPECT_EQ(result, std::unexpected(KeychainError(kLocked)));
  EXPECT_EQ(h->model->library().profiles, std::vector<Profile>{work}) << "the others went, then a reload";
  // The failure goes to the caller as the return value only. It is neither put in the error
  // message nor logged, so whoever calls this has to report it.
  EXPECT_EQ(h->model->errorMessage(), "old");
  EXPECT_EQ(h->countLines("failed while"), 0);
}

TEST_F(ModelLibraryTest, DeletingAllLeavesNoRecordBehindNotEvenOneThatNoLongerDecodes) {
  storeThree();
  // This record cannot be read as a profile, so deleting by the library's list would miss it and
  // leave its password in the keyring.
  ASSERT_TRUE(h->records->write(R"({"id":"broken","proxy":{"password":"s3cret-pw"}})", kGone).has_value());
  EXPECT_TRUE(h->model->deleteAllProfiles().has_value());
  EXPECT_EQ(h->records->all().value(), std::vector<std::string>{});
  EXPECT_EQ(h->model->library().profiles, std::vector<Profile>{Profile::makeDefault()});

  // With only the in-memory default shown, its identifier has no record: still no failure.
  EXPECT_TRUE(h->model->deleteAllProfiles().has_value());
}

// The proxy check.

TEST_F(ModelLibraryTest, ACheckIsRunOnTheTrimmedProxyAndStored) {
  storeThree();
  h->model->setErrorMessage("old");
  auto out = startChecking(homeID);
  // Home is stored with blanks around its host, but the checker receives the normalized proxy. The
  // stored text itself is not rewritten by a check.
  ASSERT_EQ(h->checker->checked, std::vector<ProxyConfig>{proxy("proxy.example")});
  ASSERT_FALSE(out->has_value()) << "waits for the checker";
  h->checker->finish(0, exitAt("203.0.113.9"));
  h->main.runUntilIdle();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, TrelkModel::CheckProxyOutcome(exitAt("203.0.113.9")));
  const auto check = stored(homeID)->lastCheck;
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->info, exitAt("203.0.113.9").ip);
  EXPECT_EQ(check->udp, false);
  EXPECT_EQ(h->model->library().profile(homeID)->lastCheck, check) << "the library was reloaded";
  EXPECT_EQ(h->model->errorMessage(), std::nullopt);
}

TEST_F(ModelLibraryTest, OfTwoChecksOfOneProfileTheOneThatEndsLastIsKept) {
  storeThree();
  auto first = startChecking(homeID);
  auto second = startChecking(homeID);
  ASSERT_EQ(h->checker->checked.size(), 2u);
  h->checker->finish(1, exitAt("203.0.113.2"));
  h->main.runUntilIdle();
  h->checker->finish(0, exitAt("203.0.113.1"));
  h->main.runUntilIdle();
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_EQ(stored(homeID)->lastCheck->info.address, "203.0.113.1");
  EXPECT_EQ(h->model->library().profile(homeID)->lastCheck->info.address, "203.0.113.1");
}

TEST_F(ModelLibraryTest, NothingToCheckRunsNoCheck) {
  storeThree();
  // The slot can be read at once because these checks end without waiting for the checker. The
  // first star opens the slot and the second the outcome, which holds no result and no error.
  EXPECT_EQ(**startChecking(kGone), std::nullopt);
  EXPECT_EQ(**startChecking(bareID), std::nullopt);
  EXPECT_TRUE(h->checker->checked.empty());
}

// A check's answer and what happens between its start and that answer. `seen` is what the caller
// gets. In `error`, "old" means the message was left alone and none means it was cleared, by the
// recording or already by the step in `meanwhile`.
struct CheckCase {
  std::string name;
  checker::CheckOutcome outcome;
  std::function<void(ModelLibraryTest&)> meanwhile;  // while the check runs
  TrelkModel::CheckProxyOutcome seen;
  bool stored;
  std::optional<std::string> error;  // the message afterwards
  std::vector<std::string> lines;
};

// The model drops an outcome when its own library no longer has the checked proxy, and the caller
// then gets nothing, even for a failure. If only storage differs or fails, the caller still gets
// the result, though it is not recorded.
TEST_F(ModelLibraryTest, TheOutcomeCountsOnlyWhileTheProfileKeepsTheCheckedProxy) {
  // Goes through the model, so the library changes at once. The successful save also clears the
  // "old" message, which is why these rows expect none even though the dropped outcome does not
  // touch it.
  const auto editPort = [](ModelLibraryTest& t) {
    ProxyConfig other = *t.home.proxy;
    other.port = 1081;
    ASSERT_TRUE(t.h->model->saveEditedProfile(t.home, t.home.name, other));
  };
  const auto remove = [](ModelLibraryTest& t) { t.h->model->deleteProfile(homeID); };
  // Saved past the model: the library keeps the checked proxy, so the outcome is delivered and the
  // message cleared, and only storage declines to record it. No log line is expected for that.
  const auto storedElsewhere = [](ModelLibraryTest& t) {
    Profile moved = t.home;
    moved.proxy = proxy("moved.example");
    t.store(moved);
  };
  const auto lockedKeychain = [](ModelLibraryTest& t) { t.h->keychain->updateStatus = kLocked; };
  const auto nothing = [](ModelLibraryTest&) {};
  const std::string dropped =
      "proxy of profile " + homeID.string() + " changed during the check, dropping its result";
  const checker::CheckOutcome failure = std::unexpected(profiles::IPCheckError::allFailed);
  const std::string lockedText = KeychainError(kLocked).description();
  const std::vector<CheckCase> cases = {
      {"failure, proxy kept",
       failure,
       nothing,
       std::unexpected(profiles::IPCheckError::allFailed),
       false,
       "old",
       {}},
      {"success, port edited", exitAt("203.0.113.9"), editPort, std::nullopt, false, std::nullopt, {dropped}},
      {"failure, port edited", failure, editPort, std::nullopt, false, std::nullopt, {}},
      {"success, profile deleted",
       exitAt("203.0.113.9"),
       remove,
       std::nullopt,
       false,
       std::nullopt,
       {dropped}},
      {"failure, profile deleted", failure, remove, std::nullopt, false, std::nullopt, {}},
      {"success without an exit address",
       ProxyCheckResult{.udp = true},
       nothing,
       ProxyCheckResult{.udp = true},
       false,
       "old",
       {}},
      {"success, storage holds another proxy",
       exitAt("203.0.113.9"),
       storedElsewhere,
       exitAt("203.0.113.9"),
       false,
       std::nullopt,
       {}},
      {"success, storage fails",
       exitAt("203.0.113.9"),
       lockedKeychain,
       exitAt("203.0.113.9"),
       false,
       lockedText,
       {"failed while recording the proxy check: " + lockedText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h = std::make_unique<LibraryHarness>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(h->records->removeAll().has_value());
    storeThree();
    h->model->setErrorMessage("old");
    auto out = startChecking(homeID);
    c.meanwhile(*this);
    h->systemLog->clear();
    // A copy taken after `meanwhile`, whose own edit or delete may have reloaded the library. No
    // row stores a result, so from here on the library must stay the same.
    const auto shown = h->model->library();
    h->checker->finish(0, c.outcome);
    h->main.runUntilIdle();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, c.seen);
    h->keychain->updateStatus.reset();
    const auto now = stored(homeID);
    // The profile may be gone by now, so its presence is tested before its last check is read.
    EXPECT_EQ(now && now->lastCheck.has_value(), c.stored);
    EXPECT_EQ(h->model->library(), shown) << "nothing stored, no reload";
    EXPECT_EQ(h->model->errorMessage(), c.error);
    std::vector<std::string> lines;
    for (const auto& line : h->systemLog->lines())
      if (line.category == "model") lines.push_back(line.line);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace trelk::model
