#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profiles/check_result.h"
#include "profiles/proxy_config.h"
#include "values/date.h"
#include "values/uuid.h"

namespace trelk::profiles {

// A named profile with at most one proxy and its newest check. Stored as one keychain record of its
// JSON form; the account of that record is the identifier.
struct Profile {
  values::Uuid id{};
  std::string name{};
  std::optional<ProxyConfig> proxy{};
  std::optional<ProxyCheck> lastCheck{};
  std::int64_t revision = 0;  // advanced by every save; the basis of conflict detection
  values::Date updatedAt{};
  values::Date createdAt{};  // the library's sort key

  friend bool operator==(const Profile&, const Profile&) = default;

  // The stand-in shown while storage holds no profile: "Main" under the fixed identifier, no proxy,
  // revision 0, both dates the distant past. It lives in memory only until the user saves it.
  static Profile makeDefault();

  // "proxy" and "lastCheck" only when present; the proxy's password is written in clear, which is why
  // this form goes to the keychain and nowhere else.
  nlohmann::json toJson() const;
  // "id", "name", "revision", "updatedAt" and "createdAt" required; an unreadable proxy or check makes
  // the whole profile unreadable; unknown keys are ignored.
  static std::optional<Profile> fromJson(const nlohmann::json& value);
};

// 5E7D0000-0000-4000-8000-00000000A1A1, the default profile's identifier.
const values::Uuid& defaultProfileID();

// Prints the identifier, name, revision and the redacted proxy: never the password.
std::ostream& operator<<(std::ostream& out, const Profile& profile);

// The profiles the application holds, oldest createdAt first, as storage delivers them.
struct Library {
  std::vector<Profile> profiles{};

  friend bool operator==(const Library&, const Library&) = default;

  // The first profile with that identifier; null for an absent identifier or when none has it.
  const Profile* profile(const std::optional<values::Uuid>& id) const;
};

// What stays on this device and is never synchronised.
struct DeviceState {
  std::optional<values::Uuid> selectedProfileID{};
  std::optional<std::uint64_t> tunnelLogCursor{};  // the last tunnel-log sequence number handled

  friend bool operator==(const DeviceState&, const DeviceState&) = default;

  nlohmann::json toJson() const;
  // Both keys optional; a cursor that is not an integer from 0 to 2^64-1 makes the state unreadable.
  static std::optional<DeviceState> fromJson(const nlohmann::json& value);
};

std::ostream& operator<<(std::ostream& out, const DeviceState& state);

// A save that lost a race: the stored record's revision is not the one the caller read. Its one case,
// profileChanged, carries the profile as it is stored now. It has no user text of its own.
class LibraryConflict {
 public:
  static LibraryConflict profileChanged(Profile stored) { return LibraryConflict(std::move(stored)); }

  const Profile& storedProfile() const { return stored_; }

  friend bool operator==(const LibraryConflict&, const LibraryConflict&) = default;

 private:
  explicit LibraryConflict(Profile stored) : stored_(std::move(stored)) {}
  Profile stored_;
};

std::ostream& operator<<(std::ostream& out, const LibraryConflict& conflict);

}  // namespace trelk::profiles
