/*
 * Keeps settings in one JSON file per domain name under the user's configuration folder. The
 * getters open and parse the file afresh on each call and give none when the file is missing or
 * damaged, so there is no cached copy to go stale. Setters and key removal all go through change,
 * which reads the whole domain, edits one entry and replaces the file in one step. The state
 * shared within the process is the locked set of retired files, which change consults before it
 * writes.
 */
#include "defaults/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/user_folders.h"

namespace trelk::defaults {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view fileSuffix = ".json";

// Each value is stored as an object with one key naming its type, so that text never reads as data.
constexpr const char* dataKind = "data";
constexpr const char* booleanKind = "boolean";
constexpr const char* textKind = "text";

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes form a 24-bit chunk that is read out as four 6-bit digits, with missing bytes
// counted as zero. The single byte "M" (0x4D) gives the chunk 0x4D0000, then the digits 19 and 16,
// and so "TQ==".
std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      chunk = (chunk << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // n bytes fill n + 1 digits; the remaining places are padding.
      out.push_back(j <= n ? base64Alphabet[(chunk >> (18 - 6 * j)) & 0x3F] : '=');
    }
  }
  return out;
}

// Gives none for a length that is not a multiple of four and for characters outside the alphabet,
// including white space and line breaks. Empty text decodes to empty bytes, which differs from
// none.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t chunk = 0;
    std::size_t padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t digit = 0;
      // Padding counts only in the last two places of the last group. Elsewhere "=" fails the
      // alphabet lookup, and a digit after padding, as in "TQ=A", is refused below.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else {
        if (padding > 0) return std::nullopt;
        const auto at = base64Alphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        digit = static_cast<std::uint32_t>(at);
      }
      chunk = (chunk << 6) | digit;
    }
    // Each padding character takes away one byte: "TQ==" has two, so only 0x4D0000 >> 16 = 0x4D is
    // written.
    for (std::size_t j = 0; j < 3 - padding; ++j)
      out.push_back(static_cast<char>((chunk >> (16 - 8 * j)) & 0xFF));
  }
  return out;
}

std::string systemError(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Creates the folder and the missing folders above it, each for the owner alone.
std::expected<void, DefaultsError> makeFolder(const fs::path& folder) {
  fs::path partial;
  // For an absolute path the first part is the root. Folders that exist answer EEXIST and keep
  // their mode; only new ones get 0700.
  for (const auto& part : folder) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          DefaultsError{systemError("could not create the settings folder", partial, errno)});
    }
  }
  return {};
}

// Missing and failed are kept apart because change may start a new domain in the first case but
// must stop in the second.
enum class FileState { read, missing, failed };

struct FileRead {
  FileState state;
  std::string content;
  int error = 0;
};

FileRead readFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? FileState::missing : FileState::failed, {}, errno};
  std::string content;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      close(fd);
      return {FileState::failed, {}, error};
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return {FileState::read, std::move(content)};
}

// The domain's values; a file that is not a JSON object reads as no values.
Json parseDomain(const std::string& content) {
  Json parsed = Json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// For getters, which have no error to report: missing, unreadable and malformed files all look
// like an empty domain. A writer must use readFile instead, or it could replace a file it failed
// to read.
Json readDomain(const fs::path& path) {
  const FileRead file = readFile(path);
  if (file.state != FileState::read) return Json::object();
  return parseDomain(file.content);
}

// A write may take only part of the bytes, so the rest is offered again. A result of zero counts
// as failure, since retrying it could loop forever.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary file in the same folder, flushed, then renamed over the old file: a reader sees the old
// content or the new, never a part, and a crash leaves one of the two.
std::expected<void, DefaultsError> replaceFile(const fs::path& path, std::string_view content) {
  const fs::path folder = path.parent_path();
  if (auto made = makeFolder(folder); !made) return made;
  // The domain "app" gives the template ".app.json.XXXXXX". mkostemp writes the chosen name back
  // into this string, which unlink and rename then use.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return std::unexpected(DefaultsError{systemError("could not create a file in", folder, errno)});
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool written = writeAll(fd, content) && fsync(fd) == 0;
  const int writeError = errno;
  // close comes first in the condition so that the descriptor is released even when writing
  // failed.
  if (close(fd) != 0 || !written) {
    unlink(temporary.c_str());
    return std::unexpected(DefaultsError{systemError("could not write the settings file", path, writeError)});
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    unlink(temporary.c_str());
    return std::unexpected(
        DefaultsError{systemError("could not replace the settings file", path, renameError)});
  }
  // The rename itself reaches the disk only with the folder.
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, because the new content already stands under its final name.
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return {};
}

// None without a home folder: a domain is never looked for relative to the working folder.
std::optional<fs::path> domainFile(std::string_view name) {
  const auto folder = settingsFolder();
  if (!folder) return std::nullopt;
  // The suffix is added as text: replacing an extension would turn "net.example.app" into
  // "net.example.json".
  return *folder / (std::string(name) + std::string(fileSuffix));
}

// The files of retired domains. Each UserDefaults names its file afresh, so the file is the key.
struct Retired {
  std::mutex lock;
  std::set<fs::path> files;
};

Retired& retired() {
  static Retired instance;
  return instance;
}

bool isRetired(const fs::path& file) {
  Retired& r = retired();
  const std::scoped_lock held(r.lock);
  return r.files.contains(file);
}

std::unexpected<DefaultsError> noHomeFolder() {
  return std::unexpected(DefaultsError{std::string(foundation::kNoHomeFolder)});
}

std::unexpected<DefaultsError> notPlainName() {
  return std::unexpected(
      DefaultsError{"a settings domain must have a plain name (not empty, no \"/\", no \"..\", no NUL)"});
}

// The result points into domain, so the caller must keep that object alive while using it. An
// entry must have exactly one key, and it must be the kind asked for: {"text": "a"} read as data
// gives null.
const Json* entry(const Json& domain, std::string_view key, const char* kind) {
  const auto it = domain.find(key);
  if (it == domain.end() || !it->is_object() || it->size() != 1) return nullptr;
  const auto value = it->find(kind);
  return value == it->end() ? nullptr : &*value;
}

}  // namespace

