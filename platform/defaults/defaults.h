// Settings domains of the application: the app-group suite that the application shares with its
// tunnel, and the standard domain named by the bundle identifier. Each domain is one settings file
// under the user's configuration folder, holding typed values (data, Boolean, text) by key.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trelk::defaults {

struct DefaultsError {
  std::string message;
};

// What may name a domain, and so a file: not empty, no "/", no "..", no NUL character.
bool isPlainName(std::string_view name);

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; then the folder "trelk-proxy". None
// without a home folder: then every domain reads as empty and every write or removal fails.
std::optional<std::filesystem::path> settingsFolder();

// Removes the domain `name` with every value in it. A domain that does not exist counts as removed.
std::expected<void, DefaultsError> removePersistentDomain(std::string_view name);

// Removes the domain as above and keeps its file from being written again by this process: every
// later write to it fails. What the uninstall clears this way stays cleared, whatever still runs.
std::expected<void, DefaultsError> retirePersistentDomain(std::string_view name);

// One domain. Every read goes to the file afresh, so a value written by another process is seen at
// once; a missing or unreadable file reads as an empty domain. Every write replaces the whole file
// atomically (a temporary file, flushed to disk, renamed over it) with permissions for the owner only.
class UserDefaults {
 public:
  // The app-group suite. The name comes from the application's settings and is refused unless it is
  // a plain name, before it names any path.
  static std::expected<UserDefaults, DefaultsError> suite(std::string_view name);
  // The application's own domain, named by its bundle identifier; the same rule applies.
  static std::expected<UserDefaults, DefaultsError> standard(std::string_view bundleIdentifier);

  const std::string& name() const { return name_; }
  // Empty without a home folder.
  std::filesystem::path file() const;

  // The value under `key`, or none when it is missing or holds another type.
  std::optional<std::string> data(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;

  std::expected<void, DefaultsError> setData(std::string_view key, std::string_view bytes);
  std::expected<void, DefaultsError> setBoolean(std::string_view key, bool value);
  // The text must be valid UTF-8.
  std::expected<void, DefaultsError> setText(std::string_view key, std::string_view value);
  std::expected<void, DefaultsError> removeValue(std::string_view key);

 private:
  explicit UserDefaults(std::string name) : name_(std::move(name)) {}
  std::expected<void, DefaultsError> change(std::string_view key, const std::optional<nlohmann::json>& entry);

  std::string name_;
};

}  // namespace trelk::defaults
