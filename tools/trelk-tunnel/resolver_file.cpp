/*
 * Replaces a resolver file with one naming the given servers and undoes that later. The new text
 * is written in full to a side file and renamed into place, so no reader finds it half written.
 * What must be undone is recorded in the object as Replace goes along, and the destructor calls
 * Restore, so an early error return also removes the folders made up to then.
 */
#include "trelk-tunnel/resolver_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace trelk::tunsetup {

namespace {

// lstat looks at the link itself, so a symbolic link whose target is gone still counts as existing
// and gets saved.
bool Exists(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string Failure(const std::string& what, const std::filesystem::path& path, int error) {
  return "could not " + what + " " + path.string() + ": " + std::strerror(error);
}

// O_EXCL makes this fail when the name is taken, so a leftover must be unlinked beforehand. On a
// later failure the partial file is removed.
std::expected<void, std::string> WriteNew(const std::filesystem::path& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Failure("write", path, errno));
  std::size_t done = 0;
  // Every program of every user reads it, whatever umask the process runs under (a service's
  // 0077 would leave it to root, and the others' lookups would fall back to a local resolver).
  int error = fchmod(fd, 0644) == 0 ? 0 : errno;
  // write may take only part of the text: if 60 of 100 bytes go out, the next round starts at
  // offset 60 with 40 left.
  while (error == 0 && done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Flushed before any rename, so a disk error shows up while the previous file is still in place.
  if (error == 0 && fsync(fd) != 0) error = errno;
  close(fd);
  if (error != 0) {
    unlink(path.c_str());
    return std::unexpected(Failure("write", path, error));
  }
  return {};
}

}  // namespace

std::filesystem::path ResolverFile::SavedPath(const std::filesystem::path& path) {
  return path.string() + ".trelk-saved";
}

std::expected<ResolverFile, std::string> ResolverFile::Replace(const std::filesystem::path& path,
                                                               const std::vector<IpAddress>& servers) {
  ResolverFile file(path);
  const auto saved = SavedPath(path);
  // The rename overwrites what the interrupted run left at the path, so that text is not taken for
  // the previous file below.
  if (Exists(saved) && rename(saved.c_str(), path.c_str()) != 0)
    return std::unexpected(Failure("put back", saved, errno));

  // Collected from the deepest folder upwards and made in reverse: with only /etc present,
  // /etc/netns/ns1 gives ns1, then netns, and netns is made first.
  std::vector<std::filesystem::path> missing;
  for (auto folder = path.parent_path(); !folder.empty() && !Exists(folder); folder = folder.parent_path())
    missing.push_back(folder);
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (mkdir(folder->c_str(), 0755) != 0) return std::unexpected(Failure("make the folder", *folder, errno));
    file.made_folders_.push_back(*folder);
    // Searchable by all for the same reason as the file.
    if (chmod(folder->c_str(), 0755) != 0)
      return std::unexpected(Failure("open up the folder", *folder, errno));
  }

  std::string text =
      "# Written by trelk-tunnel while its tunnel runs; the previous file returns when it stops.\n";
  for (const IpAddress& server : servers) text += "nameserver " + server.ToString() + "\n";
  const auto fresh = std::filesystem::path(path.string() + ".trelk-new");
  unlink(fresh.c_str());  // left by an interrupted run
  if (auto written = WriteNew(fresh, text); !written) return std::unexpected(written.error());

  if (Exists(path)) {
    if (rename(path.c_str(), saved.c_str()) != 0) {
      const int error = errno;
      unlink(fresh.c_str());
      return std::unexpected(Failure("move aside", path, error));
    }
    file.had_previous_ = true;
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(fresh.c_str());
    if (file.had_previous_) rename(saved.c_str(), path.c_str());
    return std::unexpected(Failure("replace", path, error));
  }
  // Until this is set, Restore leaves the file alone and only removes folders.
  file.active_ = true;
  return file;
}

// The source ends up inactive and with no folders, so its destructor undoes nothing.
ResolverFile::ResolverFile(ResolverFile&& other) noexcept
    : path_(std::move(other.path_)),
      active_(std::exchange(other.active_, false)),
      had_previous_(other.had_previous_),
      made_folders_(std::move(other.made_folders_)) {}

ResolverFile::~ResolverFile() { (void)Restore(); }

std::expected<void, std::string> ResolverFile::Restore() {
  std::expected<void, std::string> result;
  // Cleared before the attempt, so a failed restore is reported once and not tried again.
  if (std::exchange(active_, false)) {
    const auto saved = SavedPath(path_);
    if (had_previous_ && rename(saved.c_str(), path_.c_str()) != 0)
      result = std::unexpected(Failure("put back", saved, errno));
    if (!had_previous_ && unlink(path_.c_str()) != 0 && errno != ENOENT)
      result = std::unexpected(Failure("remove", path_, errno));
  }
  // Deepest first, because rmdir removes only empty folders; one that has gained other content
  // stays.
  for (auto folder = made_folders_.rbegin(); folder != made_folders_.rend(); ++folder) rmdir(folder->c_str());
  made_folders_.clear();
  return result;
}

}  // namespace trelk::tunsetup
