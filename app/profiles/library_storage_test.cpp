/*
 * Tests the storage against a SecretServiceKeychain wrapped in an InjectingKeychain, which counts
 * calls and returns a chosen status where a test sets one. Records are planted and read back
 * through records_, beside the storage under test, so both the returned value and the stored text
 * are checked. The clock is fixed, which lets whole profiles be compared. Tests are skipped when
 * the keyring they need is missing. Tables that reuse one profile id either remove or overwrite
 * the record at the start of each row.
 */
#include "profiles/library_storage.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "keychain/injecting_keychain.h"
#include "keychain/test_keyring.h"
#include "values/json_read.h"

namespace trelk::profiles {
namespace {

using values::Date;
using values::Uuid;

constexpr std::int64_t maxRevision = std::numeric_limits<std::int64_t>::max();
// The half second shows that the stamped time keeps its fraction through the stored JSON.
const Date now(800'000'000.5);

// Only the host varies, so two of these differ as proxies just when their hosts differ after
// normalizing.
ProxyConfig proxyAt(std::string host) {
  return ProxyConfig{ProxyKind::socks5, std::move(host), 1080, "user", "pw"};
}

// The address serves as a label that tells checks with equal times apart.
ProxyCheck checkAt(double seconds, std::string address) {
  return ProxyCheck{IPInfoResult{.address = std::move(address)}, Date(seconds), true};
}

// Each call gives a profile with the same id, so drafts and stored versions in a test refer to one
// record. updatedAt differs from the fixed clock, which makes it visible whether an operation
// stamped the time.
Profile profile(std::int64_t revision, std::optional<ProxyConfig> proxy = proxyAt("10.0.0.2"),
                std::optional<ProxyCheck> check = std::nullopt) {
  static const Uuid id = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
  return Profile{.id = id,
                 .name = "Office",
                 .proxy = std::move(proxy),
                 .lastCheck = std::move(check),
                 .revision = revision,
                 .updatedAt = Date(700'000'000),
                 .createdAt = Date(600'000'000)};
}

// Builds the storage over a keychain and a defaults suite named after the running test. The tests
// keep their own handles to both, so they can plant broken data, inject failures and look at what
// was written.
class LibraryStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = keychain::testing::missingTestKeyring();
    // Skipping in SetUp returns from it at once and keeps the test body from running, so the
    // members left unset are not touched.
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The test's name goes into both the record store and the suite name, which keeps the tests'
    // data apart.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    keychain_ = std::make_shared<keychain::testing::InjectingKeychain>(
        std::make_shared<keychain::SecretServiceKeychain>());
    records_ = std::make_shared<KeychainProfileRecords>(keychain_, "test." + name, true);
    auto suite = defaults::UserDefaults::suite("group.test." + name);
    ASSERT_TRUE(suite.has_value());
    defaults_ = std::make_unique<defaults::UserDefaults>(*suite);
    // A defaults domain outlives the process, so values from an earlier run are removed first.
    ASSERT_TRUE(defaults::removePersistentDomain(suite->name()).has_value());
    // The storage is created on the thread that runs the test body, as its thread check requires.
    storage_ = std::make_unique<RecordLibraryStorage>(records_, *suite, std::string(kDeviceStateKey),
                                                      [] { return now; });
  }

  // Writes the text as given, without save's revision rules, so a test can plant any revision or
  // text that does not decode. The assertion returns from this helper only, not from the test.
  void storeRecord(const Uuid& id, std::string_view data) {
    ASSERT_TRUE(records_->write(data, id).has_value());
  }
  void storeProfile(const Profile& p) { storeRecord(p.id, p.toJson().dump()); }
  // value() throws when the read fails, so an injected read status has to be reset before this is
  // called.
  std::optional<std::string> recordOf(const Uuid& id) { return records_->record(id).value(); }
  // Adds and updates together. An unchanged sum shows that no write was made, which comparing
  // contents alone could not show if the same text had been written again.
  int writes() const { return keychain_->calls.add + keychain_->calls.update; }

  // Shared with records_, so a status set here affects the storage's next keychain call.
  std::shared_ptr<keychain::testing::InjectingKeychain> keychain_;
  std::shared_ptr<KeychainProfileRecords> records_;
  std::unique_ptr<defaults::UserDefaults> defaults_;
  std::unique_ptr<RecordLibraryStorage> storage_;
};

