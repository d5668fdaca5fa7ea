/*
 * Converts profiles and per-device state to and from JSON, prints them, and finds a profile by
 * identifier. Both readers hand the value to json::decode with a lambda that pulls out typed
 * fields, so one bad field gives nullopt for the whole record and not a partly filled one. The
 * writers leave absent optionals out and the readers take a missing key as absent, so a written
 * value reads back equal.
 */
#include "profiles/profile.h"

#include "values/json_read.h"

namespace trelk::profiles {
namespace {

namespace json = values::json;

}  // namespace

const values::Uuid& defaultProfileID() {
  // The optional is dereferenced unchecked, so the literal has to stay a parsable UUID. Being a
  // local static, it is built on the first call, whatever order other globals are initialised in.
  static const values::Uuid id = *values::Uuid::parse("5E7D0000-0000-4000-8000-00000000A1A1");
  return id;
}

Profile Profile::makeDefault() {
  return Profile{.id = defaultProfileID(),
                 .name = "Main",
                 .revision = 0,
                 .updatedAt = values::Date::distantPast(),
                 .createdAt = values::Date::distantPast()};
}

nlohmann::json Profile::toJson() const {
  nlohmann::json out{{"id", json::toJson(id)},
                     {"name", name},
                     {"revision", revision},
                     {"updatedAt", json::toJson(updatedAt)},
                     {"createdAt", json::toJson(createdAt)}};
  if (proxy) out["proxy"] = proxy->toJson();
  if (lastCheck) out["lastCheck"] = lastCheck->toJson();
  return out;
}

std::optional<Profile> Profile::fromJson(const nlohmann::json& value) {
  return json::decode(value, [](const json::Json& o) {
    return Profile{.id = json::requireUuid(o, "id"),
                   .name = json::requireString(o, "name"),
                   .proxy = json::optionalRecord<ProxyConfig>(o, "proxy"),
                   .lastCheck = json::optionalRecord<ProxyCheck>(o, "lastCheck"),
                   .revision = json::requireInt64(o, "revision"),
                   .updatedAt = json::requireDate(o, "updatedAt"),
                   .createdAt = json::requireDate(o, "createdAt")};
  });
}

std::ostream& operator<<(std::ostream& out, const Profile& profile) {
  out << "Profile(" << profile.id << " \"" << profile.name << "\" revision " << profile.revision;
  // Goes through the proxy's own printer, which cuts the login to its first character and leaves
  // the password out.
  if (profile.proxy) out << " " << *profile.proxy;
  return out << ")";
}

const Profile* Library::profile(const std::optional<values::Uuid>& id) const {
  if (!id) return nullptr;
  for (const Profile& p : profiles) {
    // The pointer aims into the vector, so it is valid only until profiles is reallocated,
    // reordered or destroyed.
    if (p.id == *id) return &p;
  }
  return nullptr;
}

nlohmann::json DeviceState::toJson() const {
  // Starts as an explicit object because a default-constructed json is null: an empty state must
  // give {}.
  nlohmann::json out = nlohmann::json::object();
  if (selectedProfileID) out["selectedProfileID"] = json::toJson(*selectedProfileID);
  // Tests presence, not value, so a cursor of 0 is written.
  if (tunnelLogCursor) out["tunnelLogCursor"] = *tunnelLogCursor;
  return out;
}

std::optional<DeviceState> DeviceState::fromJson(const nlohmann::json& value) {
  return json::decode(value, [](const json::Json& o) {
    return DeviceState{.selectedProfileID = json::optionalUuid(o, "selectedProfileID"),
                       .tunnelLogCursor = json::optionalUInt64(o, "tunnelLogCursor")};
  });
}

std::ostream& operator<<(std::ostream& out, const DeviceState& state) {
  out << "DeviceState(selected ";
  if (state.selectedProfileID) {
    out << *state.selectedProfileID;
  } else {
    out << "none";
  }
  out << ", cursor ";
  if (state.tunnelLogCursor) {
    out << *state.tunnelLogCursor;
  } else {
    out << "none";
  }
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const LibraryConflict& conflict) {
  return out << "LibraryConflict.profileChanged(" << conflict.storedProfile() << ")";
}

}  // namespace trelk::profiles