// Must hold before a name reaches domainFile, which joins it to the folder unchecked. A slash
// could lead out of the folder, and a NUL would cut the path short in system calls. The ".." test
// covers any position, so "a..b" is refused too.
bool isPlainName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> settingsFolder() {
  if (auto config = foundation::configHome()) return *config / foundation::kAppFolderName;
  return std::nullopt;
}

std::expected<void, DefaultsError> removePersistentDomain(std::string_view name) {
  if (!isPlainName(name)) return notPlainName();
  const auto file = domainFile(name);
  if (!file) return noHomeFolder();
  const fs::path& path = *file;
  // A file that is already absent counts as removed, so the call can be repeated.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(DefaultsError{systemError("could not remove the settings file", path, errno)});
  }
  return {};
}

std::expected<void, DefaultsError> retirePersistentDomain(std::string_view name) {
  if (!isPlainName(name)) return notPlainName();
  const auto file = domainFile(name);
  if (!file) return noHomeFolder();
  {
    // Recorded before the file is removed, so that a change begun afterwards is refused and cannot
    // create it again. The mark stays for the life of the process, even if the removal fails. The
    // block ends the lock before the file is touched.
    Retired& r = retired();
    const std::scoped_lock held(r.lock);
    r.files.insert(*file);
  }
  return removePersistentDomain(name);
}

std::expected<UserDefaults, DefaultsError> UserDefaults::suite(std::string_view name) {
  if (!isPlainName(name)) return notPlainName();
  return UserDefaults(std::string(name));
}

// The identifier is itself the domain name, so an empty one is an error, not a nameless domain.
std::expected<UserDefaults, DefaultsError> UserDefaults::standard(std::string_view bundleIdentifier) {
  return suite(bundleIdentifier);
}

// Without a home folder this is the empty path, which cannot be opened, so the getters give none.
fs::path UserDefaults::file() const { return domainFile(name_).value_or(fs::path()); }

std::optional<std::string> UserDefaults::data(std::string_view key) const {
  const Json domain = readDomain(file());
  const Json* value = entry(domain, key, dataKind);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // Stored text that does not decode also reads as none.
  return base64Decode(value->get_ref<const std::string&>());
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  const Json domain = readDomain(file());
  const Json* value = entry(domain, key, booleanKind);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> UserDefaults::text(std::string_view key) const {
  const Json domain = readDomain(file());
  const Json* value = entry(domain, key, textKind);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<void, DefaultsError> UserDefaults::setData(std::string_view key, std::string_view bytes) {
  // nlohmann reads a pair that starts with a string as an object member, so the byte "M" is stored
  // as {"data": "TQ=="}.
  return change(key, Json{{dataKind, base64Encode(bytes)}});
}

std::expected<void, DefaultsError> UserDefaults::setBoolean(std::string_view key, bool value) {
  return change(key, Json{{booleanKind, value}});
}

std::expected<void, DefaultsError> UserDefaults::setText(std::string_view key, std::string_view value) {
  return change(key, Json{{textKind, std::string(value)}});
}

std::expected<void, DefaultsError> UserDefaults::removeValue(std::string_view key) {
  return change(key, std::nullopt);
}

// Other entries are carried over unchanged, whatever their kind. A value replaces the whole entry
// under its key, so setting a text over a boolean leaves only the text; no value erases the key.
std::expected<void, DefaultsError> UserDefaults::change(std::string_view key,
                                                        const std::optional<Json>& value) {
  const auto file = domainFile(name_);
  if (!file) return noHomeFolder();
  const fs::path& path = *file;
  if (isRetired(path)) {
    return std::unexpected(DefaultsError{"the settings of " + name_ + " were removed for good"});
  }
  const FileRead current = readFile(path);
  // A file that exists but cannot be read is left alone rather than replaced by a domain without it.
  if (current.state == FileState::failed) {
    return std::unexpected(
        DefaultsError{systemError("could not read the settings file", path, current.error)});
  }
  Json domain = current.state == FileState::read ? parseDomain(current.content) : Json::object();
  if (value) {
    domain[std::string(key)] = *value;
  } else {
    // Erasing an absent key changes nothing in the domain, but the file is still written.
    domain.erase(std::string(key));
  }
  std::string content;
  try {
    // dump throws on invalid UTF-8. This happens before replaceFile, so the old file stays as it
    // was. Data cannot cause it through its bytes, since base64 is plain ASCII.
    content = domain.dump(2);
  } catch (const Json::type_error&) {
    return std::unexpected(DefaultsError{"a settings key or text is not valid UTF-8"});
  }
  content.push_back('\n');
  return replaceFile(path, content);
}

}  // namespace trelk::defaults
