/*
 * Finds the user's base folders from environment variables first and the home folder second,
 * accepting absolute paths only.
 */
#include "foundation/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace trelk::foundation {
namespace {

namespace fs = std::filesystem;

// An empty value fails the slash test just as a relative one does, so both lead to the default
// under the home.
std::optional<fs::path> baseFolder(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  if (auto home = homeFolder()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with a null `found` means the account has no entry. The strings of the entry lie
  // in `buffer`, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> configHome() { return baseFolder("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cacheHome() { return baseFolder("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> dataHome() { return baseFolder("XDG_DATA_HOME", fs::path(".local") / "share"); }

}  // namespace trelk::foundation
