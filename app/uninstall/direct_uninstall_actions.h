// The uninstall sequence's actions on the application's own services: the model's tunnel and
// profiles, the helper's activation, and the application's settings, caches and data. It keeps no
// state of its own. Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "model/trelk_model.h"
#include "tunnel/system_extension_activation.h"
#include "uninstall/uninstall_actions.h"

namespace trelk::uninstall {

class DirectUninstallActions final : public UninstallActions {
 public:
  // The names of the application's two settings domains.
  struct Domains {
    std::optional<std::string> appGroupID;
    std::string bundleIdentifier;  // empty when the bundle has none
  };
  // The running application's: its group and its bundle identifier.
  static Domains applicationDomains();

  DirectUninstallActions(std::shared_ptr<model::TrelkModel> model,
                         std::shared_ptr<tunnel::SystemExtensionActivation> activation,
                         logging::TrelkLogger log = logging::TrelkLogger(logging::kUninstallCategory),
                         Domains domains = applicationDomains());

  // The objects the actions work on: the application's own, the same the screens get.
  const std::shared_ptr<model::TrelkModel>& model() const { return model_; }
  const std::shared_ptr<tunnel::SystemExtensionActivation>& activation() const { return activation_; }

  // What the tunnel button would do to stop the tunnel, where it would.
  void stopTunnel() override;
  // The VPN configurations through the model's tunnel service.
  runtime::Task<std::expected<void, foundation::NSError>> removeConfiguration() override;
  // The helper's deactivation, through the activation.
  runtime::Task<tunnel::ExtensionRemoval> removeExtension(std::function<void()> onApprovalNeeded) override;
  // Every profile record in the keyring.
  std::expected<void, profiles::KeychainError> deleteAllProfiles() override;
  // The settings files of both domains (their folder too once nothing else is left in it), then
  // the application's own folders in the shared cache and data folders, and nothing else: those
  // hold every other program's data too. The first item that cannot be removed ends it with its
  // error, leaving the rest.
  std::expected<void, AppDataError> clearAppData() override;

  // The application's own folders among the user's caches and data: trelk-proxy in each; none
  // without a home folder.
  static std::optional<std::filesystem::path> cacheFolder();
  static std::optional<std::filesystem::path> dataFolder();

 private:
  std::shared_ptr<model::TrelkModel> model_;
  std::shared_ptr<tunnel::SystemExtensionActivation> activation_;
  logging::TrelkLogger log_;
  Domains domains_;
};

}  // namespace trelk::uninstall
