// Uninstall actions for the page tests: each step answers at once and counts its calls, except the
// helper's removal, which asks for approval and waits until the test answers it.
#pragma once

#include <optional>

#include "runtime/future.h"
#include "uninstall/uninstall_actions.h"

namespace trelk::ui::testing {

class HeldUninstallActions final : public uninstall::UninstallActions {
 public:
  explicit HeldUninstallActions(runtime::Executor& main) : main_(main) {}

  void stopTunnel() override { ++stops; }
  runtime::Task<std::expected<void, foundation::NSError>> removeConfiguration() override {
    ++configurationRemovals;
    co_return std::expected<void, foundation::NSError>{};
  }
  runtime::Task<tunnel::ExtensionRemoval> removeExtension(std::function<void()> onApprovalNeeded) override {
    auto [promise, future] = runtime::makePromise<tunnel::ExtensionRemoval>(main_);
    removal.emplace(std::move(promise));
    onApprovalNeeded();
    auto answer = co_await std::move(future);
    co_return answer ? *answer : tunnel::ExtensionRemoval::failed("no answer");
  }
  std::expected<void, profiles::KeychainError> deleteAllProfiles() override {
    ++profileDeletions;
    return {};
  }
  std::expected<void, uninstall::AppDataError> clearAppData() override {
    ++dataClearings;
    return {};
  }

  int stops = 0;
  int configurationRemovals = 0;
  int profileDeletions = 0;
  int dataClearings = 0;
  // Set while the helper's removal waits: resolve it to let the run go on.
  std::optional<runtime::Promise<tunnel::ExtensionRemoval>> removal;

 private:
  runtime::Executor& main_;
};

}  // namespace trelk::ui::testing
