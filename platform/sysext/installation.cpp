/*
 * Checks the file system for the helper's unit or socket and for the place of the running program,
 * and packs both checks into the environment that activation asks. They look anew at each call, so
 * the answers follow what is installed or removed meanwhile. A path that can't be examined counts
 * as absent or outside.
 */
#include "sysext/installation.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "vpn/helper_protocol.h"

namespace trelk::sysext {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
  std::error_code error;
  // Looks at a link itself and not at its target, so a unit that is a dangling link still counts
  // as present.
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

}  // namespace

Installation systemInstallation() {
  const fs::path unit = "trelk-tunneld.service";
  return {.prefix = TRELK_INSTALL_PREFIX,
          .helperUnits = {"/etc/systemd/system" / unit, "/usr/local/lib/systemd/system" / unit,
                          "/usr/lib/systemd/system" / unit, "/lib/systemd/system" / unit},
          .helperSocket = std::string(vpn::helper::kDefaultSocketPath)};
}

bool helperInstalled(const Installation& installation) {
  return std::ranges::any_of(installation.helperUnits, present) || present(installation.helperSocket);
}

bool liesInside(const fs::path& executable, const fs::path& prefix) {
  std::error_code error;
  const auto file = fs::weakly_canonical(executable, error);
  if (error || file.empty()) return false;
  const auto folder = fs::weakly_canonical(prefix, error);
  if (error || folder.empty()) return false;
  // A trailing separator leaves an empty last component; it names the same folder.
  auto end = folder.end();
  if (end != folder.begin() && std::prev(end)->empty()) --end;
  // With prefix /opt/a and file /opt/a/bin/app, the components "/", "opt" and "a" match up to
  // `end`, so the file is inside. The last condition keeps the prefix from lying inside itself.
  return std::mismatch(folder.begin(), end, file.begin(), file.end()).first == end && file != folder;
}

bool runsFromInstalledLocation(const Installation& installation) {
  std::error_code error;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  return !error && liesInside(executable, installation.prefix);
}

HelperSystemExtensionBackend::Environment helperEnvironment(vpn::HelperConnection::Options connection,
                                                            Installation installation) {
  // Each function keeps its own copy of the installation, because both are called after this one
  // has returned. The retry interval keeps its default.
  return {.connection = std::move(connection),
          .helperInstalled = [installation] { return helperInstalled(installation); },
          .runsFromInstalledLocation = [installation] { return runsFromInstalledLocation(installation); }};
}

}  // namespace trelk::sysext
