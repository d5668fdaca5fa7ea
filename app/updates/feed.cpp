/*
 * Turns the text of an update feed into a Feed, or into one localized sentence about the first
 * problem found. The checks go from the outside in: JSON syntax, the outer object, repeated keys,
 * each required key and its type, and last the meaning of the values. Each failed check returns at
 * once, so a later one can rely on those before it.
 */
#include "updates/feed.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "values/localized.h"

namespace trelk::updates {

namespace {

// The order matters: the values are collected by index and placed into the Feed by position.
constexpr std::array<std::string_view, 4> kKeys = {"version", "build", "downloadPage", "notes"};

// `why` is in the user's language already.
std::unexpected<std::string> malformed(std::string_view why) {
  return std::unexpected(
      values::arguments(values::localized("UpdateFeed", "The update feed is malformed: %1."), {why}));
}

// An absolute https address with a host and no spaces or control characters.
bool isHttpsAddress(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme) || text.size() == scheme.size()) return false;
  const char first = text[scheme.size()];
  if (first == '/' || first == '?' || first == '#') return false;
  // Unsigned, because bytes above 0x7f could be negative as plain char and would then be refused
  // as control characters.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::expected<Feed, std::string> parseFeed(std::string_view text) {
  std::set<std::string> seen;
  std::string duplicate;
  // The parsed object keeps one value for a repeated key, so repeats can only be seen during
  // parsing. Depth 1 limits this to the keys of the outermost object.
  const auto noteKeys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  // Without exceptions, bad syntax comes back as a discarded value.
  const nlohmann::json json = nlohmann::json::parse(text, noteKeys, /*allow_exceptions=*/false);
  if (json.is_discarded()) return malformed(values::localized("UpdateFeed", "it is not valid JSON"));
  if (!json.is_object()) return malformed(values::localized("UpdateFeed", "it is not a JSON object"));
  if (!duplicate.empty())
    return malformed(values::arguments(values::localized("UpdateFeed", "\"%1\" appears twice"), {duplicate}));
  // Other keys are left alone: a later feed may add some, and the copies already installed must
  // still read it.
  std::array<std::string, kKeys.size()> values;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::string key(kKeys[i]);
    const auto found = json.find(key);
    if (found == json.end())
      return malformed(values::arguments(values::localized("UpdateFeed", "\"%1\" is missing"), {key}));
    if (!found->is_string())
      return malformed(values::arguments(values::localized("UpdateFeed", "\"%1\" is not a text"), {key}));
    values[i] = found->get<std::string>();
  }
  Feed feed{{values[0], values[1]}, values[2], values[3]};
  if (auto numbers = parseVersionNumbers(feed.newest.version); !numbers)
    return malformed(values::arguments(values::localized("UpdateFeed", "its version %1"), {numbers.error()}));
  if (auto numbers = parseVersionNumbers(feed.newest.build); !numbers)
    return malformed(values::arguments(values::localized("UpdateFeed", "its build %1"), {numbers.error()}));
  if (!isHttpsAddress(feed.downloadPage))
    return malformed(values::localized("UpdateFeed", "its download page is not an https address"));
  return feed;
}

}  // namespace trelk::updates
