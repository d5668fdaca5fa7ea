/*
 * Exercises KeychainProfileRecords against a real test keyring, with an injecting wrapper in
 * between that counts calls and can force a status. The fixture gives each test its own service
 * name and keeps a direct handle to the keyring, so a test can plant items and inspect the outcome
 * without going through the class under test. Forced statuses stay in effect until reset, so the
 * tests that go on to use the same operation clear them first. The last test covers the error type
 * alone and needs no keyring.
 */
#include "profiles/profile_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "keychain/injecting_keychain.h"
#include "keychain/test_keyring.h"

namespace trelk::profiles {
namespace {

using keychain::MatchLimit;
using keychain::Query;
using keychain::Synchronizable;
using values::Uuid;

// Written in lower case on purpose: the account built from it must come out in upper case.
const Uuid idA = *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
const Uuid idB = *Uuid::parse("11111111-2222-4333-8444-555555555555");

class KeychainProfileRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = keychain::testing::missingTestKeyring();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the pointers below
    // are never used while null.
    if (!missing.empty()) GTEST_SKIP() << missing;
    // Gives for example "test.EmptyKeychainIsNoError", so tests that share a keyring do not see
    // each other's records.
    service_ = std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    real_ = std::make_shared<keychain::SecretServiceKeychain>();
    // Wraps real_ rather than replacing it: calls without a forced status reach the same keyring
    // that stored() reads.
    keychain_ = std::make_shared<keychain::testing::InjectingKeychain>(real_);
    records_ = std::make_unique<KeychainProfileRecords>(keychain_, service_, true);
  }

  // The data of the service's items with the given synchronisation, read past the records.
  std::vector<std::string> stored(Synchronizable synchronizable, std::optional<Uuid> id = std::nullopt) {
    const Query query{service_, id ? std::optional(id->string()) : std::nullopt, synchronizable};
    auto data = real_->copyMatching(query, MatchLimit::all);
    // A failed read, not found included, counts as no items, so callers compare with an empty
    // vector.
    if (!data) return {};
    // The keychain promises no order, so the data is sorted before it is compared.
    std::sort(data->begin(), data->end());
    return *data;
  }

  std::string service_;
  std::shared_ptr<keychain::SecretServiceKeychain> real_;
  std::shared_ptr<keychain::testing::InjectingKeychain> keychain_;
  std::unique_ptr<KeychainProfileRecords> records_;
};

