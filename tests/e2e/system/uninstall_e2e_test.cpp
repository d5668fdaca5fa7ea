// The uninstall sequence as the application runs it, with real parts: the helper running a
// connected tunnel in a client namespace, the profiles in a private Secret Service, and the
// application's settings, caches and data in the temporary home of the test's launcher, beside
// other programs' folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "checker/core_checker.h"
#include "defaults/defaults.h"
#include "foundation/user_folders.h"
#include "keychain/keychain.h"
#include "keychain/test_keyring.h"
#include "model/trelk_model.h"
#include "profiles/library_storage.h"
#include "profiles/profile_records.h"
#include "sysext/helper_backend.h"
#include "tunnel/system_extension_activation.h"
#include "tunnel_world.h"
#include "uninstall/direct_uninstall_actions.h"
#include "uninstall/uninstaller.h"

namespace trelk::uninstall {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Case = tunnel::TunnelState::Case;
using App = e2e::ApplicationTunnel;

// Takes one connected application through a whole uninstall and checks both sides of it: what has
// to vanish and what has to stay. The fixture starts the tunnel world first, then builds the
// application's objects on one event loop, each from those before it, and hands the model and the
// extension activation to the uninstaller. The test brings the tunnel up, plants files of the
// application and of other programs, starts the uninstaller and turns the loop until a report
// exists. Only then does it look at the network, the helper's state, the keyring and the folders.
// It runs once with the profiles deleted and once with them kept.
constexpr const char* kService = "test.e2e.uninstall";

// Makes the parent folders first, since an ofstream creates a file but no folder. The stream is a
// temporary, so the text is flushed and the file closed before the function returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The parameter is the user's choice: true deletes the profiles, false keeps them.
class UninstallE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body does not run, so the members below stay
    // empty and their destruction has nothing to undo.
    if (const auto missing = e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    if (const auto missing = keychain::testing::missingTestKeyring(); !missing.empty())
      GTEST_SKIP() << missing;
    // The launcher's home is the test's own: nothing of the user's folders is touched.
    ASSERT_THAT(foundation::dataHome().value_or("").string(), HasSubstr("trelk-keyring."));
    // Start answers with an empty string on success. The helper's socket, which the next steps
    // need, is there only after it.
    ASSERT_EQ(world_.Start(), "");

    app_.emplace(world_.helper->Socket());
    auto suite = defaults::UserDefaults::suite(App::kAppGroup);
    ASSERT_TRUE(suite.has_value());
    // Profiles go to the Secret Service under kService, the device state to the application
    // group's settings, so the uninstall has two separate places to clear.
    storage_ = std::make_shared<profiles::RecordLibraryStorage>(Records(), *suite,
                                                                std::string(profiles::kDeviceStateKey));
    model_ = model::TrelkModel::make(
        {app_->loop, clock_, storage_, app_->service, std::make_shared<checker::CoreChecker>(app_->loop),
         tunnel::TunnelTimeouts{}},
        app_->Logger("model"));
    // Both questions get a fixed yes, so the result does not depend on how the machine running the
    // test is set up.
    extensions_.emplace(app_->loop, sysext::HelperSystemExtensionBackend::Environment{
                                        .connection = {.socketPath = world_.helper->Socket().string(),
                                                       .application = App::kBundle,
                                                       .appGroup = App::kAppGroup},
                                        .helperInstalled = [] { return true; },
                                        .runsFromInstalledLocation = [] { return true; }});
    manager_.emplace(*extensions_);
    activation_ = tunnel::SystemExtensionActivation::make(
        app_->loop, *manager_, std::string(App::kBundle) + ".tunnel", app_->Logger("system-extension"));
    // The uninstaller shares the test's model and activation, so it acts on the very tunnel the
    // test connected. The two domains are those whose settings files must be gone at the end.
    uninstaller_ = Uninstaller::make(app_->loop,
                                     std::make_shared<DirectUninstallActions>(
                                         model_, activation_, app_->Logger("uninstall"),
                                         DirectUninstallActions::Domains{App::kAppGroup, App::kBundle}),
                                     app_->Logger("uninstall"));
  }

