// Where the application and the tunnel helper stand once installed, and whether they are there:
// what activation needs to tell "install the helper" from "start or allow it" from "install the
// application first".
#ifndef TRELK_SYSEXT_INSTALLATION_H
#define TRELK_SYSEXT_INSTALLATION_H

#include <filesystem>
#include <vector>

#include "sysext/helper_backend.h"
#include "vpn/helper_client.h"

namespace trelk::sysext {

struct Installation {
  std::filesystem::path prefix;                    // the application's own install prefix
  std::vector<std::filesystem::path> helperUnits;  // where the helper's service unit may be
  std::filesystem::path helperSocket;              // present while the helper runs
};

// This build's prefix, the unit in systemd's system folders, the helper's default socket.
Installation systemInstallation();

// The helper's unit file is on the system, or its socket is there (left over, or not answering).
bool helperInstalled(const Installation& installation);

// `executable` lies inside `prefix` once both are resolved: links followed, ".." removed, and
// compared whole component by component, so /usr/localx is not inside /usr/local.
bool liesInside(const std::filesystem::path& executable, const std::filesystem::path& prefix);

// The running program (/proc/self/exe) lies inside the installation's prefix.
bool runsFromInstalledLocation(const Installation& installation);

// Activation against the helper on this system.
HelperSystemExtensionBackend::Environment helperEnvironment(vpn::HelperConnection::Options connection,
                                                            Installation installation);

}  // namespace trelk::sysext

#endif
