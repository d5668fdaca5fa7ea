/*
 * Keeps two files for each user and application below root_: the configurations as a JSON list in
 * "<uid>/<application>.json", and a log record number in "<uid>/<application>.tunnel-log". Loading
 * goes through Read, which tells a missing file from a failed read, and storing goes through
 * Replace, which swaps in a complete new file. The path methods insert the application name
 * unchanged, so callers must have checked it with IsApplicationName. Texts may hold passwords and
 * are wiped after use, and errors name the path, not the content.
 */
#include "trelk-tunneld/configuration_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "values/json_read.h"

namespace trelk::tunneld {

namespace {

namespace fs = std::filesystem;

// The error number is passed in, because building the text could change errno.
std::string Failure(const std::string& what, const fs::path& path, int error) {
  return "could not " + what + " " + path.string() + ": " + std::strerror(error);
}

// Writes all of `text` or gives the errno.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part: of 10000 bytes it might accept 4096, and the next round offers the
    // remaining 5904. An interrupted call wrote nothing and is repeated.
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

constexpr std::string_view kExtension = ".json";

std::string Text(const vpn::helper::Json& json) {
  // Compact output. Bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw on them.
  return json.dump(-1, ' ', false, vpn::helper::Json::error_handler_t::replace);
}

}  // namespace

bool IsApplicationName(std::string_view application) {
  // Refusing a leading dot rules out "." and "..", and the characters allowed below leave out "/",
  // so a name stays one path component: "org.example.App-1" passes, "../x" and "a/b" do not.
  if (application.empty() || application.size() > 255 || application.front() == '.') return false;
  for (const char c : application) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!fits) return false;
  }
  return true;
}

// Works on a copy without the status, as Store does, so the size matches what Store writes for
// this record. The list adds its brackets and commas: two records of a and b bytes make a file of
// a + b + 3.
std::size_t StoredBytes(ConfigurationRecord record) {
  record.status.reset();
  std::string text = Text(record.toJson());
  const std::size_t bytes = text.size();
  Wipe(text);
  return bytes;
}

fs::path ConfigurationStore::FileOf(uid_t user, std::string_view application) const {
  return root_ / std::to_string(user) / (std::string(application) + std::string(kExtension));
}

std::expected<std::vector<std::string>, std::string> ConfigurationStore::Applications(uid_t user) const {
  const fs::path folder = root_ / std::to_string(user);
  std::vector<std::string> applications;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A user who has stored nothing has no folder, which means an empty list and not a failure.
  if (error == std::errc::no_such_file_or_directory) return applications;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    // Takes "mail.json" as "mail" and passes over "mail.json.new" and "mail.tunnel-log". A file
    // named just ".json" has no application name and is skipped.
    if (name.size() > kExtension.size() && name.ends_with(kExtension))
      applications.push_back(name.substr(0, name.size() - kExtension.size()));
  }
  if (error) return std::unexpected("could not list " + folder.string() + ": " + error.message());
  return applications;
}

std::expected<void, std::string> ConfigurationStore::MakeFolder(const fs::path& folder) const {
  // Creating first and accepting EEXIST leaves no gap between a check and the creation. mkdir
  // makes one level only, so a parent must be made before its child.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Failure("make", folder, errno));
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(Failure("look at", folder, errno));
  // Never follow a link someone put in place of the folder.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  // Any bit for group or others counts: 0755 & 077 is 055, so such a folder is set to 0700.
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(Failure("make owner-only", folder, errno));
  return {};
}

fs::path ConfigurationStore::MarkOf(uid_t user, std::string_view application) const {
  return root_ / std::to_string(user) / (std::string(application) + ".tunnel-log");
}

std::expected<std::optional<std::string>, std::string> ConfigurationStore::Read(const fs::path& path) const {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Nothing stored is a normal answer; an existing empty file gives an empty string instead.
    if (errno == ENOENT) return std::nullopt;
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
  // The last block read is still on the stack and may hold part of a password.
  explicit_bzero(buffer, sizeof buffer);
  close(fd);
  if (error != 0) {
    Wipe(text);
    return std::unexpected(Failure("read", path, error));
  }
  return text;
}

