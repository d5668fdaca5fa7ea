// The user's data as the model reads and writes it: the profiles, one keychain record each, saved
// optimistically against the revision they were read at, and the device state in the app-group
// defaults. Unreadable stored data is never an error: an undecodable record is skipped when loading
// and counts as absent when saving; an undecodable or missing device state reads as the empty state.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "defaults/defaults.h"
#include "profiles/check_result.h"
#include "profiles/profile.h"
#include "profiles/profile_records.h"
#include "profiles/proxy_config.h"
#include "values/date.h"
#include "values/uuid.h"

namespace trelk::profiles {

// A profile that storage refuses to write as it stands; nothing was written.
class UnstorableProfile {
 public:
  enum class Reason {
    revisionExhausted,  // the revision is at the largest value and cannot be advanced
    invalidText,        // a text field is not valid UTF-8, so the record cannot be encoded
  };

  explicit UnstorableProfile(Reason reason) : reason_(reason) {}
  Reason reason() const { return reason_; }
  std::string description() const;

  friend bool operator==(const UnstorableProfile&, const UnstorableProfile&) = default;

 private:
  Reason reason_;
};

std::ostream& operator<<(std::ostream& out, const UnstorableProfile& error);

using SaveError = std::variant<LibraryConflict, KeychainError, UnstorableProfile>;
using RecordCheckError = std::variant<KeychainError, UnstorableProfile>;

std::ostream& operator<<(std::ostream& out, const SaveError& error);
std::ostream& operator<<(std::ostream& out, const RecordCheckError& error);

class LibraryStorage {
 public:
  virtual ~LibraryStorage() = default;

  // Every readable profile, oldest createdAt first; equal times keep the keychain's order.
  virtual std::expected<std::vector<Profile>, KeychainError> loadProfiles() = 0;
  // Stores the profile with its revision advanced by one and updatedAt now, and gives it back as stored.
  // A stored record with another revision (higher or lower) is a LibraryConflict carrying it. The check
  // kept is the newer of the stored and the given one while the proxy is unchanged, none when it changed.
  virtual std::expected<Profile, SaveError> save(const Profile& profile) = 0;
  // A record already gone counts as deleted.
  virtual std::expected<void, KeychainError> remove(const values::Uuid& id) = 0;
  // Every profile record, those that no longer decode included, so that no password stays behind.
  virtual std::expected<void, KeychainError> removeAll() = 0;
  // Keeps the check on the stored profile while its proxy is still the one checked, leaving revision and
  // updatedAt alone; gives the updated profile, or none when nothing was stored.
  virtual std::expected<std::optional<Profile>, RecordCheckError> recordCheck(const ProxyCheck& check,
                                                                              const values::Uuid& profileID,
                                                                              const ProxyConfig& proxy) = 0;
  virtual DeviceState loadDeviceState() = 0;
  // Failures are dropped: the state is written whole the next time.
  virtual void saveDeviceState(const DeviceState& state) = 0;
};

// Where the device state is kept in the app-group defaults.
inline constexpr std::string_view kDeviceStateKey = "device.state";

// Holds no cache: every operation reads the records or the defaults afresh. Confined to the thread
// that made it (the main thread); a call from any other thread is a programming error that stops the
// process, because nothing else orders this device's reads and writes.
class RecordLibraryStorage final : public LibraryStorage {
 public:
  using Clock = std::function<values::Date()>;

  RecordLibraryStorage(std::shared_ptr<ProfileRecords> records, defaults::UserDefaults deviceDefaults,
                       std::string deviceKey, Clock clock = values::Date::now);

  // Both absent, or both present with equal normalized forms.
  static bool proxiesMatch(const Profile& a, const Profile& b);

  std::expected<std::vector<Profile>, KeychainError> loadProfiles() override;
  std::expected<Profile, SaveError> save(const Profile& profile) override;
  std::expected<void, KeychainError> remove(const values::Uuid& id) override;
  std::expected<void, KeychainError> removeAll() override;
  std::expected<std::optional<Profile>, RecordCheckError> recordCheck(const ProxyCheck& check,
                                                                      const values::Uuid& profileID,
                                                                      const ProxyConfig& proxy) override;
  DeviceState loadDeviceState() override;
  void saveDeviceState(const DeviceState& state) override;

 private:
  // The stored profile, none when there is no record or it cannot be decoded.
  std::expected<std::optional<Profile>, KeychainError> loadProfile(const values::Uuid& id);
  void checkThread() const;

  std::shared_ptr<ProfileRecords> records_;
  defaults::UserDefaults deviceDefaults_;
  std::string deviceKey_;
  Clock clock_;
  std::thread::id owner_;
};

}  // namespace trelk::profiles