  // Each call opens the keyring anew under the same service name, so a reader made from it shares
  // no object with the application's storage.
  static std::shared_ptr<profiles::KeychainProfileRecords> Records() {
    return std::make_shared<profiles::KeychainProfileRecords>(
        std::make_shared<keychain::SecretServiceKeychain>(), kService, false);
  }

  // The profiles in the keyring, read afresh.
  std::vector<profiles::Profile> StoredProfiles() {
    // The reader gets a settings suite of its own, so that reading cannot touch the application's
    // group file, whose absence is checked later.
    auto suite = defaults::UserDefaults::suite("group.test.e2e.uninstall.reader");
    profiles::RecordLibraryStorage reader(Records(), *suite, std::string(profiles::kDeviceStateKey));
    auto loaded = reader.loadProfiles();
    // A failed read is recorded here, so the empty list returned in its place cannot pass for
    // deleted profiles.
    EXPECT_TRUE(loaded.has_value());
    // Cleared away so that the reader leaves no settings file of its own behind for the later
    // folder checks.
    fs::remove(suite->file());
    return loaded.value_or(std::vector<profiles::Profile>{});
  }

  // Declared first, gone last: the helper is stopped and the namespaces removed once the
  // application's side has ended.
  e2e::TunnelWorld world_;
  runtime::SystemClock clock_;
  std::shared_ptr<profiles::RecordLibraryStorage> storage_;
  // Holds the loop that the members below are built on. Members are destroyed in reverse order, so
  // those go before the loop does; keep this declaration above them.
  std::optional<e2e::ApplicationTunnel> app_;
  std::shared_ptr<model::TrelkModel> model_;
  std::optional<sysext::HelperSystemExtensionBackend> extensions_;
  std::optional<sysext::OSSystemExtensionManager> manager_;
  std::shared_ptr<tunnel::SystemExtensionActivation> activation_;
  std::shared_ptr<Uninstaller> uninstaller_;
};

