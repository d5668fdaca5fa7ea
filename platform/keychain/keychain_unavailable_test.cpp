/*
 * Checks the status that keychain calls give when the keyring cannot be used: no bus at the
 * address, a bus that stays silent, and a default keyring that is locked. The first two redirect
 * the process to a bus address of their own and put the old one back afterwards, so they run
 * without the private keyring. The third needs it, because it stores an item and then locks the
 * keyring through libsecret.
 */
#include "keychain/keychain.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <libsecret/secret.h>

#include "keychain/test_keyring.h"

namespace trelk::keychain {
namespace {

namespace fs = std::filesystem;

const Query someItem{"test.unavailable", "A", Synchronizable::yes};

// Makes five calls, with the search done both for one account and for the whole service, so no
// operation can report the failure differently from the others.
void expectEveryCallFails(Keychain& keychain, Status status) {
  EXPECT_EQ(keychain.copyMatching(someItem, MatchLimit::one), std::unexpected(status));
  EXPECT_EQ(
      keychain.copyMatching(Query{someItem.service, std::nullopt, Synchronizable::any}, MatchLimit::all),
      std::unexpected(status));
  EXPECT_EQ(keychain.add(someItem, "data", Accessibility::afterFirstUnlock), status);
  EXPECT_EQ(keychain.update(someItem, "data"), status);
  EXPECT_EQ(keychain.remove(someItem), status);
}

// The session bus is looked up afresh once nothing holds it, so each of these tests points the process
// at a bus of its own making before its first call.
class PointedAtBus {
 public:
  explicit PointedAtBus(const std::string& address) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) saved_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~PointedAtBus() {
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      // A variable that was unset before must be unset again; an empty value would not be the same
      // state.
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// mkdtemp replaces the X's inside `pattern` itself, so the string holds the real path afterwards.
// The caller removes the folder.
fs::path freshFolder() {
  std::string pattern = (fs::temp_directory_path() / "trelk-keychain.XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

TEST(UnavailableKeychain, NoBusGivesNotAvailable) {
  const fs::path folder = freshFolder();
  // The folder is new and nothing is created in it, so connecting to this path fails.
  const PointedAtBus bus("unix:path=" + (folder / "no-bus").string());
  SecretServiceKeychain keychain;
  expectEveryCallFails(keychain, errSecNotAvailable);
  fs::remove_all(folder);
}

TEST(UnavailableKeychain, BusThatNeverAnswersGivesNotAvailableWithinTheLimit) {
  // A socket that accepts connections and never says a word: the call must give up, not hang.
  const fs::path folder = freshFolder();
  const fs::path path = folder / "silent-bus";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The strict comparison leaves room for the terminating zero, which is already there because
  // `address` was zero-initialised.
  ASSERT_LT(text.size(), sizeof(address.sun_path));
  std::copy(text.begin(), text.end(), address.sun_path);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // accept is never called. The kernel completes connections into the backlog, so a client
  // connects and then waits for a reply; 16 places are enough even if each of the five calls opens
  // its own connection.
  ASSERT_EQ(listen(listener, 16), 0);

  {
    const PointedAtBus bus("unix:path=" + path.string());
    // With 300 ms a call, five calls that wait out the limit take about 1.5 s, against 50 s with
    // the default. `bus` is declared first so that the address is restored only after the keychain
    // is gone.
    SecretServiceKeychain keychain(std::chrono::milliseconds(300));
    expectEveryCallFails(keychain, errSecNotAvailable);
  }
  close(listener);
  fs::remove_all(folder);
}

// Leaves the keyring locked with the item still in it, since the final delete is refused. A test
// added after this one would start from that state.
TEST(UnavailableKeychain, LockedKeyringIsRefusedWithoutPrompting) {
  const std::string missing = testing::missingTestKeyring();
  if (!missing.empty()) GTEST_SKIP() << missing;

  SecretServiceKeychain keychain;
  ASSERT_EQ(keychain.add(someItem, "before the lock", Accessibility::afterFirstUnlock), errSecSuccess);

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr);
  GList* objects = g_list_append(nullptr, login);
  // The return value is the number of objects locked, so 1 confirms that the default keyring
  // really is locked before the calls below.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);

  EXPECT_EQ(keychain.copyMatching(someItem, MatchLimit::one), std::unexpected(errSecInteractionNotAllowed));
  EXPECT_EQ(
      keychain.copyMatching(Query{someItem.service, std::nullopt, Synchronizable::any}, MatchLimit::all),
      std::unexpected(errSecInteractionNotAllowed));
  EXPECT_EQ(keychain.update(someItem, "after"), errSecInteractionNotAllowed);
  // A new account, so the refusal can only come from the lock and not from an existing item.
  EXPECT_EQ(
      keychain.add(Query{someItem.service, "B", Synchronizable::yes}, "new", Accessibility::afterFirstUnlock),
      errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.remove(someItem), errSecInteractionNotAllowed);
}

}  // namespace
}  // namespace trelk::keychain
