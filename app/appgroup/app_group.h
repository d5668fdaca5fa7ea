// The application group: its identifier from the information property list and the settings suite
// of that name, which the application shares with its tunnel. Both are made once, on first use, and
// kept for the life of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bundle/info_plist.h"
#include "defaults/defaults.h"

namespace trelk::appgroup {

// "AppGroupID" of the application's information property list when it is a text that is not empty;
// none otherwise. Never fails: its users decide what absence means.
const std::optional<std::string>& appGroupID();

// The settings suite named appGroupID. Nothing of the application works without it, so where there
// is no identifier, or it names no suite, the process stops at this first use with one line on
// standard error that names the key and the file.
defaults::UserDefaults& appGroupDefaults();

// The suite of `info`, read from `file`, or the line to stop with.
std::expected<defaults::UserDefaults, std::string> openAppGroupSuite(const bundle::InfoPlist& info,
                                                                     const std::filesystem::path& file);

}  // namespace trelk::appgroup
