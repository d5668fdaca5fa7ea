// The application's information property list: the keys it was installed with, read from a JSON
// object in a file installed beside the program.
#ifndef TRELK_BUNDLE_INFO_PLIST_H
#define TRELK_BUNDLE_INFO_PLIST_H

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trelk::bundle {

inline constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view kAppGroupIDKey = "AppGroupID";
inline constexpr std::string_view kLogLevelKey = "TrelkLogLevel";
inline constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view kVersionKey = "CFBundleVersion";

// Shown where a version key is missing or not a text: U+2014 EM DASH.
inline constexpr std::string_view kMissingVersion = "\u2014";

class InfoPlist {
 public:
  // A list without keys.
  InfoPlist();

  // The text must be one JSON object; anything else is an error that names the problem.
  static std::expected<InfoPlist, std::string> parse(std::string_view json);
  static std::expected<InfoPlist, std::string> load(const std::filesystem::path& file);

  // The value of `key` when it is a text; none when the key is missing or holds another type.
  std::optional<std::string> text(std::string_view key) const;

  // "CFBundleIdentifier" when it is a text, else the empty text.
  std::string bundleIdentifier() const;
  // "AppGroupID" when it is a text that is not empty.
  std::optional<std::string> appGroupID() const;
  // "TrelkLogLevel" when it is a text, unchanged.
  std::optional<std::string> logLevel() const;
  // "CFBundleShortVersionString" and "CFBundleVersion" when they are texts, else kMissingVersion.
  std::string appVersion() const;
  std::string appBuildNumber() const;

 private:
  explicit InfoPlist(nlohmann::json values);
  nlohmann::json values_;
};

// Where the installed list is looked up: the file named by $TRELK_INFO_PLIST when that is set (for
// tests and runs from the build tree), else share/trelk-proxy/Info.json under the folder above
// the executable's own.
std::filesystem::path infoPlistPath();

// The running application's list, read once per process. A missing or unreadable file counts as a
// list without keys; the reason is written once to standard error.
const InfoPlist& mainBundle();

}  // namespace trelk::bundle

#endif
