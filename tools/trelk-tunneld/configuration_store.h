// The saved VPN configurations, one file per user and application, and beside them the number of
// the newest tunnel-log record given out for that application. The configurations hold the proxy
// password, so every folder is owner-only (0700), every file 0600, and a file is only ever replaced
// whole (written beside, synced, renamed over), so a crash leaves the old or the new one, never half.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/helper_protocol.h"

namespace trelk::tunneld {

using vpn::helper::ConfigurationRecord;

// An application name usable as a file name: letters, digits, ".", "-" and "_", at most 255,
// not starting with "." (so never "." or "..").
bool IsApplicationName(std::string_view application);

// The bytes a record takes in its file: its JSON without "status".
std::size_t StoredBytes(ConfigurationRecord record);

class ConfigurationStore {
 public:
  // `root` is made owner-only if missing; an existing one is made owner-only too.
  explicit ConfigurationStore(std::filesystem::path root) : root_(std::move(root)) {}

  // Saved order; no file yet means none. Records are kept without "status".
  std::expected<std::vector<ConfigurationRecord>, std::string> Load(uid_t user,
                                                                    std::string_view application) const;
  std::expected<void, std::string> Store(uid_t user, std::string_view application,
                                         const std::vector<ConfigurationRecord>& records) const;
  // The number of the newest tunnel-log record given out for the application; 0 when none was.
  std::expected<std::uint64_t, std::string> LoadLogMark(uid_t user, std::string_view application) const;
  std::expected<void, std::string> StoreLogMark(uid_t user, std::string_view application,
                                                std::uint64_t last) const;
  // Forgets the application's configurations and log mark of this user; none saved is no error.
  std::expected<void, std::string> Forget(uid_t user, std::string_view application) const;

  std::filesystem::path FileOf(uid_t user, std::string_view application) const;
  // The applications of this user that have a file, an empty list included.
  std::expected<std::vector<std::string>, std::string> Applications(uid_t user) const;

 private:
  std::expected<void, std::string> MakeFolder(const std::filesystem::path& folder) const;
  std::filesystem::path MarkOf(uid_t user, std::string_view application) const;
  // The whole file, or none when there is none.
  std::expected<std::optional<std::string>, std::string> Read(const std::filesystem::path& path) const;
  // Replaces the file with `text`, wiping the copy it takes.
  std::expected<void, std::string> Replace(const std::filesystem::path& path, std::string text) const;

  std::filesystem::path root_;
};

}  // namespace trelk::tunneld
