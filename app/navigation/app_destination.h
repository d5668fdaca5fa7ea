// The pages that can be pushed on the main window's stack, the editor's with the profile it edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

#include "profiles/profile.h"
#include "values/uuid.h"

namespace trelk::navigation {

class AppDestination {
 public:
  // In this order: the ordinal is what a hash is fed first.
  enum class Kind : std::uint8_t { account, dataDisclosure, profiles, editProfile, newProfile, uninstall };

  static AppDestination account() { return AppDestination(Kind::account); }
  static AppDestination dataDisclosure() { return AppDestination(Kind::dataDisclosure); }
  static AppDestination profiles() { return AppDestination(Kind::profiles); }
  static AppDestination editProfile(values::Uuid id) { return AppDestination(Kind::editProfile, id); }
  static AppDestination newProfile() { return AppDestination(Kind::newProfile); }
  static AppDestination uninstall() { return AppDestination(Kind::uninstall); }
  // A page without a profile of its own; none for the editor of a profile.
  static std::optional<AppDestination> plain(Kind kind) {
    if (kind == Kind::editProfile) return std::nullopt;
    return AppDestination(kind);
  }

  Kind kind() const { return kind_; }
  // The edited profile's identifier; none for every other kind.
  const std::optional<values::Uuid>& profileID() const { return profileID_; }
  // Whether this is one of the editor's two pages.
  bool isEditor() const { return kind_ == Kind::editProfile || kind_ == Kind::newProfile; }

  friend bool operator==(const AppDestination&, const AppDestination&) = default;

  // Feeds the ordinal of the kind and then, for the editor of a profile, its identifier.
  template <class Hasher>
  void hashInto(Hasher& hasher) const {
    hasher(static_cast<std::uint64_t>(kind_));
    if (profileID_) hasher(*profileID_);
  }

 private:
  explicit AppDestination(Kind kind, std::optional<values::Uuid> id = std::nullopt)
      : kind_(kind), profileID_(id) {}

  Kind kind_;
  std::optional<values::Uuid> profileID_;
};

std::ostream& operator<<(std::ostream& out, const AppDestination& destination);

// A save of an edited profile that lost the revision race, kept until the user decides.
struct EditConflict {
  profiles::LibraryConflict conflict;  // carries the profile as it is stored now
  profiles::Profile draft;             // what the user tried to save

  friend bool operator==(const EditConflict&, const EditConflict&) = default;
};

}  // namespace trelk::navigation

template <>
struct std::hash<trelk::navigation::AppDestination> {
  std::size_t operator()(const trelk::navigation::AppDestination& destination) const noexcept;
};