// Owns its copy of the text and wipes it on every way out. The new content is written and synced
// under another name and then renamed over the old file, so a reader finds either the old content
// or the new, never a part.
std::expected<void, std::string> ConfigurationStore::Replace(const fs::path& path, std::string text) const {
  if (auto made = MakeFolder(root_); !made) {
    Wipe(text);
    return made;
  }
  if (auto made = MakeFolder(path.parent_path()); !made) {
    Wipe(text);
    return made;
  }
  fs::path temporary = path;
  // The name is fixed for each path, so two writers of the same path must not overlap. It lies in
  // the same folder because rename cannot cross file systems.
  temporary += ".new";
  unlink(temporary.c_str());  // one a crash left
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Wiping makes no system call, so errno below still comes from open.
    Wipe(text);
    return std::unexpected(Failure("create", temporary, errno));
  }
  int error = WriteAll(fd, text);
  Wipe(text);
  // Synced before the rename; otherwise a crash could leave the final name on content that never
  // reached the disk.
  if (error == 0 && fsync(fd) != 0) error = errno;
  // close stands first in the condition so that it runs even after an earlier error, whose number
  // is kept.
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

std::expected<std::vector<ConfigurationRecord>, std::string> ConfigurationStore::Load(
    uid_t user, std::string_view application) const {
  const fs::path path = FileOf(user, application);
  auto text = Read(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<ConfigurationRecord>{};
  auto parsed = values::json::parse(**text);
  // Wiped before the result is looked at, so a file that fails to parse is covered too.
  Wipe(**text);
  // The reason never quotes the file: it holds passwords.
  if (!parsed || !parsed->is_array())
    return std::unexpected(path.string() + " is not a list of configurations");
  std::vector<ConfigurationRecord> records;
  for (const auto& item : *parsed) {
    auto record = ConfigurationRecord::fromJson(item);
    // One unreadable record fails the whole load. If it were skipped, storing the shortened list
    // again would delete it.
    if (!record || !record->identifier)
      return std::unexpected(path.string() + " holds an unreadable configuration");
    records.push_back(*std::move(record));
  }
  return records;
}

std::expected<void, std::string> ConfigurationStore::Store(
    uid_t user, std::string_view application, const std::vector<ConfigurationRecord>& records) const {
  vpn::helper::Json list = vpn::helper::Json::array();
  // Each record is copied so that its status can be dropped without touching the caller's. An
  // empty list is written as "[]", which loads as no records, just like a missing file.
  for (ConfigurationRecord record : records) {
    record.status.reset();
    list.push_back(record.toJson());
  }
  return Replace(FileOf(user, application), Text(list));
}

std::expected<std::uint64_t, std::string> ConfigurationStore::LoadLogMark(
    uid_t user, std::string_view application) const {
  const fs::path path = MarkOf(user, application);
  auto text = Read(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return 0;
  std::uint64_t last = 0;
  const char* end = (*text)->data() + (*text)->size();
  const auto [stop, error] = std::from_chars((*text)->data(), end, last);
  // The file must be digits and one newline: "42\n" gives 42, while "42", "42x\n", an empty file
  // and a number beyond 64 bits are refused.
  if (error != std::errc() || stop == (*text)->data() || std::string_view(stop, end) != "\n")
    return std::unexpected(path.string() + " holds no record number");
  return last;
}

std::expected<void, std::string> ConfigurationStore::StoreLogMark(uid_t user, std::string_view application,
                                                                  std::uint64_t last) const {
  return Replace(MarkOf(user, application), std::to_string(last) + "\n");
}

std::expected<void, std::string> ConfigurationStore::Forget(uid_t user, std::string_view application) const {
  for (const fs::path& path : {FileOf(user, application), MarkOf(user, application)})
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Failure("remove", path, errno));
  return {};
}

}  // namespace trelk::tunneld
