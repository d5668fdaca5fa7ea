// The user's home and the XDG base folders, and the application's own folder name within them.
#ifndef TRELK_FOUNDATION_USER_FOLDERS_H
#define TRELK_FOUNDATION_USER_FOLDERS_H

#include <filesystem>
#include <string_view>

namespace trelk::foundation {

// What the application names its folders in the base folders: its settings, caches and data.
inline constexpr std::string_view kAppFolderName = "trelk-proxy";

// $HOME when it is an absolute path, else the account's home, else "/".
std::filesystem::path homeFolder();

// Each base folder is its variable when that holds an absolute path, else its default in the home
// folder, as the XDG base directory rules say.
std::filesystem::path configHome();  // $XDG_CONFIG_HOME, ~/.config
std::filesystem::path cacheHome();   // $XDG_CACHE_HOME, ~/.cache
std::filesystem::path dataHome();    // $XDG_DATA_HOME, ~/.local/share

}  // namespace trelk::foundation

#endif
