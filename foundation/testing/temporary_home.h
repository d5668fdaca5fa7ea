// For tests that touch the user's folders: a home of the test's own, with the XDG base variables
// pointing into it or unset (their defaults then lie in the home). The variables are put back and
// the folder removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace trelk::testing {

class TemporaryHome {
 public:
  explicit TemporaryHome(bool xdgVariables) {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelk-home.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    const std::filesystem::path home = root_ / "home";
    std::filesystem::create_directories(home);
    set("HOME", home);
    set("XDG_CONFIG_HOME", xdgVariables ? std::optional(root_ / "config") : std::nullopt);
    set("XDG_CACHE_HOME", xdgVariables ? std::optional(root_ / "cache") : std::nullopt);
    set("XDG_DATA_HOME", xdgVariables ? std::optional(root_ / "data") : std::nullopt);
    config = xdgVariables ? root_ / "config" : home / ".config";
    cache = xdgVariables ? root_ / "cache" : home / ".cache";
    data = xdgVariables ? root_ / "data" : home / ".local" / "share";
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;
  ~TemporaryHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The folder that holds the home and the base folders.
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path config, cache, data;

 private:
  void set(const std::string& name, std::optional<std::filesystem::path> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace trelk::testing
