// For the screens' tests: the real model over the VPN fakes of the model's own tests and a library
// held in memory, wrapped in the adapter that QML reads, on a manual executor with virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "model/model_test_harness.h"
#include "ui/model_object.h"
#include "ui/ui_time.h"

namespace trelk::ui::testing {

// Profiles and the device state in memory. A check is kept on the profile while its proxy is still the
// one checked, as the keychain storage does; the screens save and remove nothing themselves.
class MemoryStorage final : public profiles::LibraryStorage {
 public:
  std::vector<profiles::Profile> profiles;
  profiles::DeviceState device;
  // While set, reading the library fails with it.
  std::optional<profiles::KeychainError> loadError;

  std::expected<std::vector<profiles::Profile>, profiles::KeychainError> loadProfiles() override {
    if (loadError) return std::unexpected(*loadError);
    return profiles;
  }
  std::expected<profiles::Profile, profiles::SaveError> save(const profiles::Profile& p) override {
    ADD_FAILURE() << "a screen saves no profile";
    return p;
  }
  std::expected<void, profiles::KeychainError> remove(const values::Uuid&) override {
    ADD_FAILURE() << "a screen removes no profile";
    return {};
  }
  std::expected<void, profiles::KeychainError> removeAll() override {
    ADD_FAILURE() << "a screen removes no profile";
    return {};
  }
  std::expected<std::optional<profiles::Profile>, profiles::RecordCheckError> recordCheck(
      const profiles::ProxyCheck& check, const values::Uuid& profileID,
      const profiles::ProxyConfig& proxy) override {
    for (profiles::Profile& p : profiles) {
      if (p.id != profileID || !p.proxy || p.proxy->normalized() != proxy.normalized()) continue;
      p.lastCheck = profiles::ProxyCheck::newer(p.lastCheck, check);
      return p;
    }
    return std::nullopt;
  }
  profiles::DeviceState loadDeviceState() override { return device; }
  void saveDeviceState(const profiles::DeviceState& state) override { device = state; }
};

class ScreenModel : public model::testing::ModelHarness {
 public:
  ScreenModel() : ModelHarness(std::make_shared<MemoryStorage>()) {
    storage = std::static_pointer_cast<MemoryStorage>(libraryStorage);
  }

  // The stored library and selection, loaded into the model.
  void load(std::vector<profiles::Profile> stored, std::optional<values::Uuid> selected) {
    storage->profiles = std::move(stored);
    storage->device.selectedProfileID = selected;
    model->loadLibrary();
    main.runUntilIdle();
  }

  std::shared_ptr<MemoryStorage> storage;
  UiTime time{main, main.clock()};
  ModelObject object{model, main};
};

}  // namespace trelk::ui::testing
