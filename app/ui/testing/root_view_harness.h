// For the root view's tests: the real model over a library kept in memory with the storage's revision
// rule, the real activation over the system-extension fake, the real uninstaller over held actions,
// the disclosure flag in a settings suite of a private configuration folder, and the root view over
// them, all on one manual executor with virtual time.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/model_test_harness.h"
#include "sysext/fake_backend.h"
#include "ui/root_view.h"
#include "ui/testing/held_uninstall_actions.h"

namespace trelk::ui::testing {

// Profiles and the device state in memory. A save follows the keychain storage's rule: a stored record
// with another revision is a conflict carrying it, else the revision advances. Every load and save is
// recorded in `calls`, in order, with what the test adds there.
class RevisedStorage final : public profiles::LibraryStorage {
 public:
  std::vector<profiles::Profile> profiles;
  profiles::DeviceState device;
  std::optional<profiles::KeychainError> saveFailure;
  std::vector<std::string> calls;

  std::expected<std::vector<profiles::Profile>, profiles::KeychainError> loadProfiles() override {
    calls.emplace_back("loadProfiles");
    return profiles;
  }
  std::expected<profiles::Profile, profiles::SaveError> save(const profiles::Profile& p) override {
    calls.emplace_back("save");
    if (saveFailure) return std::unexpected(*saveFailure);
    profiles::Profile* stored = find(p.id);
    if (stored != nullptr && stored->revision != p.revision) {
      return std::unexpected(profiles::LibraryConflict::profileChanged(*stored));
    }
    profiles::Profile next = p;
    next.revision += 1;
    if (stored != nullptr) {
      *stored = next;
    } else {
      profiles.push_back(next);
    }
    return next;
  }
  std::expected<void, profiles::KeychainError> remove(const values::Uuid& id) override {
    calls.emplace_back("remove");
    std::erase_if(profiles, [&](const profiles::Profile& p) { return p.id == id; });
    return {};
  }
  std::expected<void, profiles::KeychainError> removeAll() override {
    profiles.clear();
    return {};
  }
  std::expected<std::optional<profiles::Profile>, profiles::RecordCheckError> recordCheck(
      const profiles::ProxyCheck& check, const values::Uuid& id,
      const profiles::ProxyConfig& proxy) override {
    profiles::Profile* stored = find(id);
    if (stored == nullptr || !stored->proxy || stored->proxy->normalized() != proxy.normalized()) {
      return std::nullopt;
    }
    stored->lastCheck = check;
    return *stored;
  }
  profiles::DeviceState loadDeviceState() override {
    calls.emplace_back("loadDeviceState");
    return device;
  }
  void saveDeviceState(const profiles::DeviceState& state) override { device = state; }

  profiles::Profile* find(const values::Uuid& id) {
    for (profiles::Profile& p : profiles) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
};

// A configuration folder of its own for the settings suites, removed at the end.
class PrivateSettingsFolder {
 public:
  PrivateSettingsFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelk-root-view-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  }
  ~PrivateSettingsFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

class RootViewHarness : public model::testing::ModelHarness {
 public:
  RootViewHarness() : ModelHarness(std::make_shared<RevisedStorage>()) {
    storage = std::static_pointer_cast<RevisedStorage>(libraryStorage);
  }

  void acceptDisclosure() { ASSERT_TRUE(suite.setBoolean(DisclosureFlag::kKey, true)); }

  // The uninstall run as far as the helper's removal, which waits for the user's approval.
  void runUninstallToApproval() {
    uninstaller->start();
    main.runUntilIdle();
    ASSERT_EQ(uninstaller->state().kind(), uninstall::UninstallState::Case::waitingForApproval);
  }

  // The activation answered with the helper waiting for approval.
  void helperNeedsApproval() {
    activation->activate();
    backend().last().needsUserApproval();
    main.runUntilIdle();
  }

  sysext::FakeSystemExtensionBackend& backend() { return extensions; }

  std::shared_ptr<RevisedStorage> storage;
  PrivateSettingsFolder settingsFolder;
  defaults::UserDefaults suite = *defaults::UserDefaults::suite("group.rootview.test");
  DisclosureFlag disclosure{suite};
  sysext::FakeSystemExtensionBackend extensions;
  sysext::OSSystemExtensionManager manager{extensions};
  std::shared_ptr<tunnel::SystemExtensionActivation> activation =
      tunnel::SystemExtensionActivation::make(main, manager, "net.example.trelk.tunnel");
  std::shared_ptr<HeldUninstallActions> actions = std::make_shared<HeldUninstallActions>(main);
  std::shared_ptr<uninstall::Uninstaller> uninstaller = uninstall::Uninstaller::make(main, actions);
  RootView view{{main, model, activation, uninstaller, disclosure}};
};

}  // namespace trelk::ui::testing
