// A release of the app as its information property list names it: the version the user sees
// ("1.4.2", "CFBundleShortVersionString") and the build number ("57", "CFBundleVersion"), and the
// order of two releases.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace trelk::updates {

struct Release {
  std::string version;
  std::string build;
  friend bool operator==(const Release&, const Release&) = default;
};

// Dot-separated decimal numbers ("1", "1.4", "1.4.2"), each of at most nine digits; anything else
// (empty parts, signs, letters, spaces) is an error that names the text.
std::expected<std::vector<std::uint32_t>, std::string> parseVersionNumbers(std::string_view text);

// Orders by version, then by build number; missing trailing numbers count as zero, so "1.4" and
// "1.4.0" are the same version. An error when either release's version or build is malformed.
std::expected<std::strong_ordering, std::string> compareReleases(const Release& a, const Release& b);

}  // namespace trelk::updates
