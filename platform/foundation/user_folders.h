// The user's home and the XDG base folders, and the application's own folder name within them.
#ifndef TRELK_FOUNDATION_USER_FOLDERS_H
#define TRELK_FOUNDATION_USER_FOLDERS_H

#include <filesystem>
#include <optional>
#include <string_view>

namespace trelk::foundation {

// What the application names its folders in the base folders: its settings, caches and data.
inline constexpr std::string_view kAppFolderName = "trelk-proxy";

// $HOME when it is an absolute path, else the account's home when that is one; none otherwise, so
// that no folder of the user's ever resolves against the working folder.
std::optional<std::filesystem::path> homeFolder();

// Each base folder is its variable when that holds an absolute path, else its default in the home
// folder, as the XDG base directory rules say; none without either.
std::optional<std::filesystem::path> configHome();  // $XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> cacheHome();   // $XDG_CACHE_HOME, ~/.cache
std::optional<std::filesystem::path> dataHome();    // $XDG_DATA_HOME, ~/.local/share

// What the user is told where a folder is needed and none of the above is found.
inline constexpr std::string_view kNoHomeFolder =
    "there is no home folder: neither $HOME nor the account's entry names an absolute path";

}  // namespace trelk::foundation

#endif
