// What the uninstall sequence does to the system, one operation per step. The uninstaller knows
// only this interface; DirectUninstallActions is the application's, tests record the calls.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "foundation/error.h"
#include "profiles/profile_records.h"
#include "runtime/task.h"
#include "tunnel/extension_removal.h"

namespace trelk::uninstall {

// Why the application's data could not be cleared: the file system's error with the path.
struct AppDataError {
  std::string description;
  friend bool operator==(const AppDataError&, const AppDataError&) = default;
};

// Main thread only.
class UninstallActions {
 public:
  virtual ~UninstallActions() = default;

  // Takes a running tunnel down without waiting for it to stop; does nothing when it is not up.
  virtual void stopTunnel() = 0;
  // Removes every VPN configuration of the application.
  virtual runtime::Task<std::expected<void, foundation::NSError>> removeConfiguration() = 0;
  // Removes the tunnel helper's access; `onApprovalNeeded` runs on the main thread when the system
  // waits for the user to approve that.
  virtual runtime::Task<tunnel::ExtensionRemoval> removeExtension(std::function<void()> onApprovalNeeded) = 0;
  virtual std::expected<void, profiles::KeychainError> deleteAllProfiles() = 0;
  virtual std::expected<void, AppDataError> clearAppData() = 0;
};

}  // namespace trelk::uninstall
