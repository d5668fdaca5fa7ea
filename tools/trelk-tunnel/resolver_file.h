// Points a resolver file (resolv.conf) at the tunnel's DNS addresses while the tunnel runs and
// brings the previous file back afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "trelk-tunnel/netlink.h"

namespace trelk::tunsetup {

class ResolverFile {
 public:
  // The previous file (a symbolic link stays a link) is moved aside to `path` + ".trelk-saved"
  // and a new one naming `servers` takes its place; missing parent folders are made. A saved
  // file found at the start was left by a run that could not clean up: it is put back first.
  static std::expected<ResolverFile, std::string> Replace(const std::filesystem::path& path,
                                                          const std::vector<IpAddress>& servers);

  ResolverFile(ResolverFile&& other) noexcept;
  ResolverFile& operator=(ResolverFile&&) = delete;
  ResolverFile(const ResolverFile&) = delete;
  ResolverFile& operator=(const ResolverFile&) = delete;
  ~ResolverFile();

  // Puts the previous file back, or removes ours and the folders made for it. Idempotent.
  std::expected<void, std::string> Restore();

  static std::filesystem::path SavedPath(const std::filesystem::path& path);

 private:
  explicit ResolverFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  bool active_ = false;
  bool had_previous_ = false;
  std::vector<std::filesystem::path> made_folders_;
};

}  // namespace trelk::tunsetup
