/*
 * Prints and hashes navigation destinations. Both work from the kind and the optional profile
 * identifier: the stream operator writes the kind's name with the identifier in parentheses, and
 * the hash lets hashInto feed the same two parts to a Combiner.
 */
#include "navigation/app_destination.h"

namespace trelk::navigation {

namespace {

// Mixes each fed value into the running hash with the golden-ratio constant.
struct Combiner {
  std::size_t value = 0;
  // The shifted running value goes into each step, so the result depends on the order of the parts
  // as well as on their values.
  void mix(std::size_t part) { value ^= part + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2); }
  void operator()(std::uint64_t ordinal) { mix(std::hash<std::uint64_t>{}(ordinal)); }
  void operator()(const values::Uuid& id) { mix(std::hash<values::Uuid>{}(id)); }
};

const char* name(AppDestination::Kind kind) {
  switch (kind) {
    case AppDestination::Kind::account:
      return "account";
    case AppDestination::Kind::dataDisclosure:
      return "dataDisclosure";
    case AppDestination::Kind::profiles:
      return "profiles";
    case AppDestination::Kind::editProfile:
      return "editProfile";
    case AppDestination::Kind::newProfile:
      return "newProfile";
    case AppDestination::Kind::uninstall:
      return "uninstall";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AppDestination& destination) {
  out << name(destination.kind());
  if (destination.profileID()) out << "(" << *destination.profileID() << ")";
  return out;
}

}  // namespace trelk::navigation

std::size_t std::hash<trelk::navigation::AppDestination>::operator()(
    const trelk::navigation::AppDestination& destination) const noexcept {
  trelk::navigation::Combiner combiner;
  destination.hashInto(combiner);
  return combiner.value;
}
