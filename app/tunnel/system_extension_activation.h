// Installs and removes the tunnel helper through system-extension requests, and keeps the state
// that the application shell shows. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "runtime/executor.h"
#include "runtime/future.h"
#include "runtime/task.h"
#include "sysext/system_extension.h"
#include "tunnel/extension_removal.h"

namespace trelk::tunnel {

class SystemExtensionActivation final : public sysext::OSSystemExtensionRequestDelegate,
                                        public std::enable_shared_from_this<SystemExtensionActivation> {
 public:
  enum class State { activating, needsApproval, needsApplicationsFolder, needsReboot, active, failed };
  using StateObserver = std::function<void(State)>;

  // Requests hold their delegate weakly, so the activation lives in a shared pointer.
  // `extensionIdentifier` is tunnelExtensionIdentifier of the application's bundle identifier.
  static std::shared_ptr<SystemExtensionActivation> make(
      runtime::Executor& main, sysext::OSSystemExtensionManager& manager, std::string extensionIdentifier,
      logging::TrelkLogger log = logging::TrelkLogger(logging::kSystemExtensionCategory));

  SystemExtensionActivation(runtime::Executor& main, sysext::OSSystemExtensionManager& manager,
                            std::string extensionIdentifier, logging::TrelkLogger log);

  State state() const { return state_; }
  // Called with the new state whenever it really changes; gives an id for removeObserver.
  int addObserver(StateObserver observer);
  void removeObserver(int id);

  // Submits an activation request and returns at once.
  void activate();
  // Submits a deactivation request and waits for the system's answer. Never fails: problems come
  // back as ExtensionRemoval::failed. A second call while one waits answers the first with a failure.
  runtime::Task<ExtensionRemoval> deactivate(std::function<void()> onApprovalNeeded);

  sysext::OSSystemExtensionReplacementAction actionForReplacingExtension(
      const sysext::OSSystemExtensionRequest& request, const sysext::OSSystemExtensionProperties& existing,
      const sysext::OSSystemExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const sysext::OSSystemExtensionRequest& request) override;
  void didFinishWithResult(const sysext::OSSystemExtensionRequest& request, std::int64_t result) override;
  void didFailWithError(const sysext::OSSystemExtensionRequest& request,
                        const sysext::NSError& error) override;

 private:
  struct Removal {
    std::shared_ptr<sysext::OSSystemExtensionRequest> request;
    runtime::Promise<ExtensionRemoval> continuation;
    std::function<void()> onApprovalNeeded;
  };

  void setState(State state);
  // Hands `outcome` to the pending deactivation when `request` is its request.
  bool finishRemoval(const sysext::OSSystemExtensionRequest& request, ExtensionRemoval outcome);

  runtime::Executor& main_;
  sysext::OSSystemExtensionManager& manager_;
  std::string extensionIdentifier_;
  State state_ = State::activating;
  logging::TrelkLogger log_;
  std::optional<Removal> removal_;
  std::map<int, StateObserver> observers_;
  int nextObserver_ = 0;
};

std::string_view name(SystemExtensionActivation::State state);

}  // namespace trelk::tunnel