TEST_F(KeychainProfileRecordsTest, BaseQueryNamesTheRecordByItsUpperCaseIdentifier) {
  const Query query = records_->baseQuery(idA);
  EXPECT_EQ(query.service, service_);
  EXPECT_EQ(query.account, "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
  EXPECT_EQ(query.synchronizable, Synchronizable::yes);
  EXPECT_EQ(records_->baseQuery(std::nullopt).account, std::nullopt);
  // The fixture's object is synchronised, so the other flag needs a second object on the same
  // service.
  EXPECT_EQ(KeychainProfileRecords(keychain_, service_, false).baseQuery(idA).synchronizable,
            Synchronizable::no);
}

TEST_F(KeychainProfileRecordsTest, EmptyKeychainIsNoError) {
  EXPECT_EQ(records_->all(), std::vector<std::string>{});
  // value() throws when there is an error, so this tells an absent record apart from a failed
  // read.
  EXPECT_EQ(records_->record(idA).value(), std::optional<std::string>());
  EXPECT_TRUE(records_->remove(idA).has_value());
}

TEST_F(KeychainProfileRecordsTest, FirstWriteAddsLaterWritesUpdateInPlace) {
  ASSERT_TRUE(records_->write(R"({"v":1})", idA).has_value());
  // The first write tries an update, is told that nothing is there, and adds: one call of each.
  // The second write below finds the record, so updates go to 2 and adds stay at 1.
  EXPECT_EQ(keychain_->calls.update, 1);
  EXPECT_EQ(keychain_->calls.add, 1);
  EXPECT_EQ(stored(Synchronizable::yes, idA), std::vector<std::string>{R"({"v":1})"});

  ASSERT_TRUE(records_->write(R"({"v":2})", idA).has_value());
  EXPECT_EQ(keychain_->calls.update, 2);
  EXPECT_EQ(keychain_->calls.add, 1);
  EXPECT_EQ(records_->record(idA).value(), std::optional<std::string>(R"({"v":2})"));
  // Looking with any proves that there is one item in total; a second add would show here as two.
  EXPECT_EQ(stored(Synchronizable::any, idA), std::vector<std::string>{R"({"v":2})"});
  EXPECT_EQ(stored(Synchronizable::no, idA), std::vector<std::string>{});
}

TEST_F(KeychainProfileRecordsTest, AllGivesEveryRecordOfTheServiceOnly) {
  ASSERT_TRUE(records_->write("a", idA).has_value());
  ASSERT_TRUE(records_->write("b", idB).has_value());
  // Uses the same identifier under another service, so only the service name keeps the two records
  // apart.
  KeychainProfileRecords elsewhere(keychain_, service_ + ".other", true);
  ASSERT_TRUE(elsewhere.write("other service", idA).has_value());

  auto all = records_->all();
  // An assertion that stops the test, because the result is dereferenced on the next lines.
  ASSERT_TRUE(all.has_value());
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(elsewhere.all(), std::vector<std::string>{"other service"});

  ASSERT_TRUE(records_->remove(idA).has_value());
  EXPECT_EQ(records_->record(idA).value(), std::optional<std::string>());
  EXPECT_EQ(records_->all(), std::vector<std::string>{"b"});
  EXPECT_EQ(elsewhere.record(idA).value(), std::optional<std::string>("other service"));
}

TEST_F(KeychainProfileRecordsTest, ReadsAndDeletesFindUnsynchronisedRecordsWritesDoNot) {
  const Query local{service_, idA.string(), Synchronizable::no};
  // Planted through real_ because records_ writes synchronised items only and could not create
  // this one.
  ASSERT_EQ(real_->add(local, "local", keychain::Accessibility::afterFirstUnlock), keychain::errSecSuccess);
  EXPECT_EQ(records_->record(idA).value(), std::optional<std::string>("local"));
  EXPECT_EQ(records_->all(), std::vector<std::string>{"local"});

  // The write addresses the synchronised record, so it adds one beside the local record.
  ASSERT_TRUE(records_->write("synced", idA).has_value());
  EXPECT_EQ(stored(Synchronizable::no, idA), std::vector<std::string>{"local"});
  EXPECT_EQ(stored(Synchronizable::yes, idA), std::vector<std::string>{"synced"});

  // One removal has to take away both the local and the synchronised item, which share the same
  // account.
  ASSERT_TRUE(records_->remove(idA).has_value());
  EXPECT_EQ(stored(Synchronizable::any, idA), std::vector<std::string>{});
}

TEST_F(KeychainProfileRecordsTest, RemoveAllLeavesTheServiceEmptyAndOtherServicesAlone) {
  EXPECT_TRUE(records_->removeAll().has_value()) << "nothing there counts as deleted";
  ASSERT_TRUE(records_->write(R"({"id":"readable"})", idA).has_value());
  // The data is never parsed in this layer, so broken JSON is stored and removed like any other
  // bytes.
  ASSERT_TRUE(records_->write("{not json", idB).has_value());
  // No Uuid has this text as its account, so remove(id) could never reach the item; only a removal
  // by service alone does.
  const Query local{service_, "not-an-identifier", Synchronizable::no};
  ASSERT_EQ(real_->add(local, "local", keychain::Accessibility::afterFirstUnlock), keychain::errSecSuccess);
  KeychainProfileRecords elsewhere(keychain_, service_ + ".other", true);
  ASSERT_TRUE(elsewhere.write("other service", idA).has_value());

  ASSERT_TRUE(records_->removeAll().has_value());
  EXPECT_EQ(stored(Synchronizable::any), std::vector<std::string>{});
  EXPECT_EQ(elsewhere.all(), std::vector<std::string>{"other service"});

  ASSERT_TRUE(records_->write("a", idA).has_value());
  // Needs no reset, since this is the last step and SetUp builds a new wrapper for each test.
  keychain_->removeStatus = keychain::errSecInteractionNotAllowed;
  EXPECT_EQ(records_->removeAll(), std::unexpected(KeychainError(keychain::errSecInteractionNotAllowed)));
}

TEST_F(KeychainProfileRecordsTest, EveryOtherStatusIsAKeychainError) {
  ASSERT_TRUE(records_->write("a", idA).has_value());
  // The list mixes named codes with an arbitrary number, to show that a code passes through
  // unchanged whether or not it has a name.
  for (const keychain::Status status : {keychain::errSecInteractionNotAllowed, keychain::errSecNotAvailable,
                                        keychain::errSecAuthFailed, keychain::errSecParam, -1234}) {
    keychain_->copyMatchingStatus = status;
    EXPECT_EQ(records_->all(), std::unexpected(KeychainError(status))) << status;
    EXPECT_EQ(records_->record(idA), std::unexpected(KeychainError(status))) << status;
    // Cleared before the next operation, so that each check sees one forced failure at a time.
    keychain_->copyMatchingStatus.reset();

    keychain_->removeStatus = status;
    EXPECT_EQ(records_->remove(idA), std::unexpected(KeychainError(status))) << status;
    keychain_->removeStatus.reset();

    // An update that fails for another reason than a missing record is not followed by an add.
    keychain_->updateStatus = status;
    // The setup write has already made one add, so the count is compared with its value before the
    // call and not with zero.
    const int adds = keychain_->calls.add;
    EXPECT_EQ(records_->write("b", idA), std::unexpected(KeychainError(status))) << status;
    EXPECT_EQ(keychain_->calls.add, adds) << status;
    keychain_->updateStatus.reset();
  }
  // After five rounds of forced removals and updates the record still holds "a": neither the
  // failed removals nor the failed writes of "b" changed it.
  EXPECT_EQ(records_->record(idA).value(), std::optional<std::string>("a"));

  // The add after a missing record reports its own failure.
  keychain_->addStatus = keychain::errSecDuplicateItem;
  // idB has no record and updateStatus is cleared, so the update really misses and write goes on
  // to the forced add failure.
  EXPECT_EQ(records_->write("b", idB), std::unexpected(KeychainError(keychain::errSecDuplicateItem)));
  keychain_->addStatus.reset();
  EXPECT_EQ(records_->record(idB).value(), std::optional<std::string>());
}

TEST_F(KeychainProfileRecordsTest, NotFoundFromTheKeychainMeansNothingThere) {
  ASSERT_TRUE(records_->write("a", idA).has_value());
  // The record does exist, so the empty results below can only come from how the status is mapped.
  keychain_->copyMatchingStatus = keychain::errSecItemNotFound;
  keychain_->removeStatus = keychain::errSecItemNotFound;
  EXPECT_EQ(records_->all(), std::vector<std::string>{});
  EXPECT_EQ(records_->record(idA).value(), std::optional<std::string>());
  EXPECT_TRUE(records_->remove(idA).has_value());
}

TEST(KeychainError, DescriptionNamesTheKeyringsTextOrTheCode) {
  struct Case {
    keychain::Status status;
    std::string description;
  };
  // The first two codes have a text of their own; the other two fall back to the number, one
  // negative and one positive.
  const std::vector<Case> cases = {
      {-25300, "Could not access the keyring: The item could not be found in the keyring."},
      {-25308, "Could not access the keyring: The keyring is locked, and unlocking it needs the user."},
      {-1234, "Could not access the keyring: status -1234"},
      {7, "Could not access the keyring: status 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeychainError(c.status).description(), c.description) << c.status;
  // Equality rests on the status alone, which is what lets the tests above compare whole results
  // with std::unexpected.
  EXPECT_EQ(KeychainError(-50), KeychainError(-50));
  EXPECT_NE(KeychainError(-50), KeychainError(-25300));
}

}  // namespace
}  // namespace trelk::profiles
