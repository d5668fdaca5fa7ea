// The model as the application runs it: profiles in a private Secret Service, the tunnel service over
// the real helper, the real engine in a client namespace and danted beyond it. The connect button
// runs the selected profile's proxy and takes it down again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checker/core_checker.h"
#include "defaults/defaults.h"
#include "keychain/keychain.h"
#include "keychain/test_keyring.h"
#include "model/trelk_model.h"
#include "profiles/library_storage.h"
#include "profiles/profile_records.h"
#include "tunnel_world.h"
#include "vpn/network_extension.h"

namespace trelk::model {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Case = tunnel::TunnelState::Case;

// The defaults domain for this fixture alone. It is named apart from the root view test's, because
// SetUp empties it and the two must not wipe or read each other's state.
constexpr const char* kSuite = "group.test.e2e.model";

class ModelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    if (const auto missing = keychain::testing::missingTestKeyring(); !missing.empty())
      GTEST_SKIP() << missing;
    // Start answers with an error text, so an empty string means the world is up. Everything below
    // needs it: the helper's socket path is read from world_ only after this.
    ASSERT_EQ(world_.Start(), "");

    auto suite = defaults::UserDefaults::suite(kSuite);
    ASSERT_TRUE(suite.has_value());
    // A defaults domain can outlast the process, so a selection left by an earlier run would
    // otherwise be loaded as this device's state.
    ASSERT_TRUE(defaults::removePersistentDomain(suite->name()).has_value());
    auto records = std::make_shared<profiles::KeychainProfileRecords>(
        std::make_shared<keychain::SecretServiceKeychain>(), "test.e2e.model", false);
    // Kept by the fixture as well as given to the model, so that a test can read the stored
    // profiles without asking the model.
    storage_ = std::make_shared<profiles::RecordLibraryStorage>(records, *suite,
                                                                std::string(profiles::kDeviceStateKey));

    app_.emplace(world_.helper->Socket());
    // The model and the checker are given the application's one loop. The tests turn it through
    // e2e::Await and e2e::RunUntil, so a wait has to go through one of those and not through a
    // plain sleep.
    model_ = TrelkModel::make({app_->loop, clock_, storage_, app_->service,
                               std::make_shared<checker::CoreChecker>(app_->loop), tunnel::TunnelTimeouts{}},
                              app_->Logger("model"));
    // Adds one entry for each state notification, repeats included, so the tests can compare the
    // exact sequence and not just the final state.
    model_->addObserver([this](Member member) {
      if (member == Member::state) states_.push_back(model_->state().kind());
    });
  }

  // The VPN configuration as the helper keeps it, read afresh.
  std::optional<plist::Dictionary> SavedProviderConfiguration() {
    // An absent configuration, or one of another protocol type, gives nullopt. That stays distinct
    // from a configuration that is present but empty, which is what the test expects after
    // disconnecting.
    const auto saved = app_->LoadSaved();
    if (!saved) return std::nullopt;
    auto protocol = std::dynamic_pointer_cast<vpn::NETunnelProviderProtocol>(saved->protocolConfiguration());
    if (!protocol) return std::nullopt;
    return protocol->providerConfiguration();
  }

  // Declared first, gone last: the helper is stopped and the namespaces removed once the
  // application's side has ended.
  e2e::TunnelWorld world_;
  runtime::SystemClock clock_;
  std::shared_ptr<profiles::RecordLibraryStorage> storage_;
  // Optional because it is built from the helper's socket, which SetUp has only once the world has
  // started. It stays empty when the test is skipped.
  std::optional<e2e::ApplicationTunnel> app_;
  std::shared_ptr<TrelkModel> model_;
  std::vector<Case> states_;
};

