// The saved VPN configurations, one file per user and application. They hold the proxy password,
// so every folder is owner-only (0700), every file 0600, and a file is only ever replaced whole
// (written beside, synced, renamed over), so a crash leaves the old or the new list, never half.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/helper_protocol.h"

namespace trelk::tunneld {

using vpn::helper::ConfigurationRecord;

// An application name usable as a file name: letters, digits, ".", "-" and "_", at most 255,
// not starting with "." (so never "." or "..").
bool IsApplicationName(std::string_view application);

class ConfigurationStore {
 public:
  // `root` is made owner-only if missing; an existing one is made owner-only too.
  explicit ConfigurationStore(std::filesystem::path root) : root_(std::move(root)) {}

  // Saved order; no file yet means none. Records are kept without "status".
  std::expected<std::vector<ConfigurationRecord>, std::string> Load(uid_t user,
                                                                    std::string_view application) const;
  std::expected<void, std::string> Store(uid_t user, std::string_view application,
                                         const std::vector<ConfigurationRecord>& records) const;
  // Forgets the application's configurations of this user; none saved is no error.
  std::expected<void, std::string> Forget(uid_t user, std::string_view application) const;

  std::filesystem::path FileOf(uid_t user, std::string_view application) const;

 private:
  std::expected<void, std::string> MakeFolder(const std::filesystem::path& folder) const;

  std::filesystem::path root_;
};

}  // namespace trelk::tunneld
