/*
 * Runs the keychain against a live Secret Service and checks both what its calls return and what
 * the keyring then holds. The fixture skips unless the private test keyring is up, and it files a
 * test's items under a service name built from that test's own name, so tests that share one
 * keyring do not see each other's items. Items are added and read back through the same keychain
 * object, while the stored attributes are read with libsecret directly and the encryption check
 * searches the files on disk. The status texts are tested outside the fixture and need no keyring.
 */
#include "keychain/keychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <libsecret/secret.h>

#include "keychain/test_keyring.h"

namespace trelk::keychain {
namespace {

namespace fs = std::filesystem;

// There is no TearDown: items stay in the keyring after a test, which is why service_ has to
// differ between tests. A second run against the same keyring would meet the old items, and its
// first add would give errSecDuplicateItem.
class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testing::missingTestKeyring();
    // A skip in SetUp also keeps the test body from running, so no keychain call is made without
    // the private keyring.
    if (!missing.empty()) GTEST_SKIP() << missing;
    // For example, AddRefusesAnExistingItem works under the service
    // "test.AddRefusesAnExistingItem".
    service_ = std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Defaults to the synchronised kind, unlike Query itself, whose default is `no`. A test that
  // wants the local item must say so.
  Query item(std::string account, Synchronizable synchronizable = Synchronizable::yes) const {
    return Query{service_, std::move(account), synchronizable};
  }
  // With no account and `any`, this matches whatever the test has stored under service_. It suits
  // searches and deletes; add refuses it.
  Query everyItem(Synchronizable synchronizable = Synchronizable::any) const {
    return Query{service_, std::nullopt, synchronizable};
  }

  // The attributes the Secret Service holds for the service's items, read past our layer.
  std::vector<std::map<std::string, std::string>> storedAttributes() const {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // The table has no free functions, so it only borrows its keys and values; schemaName and
    // service_ outlive it. The casts are there because GLib takes untyped, non-const pointers.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("xdg:schema"), const_cast<char*>(schemaName.data()));
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    // No schema is passed, so the schema name goes in as the plain attribute xdg:schema. Without
    // SECRET_SEARCH_ALL the search would stop at one item, and a duplicate would go unnoticed.
    GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    std::vector<std::map<std::string, std::string>> result;
    for (GList* node = items; node != nullptr; node = node->next) {
      GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(node->data));
      std::map<std::string, std::string> entry;
      GHashTableIter it;
      gpointer key;
      gpointer value;
      g_hash_table_iter_init(&it, attributes);
      while (g_hash_table_iter_next(&it, &key, &value)) {
        entry[static_cast<const char*>(key)] = static_cast<const char*>(value);
      }
      // The attribute table belongs to the caller, and its strings go with it, so they are copied
      // into `entry` first.
      g_hash_table_unref(attributes);
      result.push_back(std::move(entry));
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(service);
    return result;
  }

  SecretServiceKeychain keychain_;
  std::string service_;
};

// Finding nothing is a status, not an empty vector, and update does not create the item it fails
// to find. "Empty" here means no items under this test's service.
TEST_F(SecretServiceKeychainTest, EmptyKeyringFindsNothing) {
  EXPECT_EQ(keychain_.copyMatching(everyItem(), MatchLimit::all), std::unexpected(errSecItemNotFound));
  EXPECT_EQ(keychain_.copyMatching(item("A"), MatchLimit::one), std::unexpected(errSecItemNotFound));
  EXPECT_EQ(keychain_.update(item("A"), "data"), errSecItemNotFound);
  EXPECT_EQ(keychain_.remove(item("A", Synchronizable::any)), errSecItemNotFound);
}

TEST_F(SecretServiceKeychainTest, AddedDataReadsBackByteForByte) {
  // The explicit length is needed because the data begins with a zero byte, at which a C string
  // would end. The literal has 17 written bytes, and 18 takes in its terminating zero too, so
  // zeros are tested at both ends.
  const std::string binary("\x00\x01{\"json\":true}\xff\xfe", 18);
  const std::string large(200'000, 'x');
  ASSERT_EQ(keychain_.add(item("binary"), binary, Accessibility::afterFirstUnlock), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("large"), large, Accessibility::afterFirstUnlock), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("empty"), "", Accessibility::afterFirstUnlock), errSecSuccess);

