/*
 * Moves profiles between memory and their keychain records, and the device state between memory
 * and the defaults, both as JSON text. save and recordCheck share one path: read the stored
 * profile, decide whether the change may go ahead, encode, then write, so a refusal on the way
 * leaves the record as it was. The public virtual operations begin with checkThread, while
 * loadProfile relies on its callers having done so.
 */
#include "profiles/library_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "values/json_read.h"
#include "values/localized.h"

namespace trelk::profiles {
namespace {

// Text that is not JSON and JSON that is not a profile both give none, so callers cannot tell them
// apart.
std::optional<Profile> decodeProfile(const std::string& data) {
  const auto value = values::json::parse(data);
  if (!value) return std::nullopt;
  return Profile::fromJson(*value);
}

// The compact JSON text; fails only when a text is not valid UTF-8.
std::expected<std::string, UnstorableProfile> encode(const nlohmann::json& value) {
  // With its default settings dump throws type_error on invalid UTF-8; catching it here turns that
  // into an ordinary error result.
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error&) {
    // The library's own message quotes the offending bytes, which may belong to the password.
    return std::unexpected(UnstorableProfile(UnstorableProfile::Reason::invalidText));
  }
}

// A template because the two error aliases hold different alternatives; each alternative needs its
// own stream operator.
template <class... Errors>
std::ostream& printVariant(std::ostream& out, const std::variant<Errors...>& error) {
  std::visit([&out](const auto& e) { out << e; }, error);
  return out;
}

}  // namespace

std::string UnstorableProfile::description() const {
  switch (reason_) {
    case Reason::revisionExhausted:
      return values::localized("LibraryStorage",
                               "The profile cannot be saved again: its revision count is used up");
    case Reason::invalidText:
      return values::localized("LibraryStorage",
                               "The profile cannot be saved: it holds text that is not valid UTF-8");
  }
  return values::localized("LibraryStorage", "The profile cannot be saved");
}

std::ostream& operator<<(std::ostream& out, const UnstorableProfile& error) {
  return out << "UnstorableProfile(" << error.description() << ")";
}

// The aliases name std::variant types. These operators are still found from other namespaces,
// because argument lookup also searches the namespace of the variant's alternatives.
std::ostream& operator<<(std::ostream& out, const SaveError& error) { return printVariant(out, error); }
std::ostream& operator<<(std::ostream& out, const RecordCheckError& error) {
  return printVariant(out, error);
}

RecordLibraryStorage::RecordLibraryStorage(std::shared_ptr<ProfileRecords> records,
                                           defaults::UserDefaults deviceDefaults, std::string deviceKey,
                                           Clock clock)
    : records_(std::move(records)),
      deviceDefaults_(std::move(deviceDefaults)),
      deviceKey_(std::move(deviceKey)),
      clock_(std::move(clock)),
      owner_(std::this_thread::get_id()) {}

// This is not an assert, so it also stops builds that define NDEBUG. The owner is whichever thread
// ran the constructor, so the object has to be built on the thread that will use it.
void RecordLibraryStorage::checkThread() const {
  if (std::this_thread::get_id() == owner_) return;
  std::fputs("library storage used off the main thread\n", stderr);
  std::abort();
}

bool RecordLibraryStorage::proxiesMatch(const Profile& a, const Profile& b) {
  // Handles the cases with a missing proxy first, so the dereferences below see two present
  // values.
  if (!a.proxy || !b.proxy) return !a.proxy && !b.proxy;
  // Normalizing both sides makes a host typed as " h\n" match "h".
  return a.proxy->normalized() == b.proxy->normalized();
}

std::expected<std::optional<Profile>, KeychainError> RecordLibraryStorage::loadProfile(
    const values::Uuid& id) {
  // The outer layer reports a keychain failure, the inner one an absent record; a failed read must
  // not look like a missing profile, or save would go on to write over it.
  auto data = records_->record(id);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<Profile>();
  return decodeProfile(**data);
}