TEST_F(ModelE2E, ConnectsTheSelectedProfileAndDisconnectsWithTheProxyDataCleared) {
  ASSERT_TRUE(e2e::Await(app_->loop, model_->prepare()));
  const auto profile = model_->saveNewProfile("Far side", world_.Proxy());
  ASSERT_TRUE(profile.has_value()) << model_->errorMessage().value_or("");
  model_->selectProfile(profile->id);
  // Drops whatever loading, saving and selecting reported, so that the sequence compared below
  // begins with the tap.
  states_.clear();

  // The end of the tap's task is not taken to mean connected; the state itself is waited for next.
  ASSERT_TRUE(e2e::Await(app_->loop, model_->tunnelButtonTapped()));
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return model_->state().kind() == Case::on; }))
      << app_->Lines() << world_.helper->Log();
  EXPECT_EQ(states_, (std::vector{Case::authorizing, Case::starting, Case::connecting, Case::on}));
  EXPECT_EQ(model_->activeProfileID(), profile->id);
  EXPECT_EQ(model_->errorMessage(), std::nullopt);
  EXPECT_TRUE(world_.network.TunExists());
  // Shows that traffic to the web address is routed into the tunnel device, so the page fetched
  // next is not reached around it. A route without a device reads as an empty string and fails the
  // comparison.
  EXPECT_EQ(world_.network.RouteGet(e2e::TunnelWorld::kWebAddress)[0].value("dev", ""), "trelk0");
  world_.ExpectThePageThroughTheProxy();
  // The session's start check, recorded by the helper, lands on the profile and in storage.
  ASSERT_TRUE(e2e::RunUntil(app_->loop,
                            [&] {
                              // Looked up again on each turn, since a pointer kept from before
                              // could go stale when the library changes.
                              const profiles::Profile* shown = model_->library().profile(profile->id);
                              return shown != nullptr && shown->lastCheck.has_value();
                            }))
      << app_->Lines() << world_.helper->Log();
  const auto check = model_->library().profile(profile->id)->lastCheck;
  EXPECT_EQ(check->info.address, e2e::FarProxy::kExternalAddress);
  EXPECT_EQ(check->info.city, e2e::TunnelWorld::kExitCity);
  const auto stored = storage_->loadProfiles();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u) << "the default, stored first, and this one";
  EXPECT_EQ(stored->back().id, profile->id);
  EXPECT_EQ(stored->back().lastCheck, check);

  const auto running = SavedProviderConfiguration();
  ASSERT_TRUE(running.has_value());
  // Parsing the saved dictionary back has to give the same profile and the whole proxy, password
  // included. This is the counterpart of the empty dictionary expected after the stop.
  EXPECT_EQ(tunnel::TunnelConfiguration::fromProviderConfiguration(running),
            (tunnel::TunnelConfiguration{profile->id, world_.Proxy()}));

  states_.clear();
  ASSERT_TRUE(e2e::Await(app_->loop, model_->tunnelButtonTapped()));
  ASSERT_TRUE(e2e::RunUntil(app_->loop,
                            [&] {
                              // Waits for both, because the state turning off does not by itself
                              // show that the stored configuration has been cleared, and the
                              // checks below depend on that.
                              return model_->state().kind() == Case::off &&
                                     app_->service->storedConfiguration() == std::nullopt;
                            }))
      << app_->Lines() << world_.helper->Log();
  EXPECT_EQ(states_, (std::vector{Case::stopping, Case::off}));
  EXPECT_EQ(model_->activeProfileID(), std::nullopt);
  world_.network.ExpectNothingLeft();

  // The helper keeps the configuration, without the proxy and its password.
  const auto cleared = SavedProviderConfiguration();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->empty());
  std::string saved;
  // Gathers every regular file under the helper's state directory into one string, so the password
  // is searched for wherever the helper may have written it.
  for (const auto& file : std::filesystem::recursive_directory_iterator(world_.helper->State()))
    if (file.is_regular_file()) saved += e2e::ReadFile(file.path());
  // Finding the profile's name proves that the saved files were really read. Without it, the
  // password check below would also pass on an empty string.
  EXPECT_THAT(saved, HasSubstr("Far side"));
  EXPECT_THAT(saved, Not(HasSubstr(world_.proxy.password())));
  EXPECT_THAT(app_->Lines(), Not(HasSubstr(world_.proxy.password())));
}

}  // namespace
}  // namespace trelk::model