  EXPECT_EQ(keychain_.copyMatching(item("binary"), MatchLimit::one), std::vector<std::string>{binary});
  EXPECT_EQ(keychain_.copyMatching(item("large"), MatchLimit::one), std::vector<std::string>{large});
  // An item with empty data is still a match: the result is one empty string, distinct from
  // errSecItemNotFound.
  EXPECT_EQ(keychain_.copyMatching(item("empty"), MatchLimit::one), std::vector<std::string>{""});
  const auto all = keychain_.copyMatching(everyItem(), MatchLimit::all);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  // Three items match this query, so the single result comes from the limit and not from the
  // query. Which of them is returned is left open.
  EXPECT_EQ(keychain_.copyMatching(everyItem(), MatchLimit::one)->size(), 1u);
}

TEST_F(SecretServiceKeychainTest, AddRefusesAnExistingItem) {
  ASSERT_EQ(keychain_.add(item("A"), "first", Accessibility::afterFirstUnlock), errSecSuccess);
  // The refused add must also leave the stored data alone, so the next read still expects "first".
  EXPECT_EQ(keychain_.add(item("A"), "second", Accessibility::afterFirstUnlock), errSecDuplicateItem);
  EXPECT_EQ(keychain_.copyMatching(item("A"), MatchLimit::one), std::vector<std::string>{"first"});

  // The synchronised and the local item are two items.
  EXPECT_EQ(keychain_.add(item("A", Synchronizable::no), "local", Accessibility::afterFirstUnlock),
            errSecSuccess);
  EXPECT_EQ(keychain_.copyMatching(item("A", Synchronizable::no), MatchLimit::one),
            std::vector<std::string>{"local"});
  EXPECT_EQ(keychain_.copyMatching(item("A", Synchronizable::any), MatchLimit::all)->size(), 2u);
}

// An update has to change the data in place. One stored item afterwards shows that no second one
// was created beside it.
TEST_F(SecretServiceKeychainTest, ItemsKeepTheirAttributesAcrossUpdates) {
  ASSERT_EQ(keychain_.add(item("A"), "v1", Accessibility::afterFirstUnlock), errSecSuccess);
  ASSERT_EQ(keychain_.update(item("A"), "v2"), errSecSuccess);
  EXPECT_EQ(keychain_.copyMatching(item("A"), MatchLimit::one), std::vector<std::string>{"v2"});

  const auto stored = storedAttributes();
  ASSERT_EQ(stored.size(), 1u);
  // The whole map is compared, so an additional attribute fails the test just as a lost or changed
  // one does.
  const std::map<std::string, std::string> expected = {{"xdg:schema", std::string(schemaName)},
                                                       {"service", service_},
                                                       {"account", "A"},
                                                       {"synchronizable", "true"},
                                                       {"accessible", "after-first-unlock"}};
  EXPECT_EQ(stored.front(), expected);
}

// Four items are set up so that each differs from the synchronised A in one respect: B in the
// account, the local A in the flag, and the last in the service. A query that ignored one of these
// would pick up or change the wrong item.
TEST_F(SecretServiceKeychainTest, QueriesSelectByServiceAccountAndSynchronisation) {
  ASSERT_EQ(keychain_.add(item("A"), "a-sync", Accessibility::afterFirstUnlock), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("A", Synchronizable::no), "a-local", Accessibility::afterFirstUnlock),
            errSecSuccess);
  ASSERT_EQ(keychain_.add(item("B"), "b-sync", Accessibility::afterFirstUnlock), errSecSuccess);
  // This name begins with service_, so matching by prefix instead of by the full name would show
  // up as an extra result.
  const Query otherService{service_ + ".other", "A", Synchronizable::yes};
  ASSERT_EQ(keychain_.add(otherService, "elsewhere", Accessibility::afterFirstUnlock), errSecSuccess);

  // An update of the synchronised item leaves the local one alone.
  ASSERT_EQ(keychain_.update(item("A"), "a-sync-2"), errSecSuccess);
  EXPECT_EQ(keychain_.copyMatching(item("A", Synchronizable::no), MatchLimit::one),
            std::vector<std::string>{"a-local"});

  auto all = keychain_.copyMatching(everyItem(), MatchLimit::all);
  ASSERT_TRUE(all.has_value());
  // The keyring's order is not fixed by the interface, so the results are sorted before they are
  // compared.
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{"a-local", "a-sync-2", "b-sync"}));
  EXPECT_EQ(keychain_.copyMatching(everyItem(Synchronizable::no), MatchLimit::all),
            std::vector<std::string>{"a-local"});

  // Deleting with `any` takes both items of the account, and only those.
  ASSERT_EQ(keychain_.remove(item("A", Synchronizable::any)), errSecSuccess);
  EXPECT_EQ(keychain_.copyMatching(item("A", Synchronizable::any), MatchLimit::all),
            std::unexpected(errSecItemNotFound));
  EXPECT_EQ(keychain_.copyMatching(everyItem(), MatchLimit::all), std::vector<std::string>{"b-sync"});
  EXPECT_EQ(keychain_.copyMatching(otherService, MatchLimit::one), std::vector<std::string>{"elsewhere"});
  // The first delete took both kinds of A, so the same query now has nothing left to match.
  EXPECT_EQ(keychain_.remove(item("A", Synchronizable::any)), errSecItemNotFound);
}