TEST_F(LibraryStorageTest, EmptyKeychainLoadsNoProfiles) {
  // Having no records is a successful empty list, not an error.
  EXPECT_EQ(storage_->loadProfiles(), std::vector<Profile>{});
}

TEST_F(LibraryStorageTest, LoadingSkipsUnreadableRecordsAndSortsOldestFirst) {
  // Gives each profile its own id, because the shared one would make them overwrite each other.
  auto make = [](const char* id, const char* name, double created) {
    Profile p = profile(1);
    p.id = *Uuid::parse(id);
    p.name = name;
    p.createdAt = Date(created);
    return p;
  };
  // Stored first although it is the youngest, so insertion order alone would not pass the test.
  const Profile late = make("00000000-0000-4000-8000-000000000001", "late", 300);
  const Profile tieA = make("00000000-0000-4000-8000-000000000002", "tie a", 100);
  const Profile tieB = make("00000000-0000-4000-8000-000000000003", "tie b", 100);
  storeProfile(late);
  storeProfile(tieA);
  // This record already fails at the JSON parse.
  storeRecord(*Uuid::parse("00000000-0000-4000-8000-000000000004"), "{not json");
  storeProfile(tieB);
  Profile badKind = make("00000000-0000-4000-8000-000000000005", "socks4", 50);
  nlohmann::json badJson = badKind.toJson();
  // Valid JSON with a proxy kind that the profile does not accept, so it fails in the later
  // decoding step. Its time of 50 would put it first if it were wrongly let through.
  badJson["proxy"]["kind"] = "socks4";
  storeRecord(badKind.id, badJson.dump());

  // The two of equal age come in the order the keychain returns their records.
  std::vector<std::string> keychainOrder;
  // Reads the same records directly to learn the order of the tie, since the keychain's order is
  // not something the test can assume.
  const std::vector<std::string> all = records_->all().value();
  for (const std::string& data : all) {
    const auto value = values::json::parse(data);
    if (!value) continue;
    // The time filter leaves out the profile created at 300 and keeps the two at 100.
    if (auto p = Profile::fromJson(*value); p && p->createdAt == Date(100)) {
      keychainOrder.push_back(p->name);
    }
  }
  ASSERT_EQ(keychainOrder.size(), 2u);

  const auto loaded = storage_->loadProfiles();
  ASSERT_TRUE(loaded.has_value());
  // Five records were stored and two do not decode.
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].name, keychainOrder[0]);
  EXPECT_EQ((*loaded)[1].name, keychainOrder[1]);
  EXPECT_EQ((*loaded)[2], late);
}

TEST_F(LibraryStorageTest, LoadingPassesKeychainErrorsOn) {
  keychain_->copyMatchingStatus = keychain::errSecInteractionNotAllowed;
  // A failed read must reach the caller as an error, not as an empty list that would look like a
  // user without profiles.
  EXPECT_EQ(storage_->loadProfiles(), std::unexpected(KeychainError(keychain::errSecInteractionNotAllowed)));
}

