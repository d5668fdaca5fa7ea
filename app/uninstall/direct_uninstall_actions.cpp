/*
 * Carries out the uninstall steps by passing them to the model, its tunnel service and the
 * extension activation, and clears settings, caches and data itself. The two asynchronous steps go
 * through free coroutines that hold their own reference to the service. Clearing runs in a fixed
 * order: settings domains, then the settings folder, then the cache and data folders, and the
 * first error reported ends it.
 */
#include "uninstall/direct_uninstall_actions.h"

#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "appgroup/app_group.h"
#include "bundle/info_plist.h"
#include "defaults/defaults.h"
#include "foundation/user_folders.h"

namespace trelk::uninstall {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppDataError> couldNotRemove(const fs::path& path, const std::error_code& error) {
  return std::unexpected(AppDataError{"could not remove " + path.string() + ": " + error.message()});
}

// Retired, not only removed: nothing that still runs in this process writes it back.
std::expected<void, AppDataError> removeDomain(std::string_view name) {
  if (auto removed = defaults::retirePersistentDomain(name); !removed)
    return std::unexpected(AppDataError{removed.error().message});
  return {};
}

// The folder's items one by one, in the order listed, then the folder. A folder that cannot be
// listed (there is none, most often) is left as it is. Links are removed, never followed: a folder
// that is itself a link (caches moved to another disk) goes as the link, its target untouched.
std::expected<void, AppDataError> removeFolder(const fs::path& folder) {
  std::error_code error;
  // Tested on the link itself, before listing, because a directory iterator would go through the
  // link and the target's items would be removed.
  if (fs::is_symlink(fs::symlink_status(folder, error))) {
    // remove() also returns false, with no error set, when the path is already gone; only a set
    // error counts as failure.
    if (!fs::remove(folder, error) && error) return couldNotRemove(folder, error);
    return {};
  }
  // Listed in full before anything is removed, since it is unspecified whether a directory
  // iterator notices entries deleted while it runs.
  std::vector<fs::path> items;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    items.push_back(it->path());
  if (error) return {};
  for (const fs::path& item : items) {
    fs::remove_all(item, error);
    if (error) return couldNotRemove(item, error);
  }
  if (!fs::remove(folder, error) && error) return couldNotRemove(folder, error);
  return {};
}

// The shared pointer is taken by value so that the coroutine's frame keeps the activation alive
// across the wait, even if the actions object goes first.
runtime::Task<tunnel::ExtensionRemoval> deactivate(
    std::shared_ptr<tunnel::SystemExtensionActivation> activation, std::function<void()> onApprovalNeeded) {
  const auto removal = co_await activation->deactivate(std::move(onApprovalNeeded));
  co_return removal;
}

// Holds the tunnel service by value for the same reason.
runtime::Task<std::expected<void, foundation::NSError>> removeConfigurations(
    std::shared_ptr<tunnel::TunnelService> tunnel) {
  const auto removed = co_await tunnel->removeConfiguration();
  co_return removed;
}

}  // namespace

DirectUninstallActions::Domains DirectUninstallActions::applicationDomains() {
  return Domains{appgroup::appGroupID(), bundle::mainBundle().bundleIdentifier()};
}

DirectUninstallActions::DirectUninstallActions(std::shared_ptr<model::TrelkModel> model,
                                               std::shared_ptr<tunnel::SystemExtensionActivation> activation,
                                               logging::TrelkLogger log, Domains domains)
    : model_(std::move(model)),
      activation_(std::move(activation)),
      log_(std::move(log)),
      domains_(std::move(domains)) {}

void DirectUninstallActions::stopTunnel() { model_->stopOnUserRequest(); }

runtime::Task<std::expected<void, foundation::NSError>> DirectUninstallActions::removeConfiguration() {
  return removeConfigurations(model_->tunnel());
}

runtime::Task<tunnel::ExtensionRemoval> DirectUninstallActions::removeExtension(
    std::function<void()> onApprovalNeeded) {
  return deactivate(activation_, std::move(onApprovalNeeded));
}

std::expected<void, profiles::KeychainError> DirectUninstallActions::deleteAllProfiles() {
  return model_->deleteAllProfiles();
}

std::expected<void, AppDataError> DirectUninstallActions::clearAppData() {
  if (domains_.appGroupID) {
    if (auto removed = removeDomain(*domains_.appGroupID); !removed) return removed;
  }
  // An empty identifier names no domain, so the step is skipped and not treated as an error.
  if (!domains_.bundleIdentifier.empty()) {
    if (auto removed = removeDomain(domains_.bundleIdentifier); !removed) return removed;
  }
  // Anything else in the settings folder keeps it, and it stays.
  if (const auto settings = defaults::settingsFolder()) ::rmdir(settings->c_str());
  // Caches go before data, so a failure in the cache folder leaves the data folder untouched.
  for (const auto& folder : {cacheFolder(), dataFolder()}) {
    if (!folder) return std::unexpected(AppDataError{std::string(foundation::kNoHomeFolder)});
    if (auto removed = removeFolder(*folder); !removed) return removed;
  }
  log_.notice("app data cleared");
  return {};
}

// With a cache home of /home/u/.cache this gives /home/u/.cache/trelk-proxy, so removal stays
// below the shared folder.
std::optional<fs::path> DirectUninstallActions::cacheFolder() {
  if (auto cache = foundation::cacheHome()) return *cache / foundation::kAppFolderName;
  return std::nullopt;
}

std::optional<fs::path> DirectUninstallActions::dataFolder() {
  if (auto data = foundation::dataHome()) return *data / foundation::kAppFolderName;
  return std::nullopt;
}

}  // namespace trelk::uninstall
