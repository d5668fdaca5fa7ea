/*
 * Reads a JSON object from disk and answers key lookups from it, treating a value that is not a
 * string as if its key were absent. Loading goes from path to file text to parsed object, and a
 * failure travels back as a message until mainBundle turns it into a list without keys. That list
 * is built on first use and then shared by the whole process.
 */
#include "bundle/info_plist.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "values/json_read.h"

namespace trelk::bundle {

// An explicit object, because a default nlohmann value is null.
InfoPlist::InfoPlist() : values_(nlohmann::json::object()) {}

InfoPlist::InfoPlist(nlohmann::json values) : values_(std::move(values)) {}

std::expected<InfoPlist, std::string> InfoPlist::parse(std::string_view json) {
  auto values = values::json::parse(json);
  if (!values) return std::unexpected("not valid JSON");
  if (!values->is_object()) return std::unexpected("not a JSON object");
  return InfoPlist(*std::move(values));
}

std::expected<InfoPlist, std::string> InfoPlist::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("could not open " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file does not count as a read error here; it goes on to parse as an empty text.
  if (in.bad()) return std::unexpected("could not read " + file.string());
  auto list = parse(text.str());
  if (!list) return std::unexpected(file.string() + ": " + list.error());
  return list;
}

std::optional<std::string> InfoPlist::text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string InfoPlist::bundleIdentifier() const { return text(kBundleIdentifierKey).value_or(""); }

std::optional<std::string> InfoPlist::appGroupID() const {
  auto id = text(kAppGroupIDKey);
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> InfoPlist::logLevel() const { return text(kLogLevelKey); }

std::string InfoPlist::appVersion() const {
  return text(kShortVersionKey).value_or(std::string(kMissingVersion));
}

std::string InfoPlist::appBuildNumber() const {
  return text(kVersionKey).value_or(std::string(kMissingVersion));
}

std::filesystem::path infoPlistPath() {
  if (const char* override = std::getenv("TRELK_INFO_PLIST"); override != nullptr && *override != '\0') {
    return override;
  }
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // The two parent_path calls drop the program's name and then its folder: /usr/bin/app leads to
  // /usr/share/trelk-proxy/Info.json.
  return executable.parent_path().parent_path() / "share" / "trelk-proxy" / "Info.json";
}

const InfoPlist& mainBundle() {
  // Initialised once even when threads race for the first call; later changes to the file or the
  // variable have no effect.
  static const InfoPlist list = [] {
    const auto path = infoPlistPath();
    auto loaded = InfoPlist::load(path);
    if (loaded) return *std::move(loaded);
    // Logging itself reads this list, so the reason can only go to standard error.
    std::cerr << "could not read the information property list: " << loaded.error() << '\n';
    return InfoPlist();
  }();
  return list;
}

}  // namespace trelk::bundle