TEST_F(LibraryStorageTest, SaveRevisionRules) {
  enum class Stored { none, readable, unreadable };
  struct Case {
    const char* what;
    Stored stored;
    std::int64_t storedRevision;
    std::int64_t draftRevision;
    std::optional<std::int64_t> savedRevision;  // none: refused
    bool conflict;
  };
  // Columns are the stored state, the stored and draft revisions, the revision after saving, and
  // whether a refusal is a conflict. The unreadable row goes from 7 to 8 with nothing compared.
  // The two rows at the maximum are refused for lack of a next number, while one below it still
  // saves and reaches the maximum.
  const std::vector<Case> cases = {
      {"new profile", Stored::none, 0, 0, 1, false},
      {"revision matches", Stored::readable, 3, 3, 4, false},
      {"stored revision higher", Stored::readable, 4, 3, std::nullopt, true},
      {"stored revision lower", Stored::readable, 2, 3, std::nullopt, true},
      {"unreadable record counts as absent", Stored::unreadable, 0, 7, 8, false},
      {"revision at its maximum", Stored::readable, maxRevision, maxRevision, std::nullopt, false},
      {"new profile at the maximum", Stored::none, 0, maxRevision, std::nullopt, false},
      {"one below the maximum", Stored::readable, maxRevision - 1, maxRevision - 1, maxRevision, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one id, so the record left by the previous row has to go first.
    ASSERT_TRUE(storage_->remove(profile(0).id).has_value());
    const Profile stored = profile(c.storedRevision);
    if (c.stored == Stored::readable) storeProfile(stored);
    // Valid JSON that does not decode as a profile.
    if (c.stored == Stored::unreadable) storeRecord(stored.id, R"({"id":"garbage"})");
    // Taken before the save, and none when the row stores nothing, so the last comparison also
    // catches a record created by mistake.
    const auto before = recordOf(stored.id);

    Profile draft = profile(c.draftRevision);
    draft.name = "Edited";
    const auto saved = storage_->save(draft);
    if (c.savedRevision) {
      ASSERT_TRUE(saved.has_value()) << saved.error();
      // Apart from the revision and the time, the saved profile must equal the draft, the new name
      // included.
      Profile expected = draft;
      expected.revision = *c.savedRevision;
      expected.updatedAt = now;
      EXPECT_EQ(*saved, expected);
      EXPECT_EQ(Profile::fromJson(*values::json::parse(*recordOf(stored.id))), expected);
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    if (c.conflict) {
      // The conflict carries the stored profile and not the draft, so the caller can show or merge
      // what is there.
      EXPECT_EQ(saved.error(), SaveError(LibraryConflict::profileChanged(stored)));
    } else {
      EXPECT_EQ(saved.error(), SaveError(UnstorableProfile(UnstorableProfile::Reason::revisionExhausted)));
    }
    EXPECT_EQ(recordOf(stored.id), before);
  }
}

TEST_F(LibraryStorageTest, SaveKeepsTheNewerCheckOfTheSameProxyOnly) {
  const auto older = checkAt(100, "older");
  const auto newer = checkAt(200, "newer");
  // Same time as newer but another address, so a tie that went to the wrong side would show.
  const auto sameTime = checkAt(200, "same time");
  struct Case {
    const char* what;
    std::optional<ProxyConfig> storedProxy;
    std::optional<ProxyCheck> storedCheck;
    std::optional<ProxyConfig> draftProxy;
    std::optional<ProxyCheck> draftCheck;
    std::optional<ProxyCheck> kept;
  };
  // Each row gives the stored proxy and check, the draft's proxy and check, and the check that
  // must survive. Where the proxies differ, a password alone being enough, no check is kept even
  // if the draft brings a newer one. Two absent proxies count as equal.
  const std::vector<Case> cases = {
      {"stored check newer", proxyAt("h"), newer, proxyAt("h"), older, newer},
      {"draft check newer", proxyAt("h"), older, proxyAt("h"), newer, newer},
      {"equal times keep the stored check", proxyAt("h"), newer, proxyAt("h"), sameTime, newer},
      {"only the stored check", proxyAt("h"), newer, proxyAt("h"), std::nullopt, newer},
      {"only the draft check", proxyAt("h"), std::nullopt, proxyAt("h"), older, older},
      {"no proxy on either side", std::nullopt, older, std::nullopt, newer, newer},
      {"blanks around the host still match", proxyAt("h"), newer, proxyAt(" h\n"), older, newer},
      {"other host", proxyAt("h"), newer, proxyAt("other"), older, std::nullopt},
      {"other password", proxyAt("h"), newer, ProxyConfig{ProxyKind::socks5, "h", 1080, "user", "changed"},
       newer, std::nullopt},
      {"proxy added", std::nullopt, newer, proxyAt("h"), newer, std::nullopt},
      {"proxy removed", proxyAt("h"), newer, std::nullopt, newer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the record back to revision 5 each time; the previous row's save moved it to 6, and a
    // draft at 5 would conflict.
    storeProfile(profile(5, c.storedProxy, c.storedCheck));
    const auto saved = storage_->save(profile(5, c.draftProxy, c.draftCheck));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->lastCheck, c.kept);
    // Normalizing serves the comparison only: a host typed as " h\n" is stored just as the draft
    // has it.
    EXPECT_EQ(saved->proxy, c.draftProxy);
    EXPECT_EQ(Profile::fromJson(*values::json::parse(*recordOf(saved->id)))->lastCheck, c.kept);
  }
}

TEST_F(LibraryStorageTest, NewProfileKeepsItsOwnCheck) {
  const auto check = checkAt(100, "own");
  // There is no stored proxy to compare with, so the draft's check is kept as it is.
  const auto saved = storage_->save(profile(0, proxyAt("h"), check));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->revision, 1);
  EXPECT_EQ(saved->updatedAt, now);
  EXPECT_EQ(saved->lastCheck, check);
}

// Makes save fail at each of its stages in turn: the read, the encoding and the write.
TEST_F(LibraryStorageTest, SaveFailuresWriteNothing) {
  storeProfile(profile(2));
  const auto before = recordOf(profile(2).id);
  const int writesBefore = writes();

  keychain_->copyMatchingStatus = keychain::errSecNotAvailable;
  // The read fails first, so the storage cannot know the stored revision and must not go on to
  // write.
  EXPECT_EQ(storage_->save(profile(2)),
            std::unexpected(SaveError(KeychainError(keychain::errSecNotAvailable))));
  // Cleared so that the next save gets past its read and reaches the encoding.
  keychain_->copyMatchingStatus.reset();
  EXPECT_EQ(writes(), writesBefore);

  Profile badText = profile(2);
  // The byte 0xFF cannot occur in valid UTF-8, so the JSON text cannot be produced.
  badText.name = "bad \xff name";
  EXPECT_EQ(storage_->save(badText),
            std::unexpected(SaveError(UnstorableProfile(UnstorableProfile::Reason::invalidText))));
  EXPECT_EQ(writes(), writesBefore);

  // The record exists, so the write is an update, and that is the status to inject.
  keychain_->updateStatus = keychain::errSecAuthFailed;
  EXPECT_EQ(storage_->save(profile(2)),
            std::unexpected(SaveError(KeychainError(keychain::errSecAuthFailed))));
  keychain_->updateStatus.reset();
  // A failed update must leave the old text in place, with its revision still 2, so the same draft
  // can be saved again.
  EXPECT_EQ(recordOf(profile(2).id), before);
}

TEST_F(LibraryStorageTest, DeleteRemovesTheRecordAndAMissingOneCountsAsDeleted) {
  storeProfile(profile(1));
  EXPECT_TRUE(storage_->remove(profile(1).id).has_value());
  EXPECT_EQ(recordOf(profile(1).id), std::nullopt);
  // The second removal finds nothing and still succeeds, so a repeated delete needs no special
  // handling.
  EXPECT_TRUE(storage_->remove(profile(1).id).has_value());
  keychain_->removeStatus = keychain::errSecInteractionNotAllowed;
  EXPECT_EQ(storage_->remove(profile(1).id),
            std::unexpected(KeychainError(keychain::errSecInteractionNotAllowed)));
}

TEST_F(LibraryStorageTest, RecordCheckStoresOnlyOnTheProxyThatWasChecked) {
  // Its time of 150 lies between the checks at 100 and 200 used below, so one stored value serves
  // the older, newer and tied rows.
  const auto stored = checkAt(150, "stored");
  const auto incoming = checkAt(200, "incoming");
  enum class Stored { none, unreadable, profile };
  struct Case {
    const char* what;
    Stored stored;
    std::optional<ProxyConfig> storedProxy;
    ProxyConfig checked;
    std::optional<ProxyCheck> check;
    std::optional<ProxyCheck> kept;  // none: nothing written
  };
  // The first four rows must leave the keychain untouched: no record, an unreadable one, a proxy
  // removed and a proxy changed. In the last two the incoming check loses, yet the profile is
  // still returned, with the stored check in place.
  const std::vector<Case> cases = {
      {"profile deleted meanwhile", Stored::none, std::nullopt, proxyAt("h"), incoming, std::nullopt},
      {"unreadable record", Stored::unreadable, std::nullopt, proxyAt("h"), incoming, std::nullopt},
      {"stored proxy removed", Stored::profile, std::nullopt, proxyAt("h"), incoming, std::nullopt},
      {"stored proxy changed", Stored::profile, proxyAt("other"), proxyAt("h"), incoming, std::nullopt},
      {"same proxy", Stored::profile, proxyAt("h"), proxyAt("h"), incoming, incoming},
      {"same proxy in normalized form", Stored::profile, proxyAt("h "), proxyAt("\nh"), incoming, incoming},
      {"older check keeps the stored one", Stored::profile, proxyAt("h"), proxyAt("h"), checkAt(100, "old"),
       stored},
      {"equal time keeps the stored one", Stored::profile, proxyAt("h"), proxyAt("h"), checkAt(150, "tie"),
       stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Profile before = profile(9, c.storedProxy, stored);
    ASSERT_TRUE(storage_->remove(before.id).has_value());
    if (c.stored == Stored::profile) storeProfile(before);
    // Valid JSON but an array, so it does not decode as a profile.
    if (c.stored == Stored::unreadable) storeRecord(before.id, "[]");
    const auto recordBefore = recordOf(before.id);
    const int writesBefore = writes();

    const auto result = storage_->recordCheck(*c.check, before.id, c.checked);
    // A check that no longer applies is a success without a profile, not an error.
    ASSERT_TRUE(result.has_value()) << result.error();
    if (!c.kept) {
      EXPECT_EQ(*result, std::nullopt);
      // The count rules out a rewrite of identical text, which the comparison of contents would
      // miss.
      EXPECT_EQ(writes(), writesBefore);
      EXPECT_EQ(recordOf(before.id), recordBefore);
      continue;
    }
    Profile expected = before;
    expected.lastCheck = c.kept;
    EXPECT_EQ(*result, expected);  // revision and updatedAt as stored
    EXPECT_EQ(Profile::fromJson(*values::json::parse(*recordOf(before.id))), expected);
  }
}

// The proxy matches in each step here, so the failures come from the encoding, the read and the
// write, not from a dropped check.
TEST_F(LibraryStorageTest, RecordCheckFailuresWriteNothing) {
  storeProfile(profile(1, proxyAt("h")));
  const auto before = recordOf(profile(1).id);
  // The bad text arrives inside the check, not the profile, and is still caught when the whole
  // profile is encoded.
  EXPECT_EQ(storage_->recordCheck(checkAt(1, "bad \xff address"), profile(1).id, proxyAt("h")),
            std::unexpected(RecordCheckError(UnstorableProfile(UnstorableProfile::Reason::invalidText))));
  EXPECT_EQ(recordOf(profile(1).id), before);

  keychain_->copyMatchingStatus = keychain::errSecNotAvailable;
  EXPECT_EQ(storage_->recordCheck(checkAt(1, "a"), profile(1).id, proxyAt("h")),
            std::unexpected(RecordCheckError(KeychainError(keychain::errSecNotAvailable))));
  keychain_->copyMatchingStatus.reset();
  // The read is restored first, so this time the call gets as far as the update.
  keychain_->updateStatus = keychain::errSecInteractionNotAllowed;
  EXPECT_EQ(storage_->recordCheck(checkAt(1, "a"), profile(1).id, proxyAt("h")),
            std::unexpected(RecordCheckError(KeychainError(keychain::errSecInteractionNotAllowed))));
}

TEST_F(LibraryStorageTest, DeviceStateReadsWhatIsStoredOrTheEmptyState) {
  const Uuid selected = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. They return void,
    // which the ASSERT macros inside them require.
    void (*store)(defaults::UserDefaults&);
    DeviceState state;
  };
  // Each row sets or removes the same key, so nothing is left over from the row before. "not data"
  // stores text instead of data, which the typed read does not return. A negative cursor and an
  // object with just an unknown key also give the empty state.
  const std::vector<Case> cases = {
      {"nothing stored", [](defaults::UserDefaults& d) { ASSERT_TRUE(d.removeValue("device.state")); }, {}},
      {"both fields",
       [](defaults::UserDefaults& d) {
         ASSERT_TRUE(d.setData(
             "device.state",
             R"({"selectedProfileID":"11111111-2222-4333-8444-555555555555","tunnelLogCursor":42})"));
       },
       {selected, 42}},
      {"not JSON", [](defaults::UserDefaults& d) { ASSERT_TRUE(d.setData("device.state", "{broken")); }, {}},
      {"not data", [](defaults::UserDefaults& d) { ASSERT_TRUE(d.setText("device.state", "{}")); }, {}},
      {"negative cursor",
       [](defaults::UserDefaults& d) { ASSERT_TRUE(d.setData("device.state", R"({"tunnelLogCursor":-1})")); },
       {}},
      {"other key only",
       [](defaults::UserDefaults& d) { ASSERT_TRUE(d.setData("device.state", R"({"x":1})")); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.store(*defaults_);
    EXPECT_EQ(storage_->loadDeviceState(), c.state);
  }
}

TEST_F(LibraryStorageTest, DeviceStateIsStoredWholeAsJsonData) {
  const Uuid selected = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  // The largest 64-bit cursor would lose digits if it passed through a double on the way. The row
  // with 0 checks that zero is kept apart from an absent cursor.
  const std::vector<DeviceState> states = {
      {selected, std::nullopt},
      {selected, std::numeric_limits<std::uint64_t>::max()},
      {std::nullopt, 0},
      {},
  };
  for (const auto& state : states) {
    storage_->saveDeviceState(state);
    EXPECT_EQ(storage_->loadDeviceState(), state) << state;
    const auto data = defaults_->data("device.state");
    ASSERT_TRUE(data.has_value());
    // Compares parsed values, so this check does not depend on key order or spacing.
    EXPECT_EQ(values::json::parse(*data), state.toJson()) << state;
  }
  storage_->saveDeviceState({selected, std::nullopt});
  // Here the exact text matters: an absent cursor leaves its key out instead of writing null.
  EXPECT_EQ(*defaults_->data("device.state"),
            R"({"selectedProfileID":"11111111-2222-4333-8444-555555555555"})");
}

TEST_F(LibraryStorageTest, UseFromAnotherThreadStopsTheProcess) {
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // suits a test that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The new thread's id differs from the one recorded when the storage was built, so the call
  // prints its message and aborts. The child process dies in place of the test run, and the
  // pattern is matched against what it wrote to stderr.
  EXPECT_DEATH(std::thread([this] { storage_->loadDeviceState(); }).join(), "off the main thread");
}

}  // namespace
}  // namespace trelk::profiles