TEST_F(SecretServiceKeychainTest, InvalidQueriesAreParameterErrors) {
  // The byte 0xff cannot occur in UTF-8, so this text is invalid whatever surrounds it.
  const std::string notUtf8 = "acc\xff";
  struct Case {
    const char* what;
    Query query;
  };
  const std::vector<Case> searches = {
      {"empty service", Query{"", "A", Synchronizable::yes}},
      {"empty account", Query{service_, "", Synchronizable::yes}},
      {"service not UTF-8", Query{notUtf8, "A", Synchronizable::yes}},
      {"account not UTF-8", Query{service_, notUtf8, Synchronizable::yes}},
  };
  // Each bad query goes through all four operations, since each must refuse it by itself; `what`
  // names the failing row in the output.
  for (const auto& c : searches) {
    EXPECT_EQ(keychain_.copyMatching(c.query, MatchLimit::all), std::unexpected(errSecParam)) << c.what;
    EXPECT_EQ(keychain_.update(c.query, "x"), errSecParam) << c.what;
    EXPECT_EQ(keychain_.remove(c.query), errSecParam) << c.what;
    EXPECT_EQ(keychain_.add(c.query, "x", Accessibility::afterFirstUnlock), errSecParam) << c.what;
  }
  // These two are valid for searching but not for adding: the first has no account, the second
  // does not settle whether the item is synchronised.
  EXPECT_EQ(keychain_.add(everyItem(Synchronizable::yes), "x", Accessibility::afterFirstUnlock), errSecParam);
  EXPECT_EQ(keychain_.add(item("A", Synchronizable::any), "x", Accessibility::afterFirstUnlock), errSecParam);
  // A refused add must store nothing, so the service is still without items after all the attempts
  // above.
  EXPECT_EQ(keychain_.copyMatching(everyItem(), MatchLimit::all), std::unexpected(errSecItemNotFound));
}

TEST_F(SecretServiceKeychainTest, SecretIsKeptEncryptedInTheKeyringFile) {
  const fs::path home = std::getenv("HOME");
  const fs::path keyring = home / "data/keyrings/login.keyring";
  ASSERT_TRUE(fs::exists(keyring));
  const auto sizeBefore = fs::file_size(keyring);

  const std::string secret = "pw-7c1e9a0b-unique-secret-text";
  ASSERT_EQ(keychain_.add(item("A"), secret, Accessibility::afterFirstUnlock), errSecSuccess);
  // Without this check the search below would also pass if the item had never reached the disk.
  EXPECT_GT(fs::file_size(keyring), sizeBefore) << "the item is stored in the keyring file";
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The file is read as raw bytes, since a keyring file need not be text.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
  }
}

TEST(KeychainStatus, EveryStatusThatCanOccurHasAText) {
  for (const Status status : {errSecSuccess, errSecParam, errSecInternalComponent, errSecNotAvailable,
                              errSecAuthFailed, errSecNoSuchKeychain, errSecDuplicateItem, errSecItemNotFound,
                              errSecInteractionNotAllowed, errSecDecode}) {
    const auto text = errorMessage(status);
    ASSERT_TRUE(text.has_value()) << status;
    EXPECT_FALSE(text->empty()) << status;
  }
  // Written as a number to pin the value of errSecItemNotFound together with its exact text. The
  // two codes after it are unknown and give no text, rather than a generic one.
  EXPECT_EQ(errorMessage(-25300), "The item could not be found in the keyring.");
  EXPECT_EQ(errorMessage(-1), std::nullopt);
  EXPECT_EQ(errorMessage(12345), std::nullopt);
}

}  // namespace
}  // namespace trelk::keychain