TEST_P(UninstallE2E, RemovesWhatTheApplicationAddedAndKeepsEverythingElse) {
  const bool deleteProfiles = GetParam();
  ASSERT_TRUE(e2e::Await(app_->loop, model_->prepare()));
  const auto profile = model_->saveNewProfile("Far side", world_.Proxy());
  ASSERT_TRUE(profile.has_value()) << model_->errorMessage().value_or("");
  // Preparing the model has also stored a default profile, so the one that points at the test's
  // proxy is selected explicitly.
  model_->selectProfile(profile->id);
  ASSERT_TRUE(e2e::Await(app_->loop, model_->tunnelButtonTapped()));
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return model_->state().kind() == Case::on; }))
      << app_->Lines() << world_.helper->Log();
  // Without a tunnel device at this point the later check that the tunnel is down would prove
  // nothing.
  ASSERT_TRUE(world_.network.TunExists());
  ASSERT_EQ(StoredProfiles().size(), 2u) << "the default, stored first, and this one";

  // The application's data, and other programs' beside it.
  auto group = defaults::UserDefaults::suite(App::kAppGroup);
  auto standard = defaults::UserDefaults::standard(App::kBundle);
  // One value in each settings domain gives the uninstall something to remove in both.
  ASSERT_TRUE(group->setBoolean("onboarding.dataDisclosureSeen", true).has_value());
  ASSERT_TRUE(standard->setText("window", "wide").has_value());
  // The paths are worked out before the uninstall, so the checks afterwards look at the same
  // places.
  const fs::path settings = *defaults::settingsFolder();
  const fs::path cache = *foundation::cacheHome() / "trelk-proxy";
  const fs::path data = *foundation::dataHome() / "trelk-proxy";
  // The file lies two levels down, so removing the cache folder has to be recursive.
  write(cache / "updates" / "feed.xml", "ours");
  write(data / "window.json", "ours");
  // One neighbour in each of the cache, data and configuration homes shows up a removal that
  // reaches one folder too high.
  const fs::path theirs[] = {*foundation::cacheHome() / "other-program" / "cache.bin",
                             *foundation::dataHome() / "other-program" / "data.db",
                             *foundation::configHome() / "other-program" / "settings.ini"};
  for (const auto& file : theirs) write(file, "theirs");
  ASSERT_TRUE(fs::exists(*foundation::dataHome() / "keyrings"))
      << "the keyring's own folder lies beside ours";

  uninstaller_->setDeleteProfiles(deleteProfiles);
  uninstaller_->start();
  // The loop has not turned since start(), so the first step must be entered within that call.
  ASSERT_EQ(uninstaller_->state(), UninstallState::working(UninstallStep::stopTunnel));
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return uninstaller_->report() != nullptr; }))
      << app_->Lines() << world_.helper->Log();

  UninstallReport expected;
  // Each step is expected to be done; when the profiles are kept, only their step becomes skipped.
  // The key is already in the map by then, which is why insert_or_assign is used: emplace would
  // leave the old value.
  for (const UninstallStep step : kUninstallSteps) expected.outcomes.emplace(step, UninstallOutcome::done());
  if (!deleteProfiles)
    expected.outcomes.insert_or_assign(UninstallStep::deleteProfiles, UninstallOutcome::skipped());
  EXPECT_EQ(*uninstaller_->report(), expected) << app_->Lines() << world_.helper->Log();
  EXPECT_THAT(app_->Lines(), HasSubstr("model: stopping tunnel on user request\n"));
  // Both lines are matched as one text, so the clearing must be logged directly before its step's
  // outcome.
  EXPECT_THAT(app_->Lines(),
              HasSubstr("uninstall: app data cleared\nuninstall: uninstall step clearData: done\n"));

  // The tunnel is down and the helper keeps nothing of the account.
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return world_.network.TunnelDown(); })) << world_.helper->Log();
  world_.network.ExpectNothingLeft();
  EXPECT_EQ(app_->LoadSaved(), nullptr);
  // The text of the regular files in the helper's state folder is joined, so a leftover is found
  // whatever file it sits in.
  std::string kept;
  for (const auto& file : fs::recursive_directory_iterator(world_.helper->State()))
    if (file.is_regular_file()) kept += e2e::ReadFile(file.path());
  EXPECT_THAT(kept, Not(HasSubstr("Far side")));
  EXPECT_THAT(kept, Not(HasSubstr(App::kBundle)));

  // The profiles, as asked.
  const auto stored = StoredProfiles();
  if (deleteProfiles) {
    EXPECT_TRUE(stored.empty());
  } else {
    ASSERT_EQ(stored.size(), 2u);
    // The default was stored first, so the test's own profile is the last of the two.
    EXPECT_EQ(stored.back().id, profile->id);
  }

  // The application's settings, cache and data are gone; everything else stays.
  EXPECT_FALSE(fs::exists(group->file())) << e2e::ReadFile(group->file()) << app_->Lines();
  EXPECT_FALSE(fs::exists(standard->file()));
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(data));
  // The content is compared, so a neighbour's file that was emptied or replaced counts as damage
  // too.
  for (const auto& file : theirs) EXPECT_EQ(e2e::ReadFile(file), "theirs") << file;
  EXPECT_TRUE(fs::exists(*foundation::dataHome() / "keyrings"));
  EXPECT_THAT(app_->Lines(), Not(HasSubstr(world_.proxy.password())));
}

INSTANTIATE_TEST_SUITE_P(Profiles, UninstallE2E, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Gives the two runs readable names ending in /Deleted and /Kept
                           // instead of /0 and /1.
                           return info.param ? std::string("Deleted") : std::string("Kept");
                         });

}  // namespace
}  // namespace trelk::uninstall