std::expected<std::vector<Profile>, KeychainError> RecordLibraryStorage::loadProfiles() {
  checkThread();
  auto records = records_->all();
  if (!records) return std::unexpected(records.error());
  std::vector<Profile> profiles;
  profiles.reserve(records->size());
  for (const std::string& data : *records) {
    if (auto profile = decodeProfile(data)) profiles.push_back(*std::move(profile));
  }
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const Profile& a, const Profile& b) { return a.createdAt < b.createdAt; });
  return profiles;
}

std::expected<Profile, SaveError> RecordLibraryStorage::save(const Profile& profile) {
  checkThread();
  auto stored = loadProfile(profile.id);
  if (!stored) return std::unexpected(stored.error());
  // Any difference refuses the save: with a draft at 3, a stored 4 and a stored 2 both conflict. A
  // record that does not decode arrives here as none, so it skips this test and is overwritten.
  if (*stored && (*stored)->revision != profile.revision) {
    return std::unexpected(LibraryConflict::profileChanged(**stored));
  }
  // Must come before the addition below, since overflowing a signed integer is undefined. It
  // follows the conflict test, so a mismatched revision is reported as a conflict first.
  if (profile.revision == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(UnstorableProfile(UnstorableProfile::Reason::revisionExhausted));
  }

  Profile result = profile;
  result.revision = profile.revision + 1;
  result.updatedAt = clock_();
  // Without a stored profile there is nothing to compare, and the copied draft keeps its own
  // check.
  if (*stored) {
    // A check belongs to the proxy it was taken of.
    result.lastCheck = proxiesMatch(**stored, profile)
                           ? ProxyCheck::newer((*stored)->lastCheck, profile.lastCheck)
                           : std::nullopt;
  }

  auto data = encode(result.toJson());
  if (!data) return std::unexpected(data.error());
  if (auto written = records_->write(*data, result.id); !written) return std::unexpected(written.error());
  // Callers need this copy for their next save: a draft saved at 3 is now stored as 4, and sending
  // 3 again would conflict.
  return result;
}

std::expected<void, KeychainError> RecordLibraryStorage::remove(const values::Uuid& id) {
  checkThread();
  return records_->remove(id);
}

std::expected<void, KeychainError> RecordLibraryStorage::removeAll() {
  checkThread();
  return records_->removeAll();
}

std::expected<std::optional<Profile>, RecordCheckError> RecordLibraryStorage::recordCheck(
    const ProxyCheck& check, const values::Uuid& profileID, const ProxyConfig& proxy) {
  checkThread();
  auto stored = loadProfile(profileID);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<Profile>();
  Profile updated = **std::move(stored);
  // The proxy may have been edited while the check ran; its result then says nothing about the new
  // one, so it is dropped without an error.
  if (!updated.proxy || updated.proxy->normalized() != proxy.normalized()) return std::optional<Profile>();

  // Leaving the revision alone lets a draft read before the check still save without a conflict,
  // and save then picks up the newer check from the record. An older incoming check still causes a
  // write, with the stored check unchanged.
  updated.lastCheck = ProxyCheck::newer(updated.lastCheck, check);
  auto data = encode(updated.toJson());
  if (!data) return std::unexpected(data.error());
  if (auto written = records_->write(*data, profileID); !written) return std::unexpected(written.error());
  return std::optional<Profile>(std::move(updated));
}

DeviceState RecordLibraryStorage::loadDeviceState() {
  checkThread();
  const auto data = deviceDefaults_.data(deviceKey_);
  if (!data) return DeviceState{};
  const auto value = values::json::parse(*data);
  if (!value) return DeviceState{};
  // JSON that parses but does not form a state is also replaced by the empty state.
  return DeviceState::fromJson(*value).value_or(DeviceState{});
}

void RecordLibraryStorage::saveDeviceState(const DeviceState& state) {
  checkThread();
  auto data = encode(state.toJson());
  if (!data) return;
  // Nothing is reported: the whole state is written again with the next change.
  (void)deviceDefaults_.setData(deviceKey_, *data);
}

}  // namespace trelk::profiles
