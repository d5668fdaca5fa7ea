#include "trelk-tunneld/configuration_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "values/json_read.h"

namespace trelk::tunneld {

namespace {

namespace fs = std::filesystem;

std::string Failure(const std::string& what, const fs::path& path, int error) {
  return "could not " + what + " " + path.string() + ": " + std::strerror(error);
}

// Writes all of `text` or gives the errno.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

void Wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

bool IsApplicationName(std::string_view application) {
  if (application.empty() || application.size() > 255 || application.front() == '.') return false;
  for (const char c : application) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!fits) return false;
  }
  return true;
}

fs::path ConfigurationStore::FileOf(uid_t user, std::string_view application) const {
  return root_ / std::to_string(user) / (std::string(application) + ".json");
}

std::expected<void, std::string> ConfigurationStore::MakeFolder(const fs::path& folder) const {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Failure("make", folder, errno));
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(Failure("look at", folder, errno));
  // Never follow a link someone put in place of the folder.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(Failure("make owner-only", folder, errno));
  return {};
}

std::expected<std::vector<ConfigurationRecord>, std::string> ConfigurationStore::Load(
    uid_t user, std::string_view application) const {
  const fs::path path = FileOf(user, application);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<ConfigurationRecord>{};
    return std::unexpected(Failure("open", path, errno));
  }
  std::string text;
  char buffer[8192];
  int error = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  explicit_bzero(buffer, sizeof buffer);
  close(fd);
  if (error != 0) {
    Wipe(text);
    return std::unexpected(Failure("read", path, error));
  }
  auto parsed = values::json::parse(text);
  Wipe(text);
  // The reason never quotes the file: it holds passwords.
  if (!parsed || !parsed->is_array())
    return std::unexpected(path.string() + " is not a list of configurations");
  std::vector<ConfigurationRecord> records;
  for (const auto& item : *parsed) {
    auto record = ConfigurationRecord::fromJson(item);
    if (!record || !record->identifier)
      return std::unexpected(path.string() + " holds an unreadable configuration");
    records.push_back(*std::move(record));
  }
  return records;
}

std::expected<void, std::string> ConfigurationStore::Store(
    uid_t user, std::string_view application, const std::vector<ConfigurationRecord>& records) const {
  const fs::path path = FileOf(user, application);
  if (auto made = MakeFolder(root_); !made) return made;
  if (auto made = MakeFolder(path.parent_path()); !made) return made;

  vpn::helper::Json list = vpn::helper::Json::array();
  for (ConfigurationRecord record : records) {
    record.status.reset();
    list.push_back(record.toJson());
  }
  std::string text = list.dump(-1, ' ', false, vpn::helper::Json::error_handler_t::replace);

  fs::path temporary = path;
  temporary += ".new";
  unlink(temporary.c_str());  // one a crash left
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Wipe(text);
    return std::unexpected(Failure("create", temporary, errno));
  }
  int error = WriteAll(fd, text);
  Wipe(text);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return std::unexpected(Failure("write", path, error));
  }
  // The rename itself is made durable by syncing the folder.
  if (const int folder = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return {};
}

std::expected<void, std::string> ConfigurationStore::Forget(uid_t user, std::string_view application) const {
  const fs::path path = FileOf(user, application);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Failure("remove", path, errno));
  return {};
}

}  // namespace trelk::tunneld
