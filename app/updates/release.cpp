/*
 * Parses dotted version numbers and orders releases by them. Each text becomes a list of integers,
 * so "1.10" comes after "1.9", which a comparison of the texts would get wrong.
 */
#include "updates/release.h"

#include <algorithm>

#include "values/localized.h"

namespace trelk::updates {

namespace {

std::strong_ordering compareNumbers(const std::vector<std::uint32_t>& a,
                                    const std::vector<std::uint32_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter list is padded with zeros: 1.4 against 1.4.1 compares 0 with 1 at the third
    // place.
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> parseVersionNumbers(std::string_view text) {
  const auto malformed = [&] {
    return std::unexpected(
        values::arguments(values::localized("UpdateFeed", "\"%1\" is not a version number"), {text}));
  };
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  while (true) {
    // Without another dot, find gives npos, which is cut down to the end of the text.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, dot - start);
    // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot
    // overflow.
    if (part.empty() || part.size() > 9) return malformed();
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return malformed();
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    numbers.push_back(value);
    if (dot == text.size()) return numbers;
    // After a trailing dot this equals the text's size, so the next part is empty and "1." is
    // refused.
    start = dot + 1;
  }
}

std::expected<std::strong_ordering, std::string> compareReleases(const Release& a, const Release& b) {
  auto aVersion = parseVersionNumbers(a.version);
  if (!aVersion) return std::unexpected(aVersion.error());
  auto bVersion = parseVersionNumbers(b.version);
  if (!bVersion) return std::unexpected(bVersion.error());
  auto aBuild = parseVersionNumbers(a.build);
  if (!aBuild) return std::unexpected(aBuild.error());
  auto bBuild = parseVersionNumbers(b.build);
  if (!bBuild) return std::unexpected(bBuild.error());
  // All four texts are parsed by now, so a malformed build is an error even when the versions
  // differ.
  const std::strong_ordering byVersion = compareNumbers(*aVersion, *bVersion);
  if (byVersion != std::strong_ordering::equal) return byVersion;
  return compareNumbers(*aBuild, *bBuild);
}

}  // namespace trelk::updates
