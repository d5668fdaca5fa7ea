/*
 * Tests DirectUninstallActions one operation at a time, with profile records in memory and fake
 * VPN and extension backends behind the model, while the clearing of data works on real files
 * below a temporary home. The harness hands out actions that share its model, activation and log.
 * Tests of suspending operations spawn them on the main executor, pump it with runUntilIdle() and
 * then look at what the fakes hold. Two of the clearing tests mount something first, so they need
 * root and get their findings back from inOwnMounts() as text.
 */
#include "uninstall/direct_uninstall_actions.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "defaults/defaults.h"
#include "foundation/user_folders.h"
#include "model/model_test_harness.h"
#include "sysext/fake_backend.h"
#include "testing/own_mounts.h"
#include "testing/temporary_home.h"

namespace trelk::uninstall {
namespace {

namespace fs = std::filesystem;
using model::testing::ModelHarness;
using profiles::DeviceState;
using profiles::Profile;
using trelk::testing::TemporaryHome;
using tunnel::ExtensionRemoval;
using tunnel::TunnelState;
using Case = TunnelState::Case;

// These two names are the settings domains that actions() passes on by default; the bundle's also
// goes to the log handlers.
constexpr const char* kBundle = "net.example.trelk";
constexpr const char* kGroup = "group.net.example.trelk";

// Profile records in memory; the model only loads them, and removes them when asked.
class RecordsInMemory final : public profiles::LibraryStorage {
 public:
  // Open to the tests, which compare them with what the model itself believes.
  std::vector<Profile> profiles;
  DeviceState device;

  std::expected<std::vector<Profile>, profiles::KeychainError> loadProfiles() override { return profiles; }
  // Hands the profile back without adding it to `profiles`, so a later load would not show it.
  std::expected<Profile, profiles::SaveError> save(const Profile& p) override { return p; }
  // An id that matches no record removes nothing and still counts as success.
  std::expected<void, profiles::KeychainError> remove(const values::Uuid& id) override {
    std::erase_if(profiles, [&](const Profile& p) { return p.id == id; });
    return {};
  }
  std::expected<void, profiles::KeychainError> removeAll() override {
    profiles.clear();
    return {};
  }
  // Succeeds without a profile and leaves the records as they were.
  std::expected<std::optional<Profile>, profiles::RecordCheckError> recordCheck(
      const profiles::ProxyCheck&, const values::Uuid&, const profiles::ProxyConfig&) override {
    return std::nullopt;
  }
  DeviceState loadDeviceState() override { return device; }
  void saveDeviceState(const DeviceState& state) override { device = state; }
};

// The folders come first because std::ofstream creates a file but not its parents. An existing
// file is overwritten, and links on the way are followed, which the test with the linked folders
// relies on.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class DirectActionsHarness : public ModelHarness {
 public:
  // The base class needs its storage before the members here exist, so the records are made in the
  // call and fetched back from libraryStorage. The cast holds because this constructor itself
  // chose the type. `home` is already initialised when the body runs, and the records are filled
  // before a test calls prepare().
  DirectActionsHarness() : ModelHarness(std::make_shared<RecordsInMemory>()) {
    records = std::static_pointer_cast<RecordsInMemory>(libraryStorage);
    records->profiles = {home};
    records->device.selectedProfileID = home.id;
  }

  // Makes a new object on each call, so what carries over between two calls in a test lies in the
  // shared model, activation and files. An empty first domain stands for an application without a
  // group.
  std::shared_ptr<DirectUninstallActions> actions(DirectUninstallActions::Domains domains = {kGroup,
                                                                                             kBundle}) {
    return std::make_shared<DirectUninstallActions>(
        model, activation,
        logging::TrelkLogger(logging::makeLogHandler("uninstall", logging::Level::debug, kBundle, systemLog)),
        std::move(domains));
  }

  // Category, type and the whole text must match, so the same words under another category do not
  // count.
  bool uninstallLogged(std::string_view text) const {
    for (const auto& line : systemLog->lines())
      if (line.category == "uninstall" && line.type == logging::LogType::standard && line.line == text)
        return true;
    return false;
  }

  const Profile home =
      model::testing::profile(model::testing::homeID, "Home", model::testing::proxy("proxy.example"), 1);
  std::shared_ptr<RecordsInMemory> records;
  // Order matters from here on: members are initialised as declared, the manager is built on the
  // extension backend, and the activation on the manager.
  sysext::FakeSystemExtensionBackend extensions;
  sysext::OSSystemExtensionManager manager{extensions};
  std::shared_ptr<tunnel::SystemExtensionActivation> activation = tunnel::SystemExtensionActivation::make(
      main, manager, "net.example.trelk.tunnel",
      logging::TrelkLogger(
          logging::makeLogHandler("system-extension", logging::Level::debug, kBundle, systemLog)));
};

class DirectUninstallActionsTest : public ::testing::Test, public DirectActionsHarness {};

// Puts a task's result where the test can read it after pumping the executor; an empty optional
// means that the task has not ended. The slot is a shared pointer taken by value, so the
// coroutine's frame keeps it alive as long as it may still write.
template <class T>
runtime::Task<void> into(runtime::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}

TEST_F(DirectUninstallActionsTest, StopsAConnectedTunnelAsItsButtonWouldWithoutWaiting) {
  seed(model::testing::configurationOf(home), vpn::NEVPNStatusDisconnected);
  prepare();
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  setStatus(vpn::NEVPNStatusConnected);
  ASSERT_EQ(model->state().kind(), Case::on);
  // The baseline for two checks: the count must be unchanged straight after stopTunnel(), when
  // only the state has moved, and one higher once the queued task has run.
  const int stops = backend.stopCalls();

  actions()->stopTunnel();
  EXPECT_TRUE(logged(logging::LogType::standard, "stopping tunnel on user request"))
      << "on the model's logger";
  EXPECT_EQ(model->activeProfileID(), std::nullopt);
  EXPECT_EQ(model->state(), TunnelState::stopping());
  EXPECT_EQ(backend.stopCalls(), stops) << "the stop runs in a task of its own";
  main.runUntilIdle();
  EXPECT_EQ(backend.stopCalls(), stops + 1);
}

TEST_F(DirectUninstallActionsTest, LeavesATunnelThatIsNotUpAlone) {
  seed(model::testing::configurationOf(home), vpn::NEVPNStatusDisconnected);
  prepare();
  ASSERT_EQ(model->state(), TunnelState::off());
  // The state alone would not tell: an event that leaves `off` as it is would go unnoticed, while
  // the epoch shows it.
  const auto epoch = model->epoch();
  actions()->stopTunnel();
  main.runUntilIdle();
  EXPECT_EQ(model->state(), TunnelState::off());
  EXPECT_EQ(model->epoch(), epoch) << "no event was sent";
  EXPECT_EQ(countLines("stopping tunnel"), 0);
}

TEST_F(DirectUninstallActionsTest, RemovesTheConfigurationsOrPassesTheirErrorOn) {
  seed(model::testing::configurationOf(home), vpn::NEVPNStatusDisconnected);
  prepare();
  const foundation::NSError refused{"NEVPNErrorDomain", 5, "The configuration could not be removed."};
  // Only the next removal fails, so the second attempt below meets the same configuration and
  // succeeds.
  backend.failNext(vpn::FakeVPNBackend::Operation::remove, refused);
  auto failed = std::make_shared<std::optional<std::expected<void, foundation::NSError>>>();
  runtime::spawn(main, into(actions()->removeConfiguration(), failed));
  main.runUntilIdle();
  ASSERT_TRUE(failed->has_value());
  // The first dereference is for the shared pointer, the second for the optional; what remains is
  // the expected, which must hold the backend's own error unchanged.
  EXPECT_EQ(**failed, std::unexpected(refused));
  EXPECT_EQ(backend.configurations().size(), 1u);

  auto removed = std::make_shared<std::optional<std::expected<void, foundation::NSError>>>();
  runtime::spawn(main, into(actions()->removeConfiguration(), removed));
  main.runUntilIdle();
  ASSERT_TRUE(removed->has_value());
  // Two questions that look alike: the line above asks whether the task ended, this one whether
  // the removal succeeded.
  EXPECT_TRUE(removed->value().has_value());
  EXPECT_TRUE(backend.configurations().empty());
}

TEST_F(DirectUninstallActionsTest, RemovesTheHelperThroughItsActivationWithTheApprovalCallback) {
  int approvals = 0;
  auto removal = std::make_shared<std::optional<ExtensionRemoval>>();
  runtime::spawn(main, into(actions()->removeExtension([&] { ++approvals; }), removal));
  main.runUntilIdle();
  ASSERT_EQ(extensions.submitted().size(), 1u);
  EXPECT_EQ(extensions.last().request().kind(), sysext::OSSystemExtensionRequest::Kind::deactivation);
  // Waiting for approval is a stage and not a result: the callback runs once, but `removal` stays
  // empty until finished() delivers the final answer.
  extensions.last().needsUserApproval();
  main.runUntilIdle();
  EXPECT_EQ(approvals, 1);
  EXPECT_FALSE(removal->has_value());
  extensions.last().finished(sysext::OSSystemExtensionRequestWillCompleteAfterReboot);
  main.runUntilIdle();
  EXPECT_EQ(*removal, ExtensionRemoval::afterRestart());
}

TEST_F(DirectUninstallActionsTest, DeletesEveryProfileAndReloadsTheLibrary) {
  prepare();
  ASSERT_EQ(model->library().profiles.size(), 1u);
  EXPECT_TRUE(actions()->deleteAllProfiles().has_value());
  // The store and the model's library are checked apart, since emptying the store alone would
  // leave the profile listed in the model.
  EXPECT_TRUE(records->profiles.empty());
  EXPECT_EQ(model->library().profile(home.id), nullptr);
}

// What clearing must leave: other programs' folders beside the application's, the folder a link
// in the application's own leads to, and other settings domains.
struct Leftovers {
  // Lays out both sides: files marked "theirs" must outlast the clearing, those marked "ours" lie
  // in the application's folders. It has to be built before clearAppData() runs.
  explicit Leftovers(const TemporaryHome& home) {
    write(home.cache / "other-program" / "cache.bin", "theirs");
    write(home.data / "other-program" / "data.db", "theirs");
    write(home.data / "keyrings" / "login.keyring", "theirs");
    write(home.cache / "trelk-proxy" / "engine" / "state", "ours");
    write(home.cache / "trelk-proxy" / "updates.json", "ours");
    write(home.data / "trelk-proxy" / "saved" / "window.json", "ours");
    // A bait: a removal that went through this link would delete data.db in the other program's
    // folder, which expectKept() looks for.
    fs::create_directory_symlink(home.data / "other-program", home.data / "trelk-proxy" / "link");
  }
  void expectKept(const TemporaryHome& home) const {
    EXPECT_TRUE(fs::exists(home.cache / "other-program" / "cache.bin"));
    EXPECT_TRUE(fs::exists(home.data / "other-program" / "data.db"));
    EXPECT_TRUE(fs::exists(home.data / "keyrings" / "login.keyring"));
  }
};

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one.
defaults::UserDefaults domain(const char* name) {
  auto opened = defaults::UserDefaults::suite(name);
  EXPECT_TRUE(opened.has_value());
  return *opened;
}

// One row of the clearing test: `xdgVariables` goes to TemporaryHome, and `appGroup` decides
// whether the group domain is named to the actions.
struct ClearCase {
  const char* name;
  bool xdgVariables;
  bool appGroup;
};

class ClearAppDataTest : public DirectUninstallActionsTest,
                         public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearAppDataTest, RemovesTheSettingsCachesAndDataOfTheApplicationAndNothingElse) {
  const ClearCase& c = GetParam();
  // Comes before the domains are opened, so that their files lie in the temporary home.
  TemporaryHome home(c.xdgVariables);
  auto group = domain(kGroup);
  auto standard = domain(kBundle);
  // Opened but not written until the first clearing has been checked, because a file of this
  // domain would keep the settings folder in place.
  auto other = domain("group.another.program");
  ASSERT_TRUE(group.setBoolean("onboarding.dataDisclosureSeen", true).has_value());
  ASSERT_TRUE(standard.setText("window", "wide").has_value());
  const Leftovers leftovers(home);

  const auto cleared = actions(c.appGroup ? DirectUninstallActions::Domains{kGroup, kBundle}
                                          : DirectUninstallActions::Domains{std::nullopt, kBundle})
                           ->clearAppData();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().description;
  EXPECT_TRUE(uninstallLogged("app data cleared"));
  // With WithoutGroup the group domain is not named, so its file must remain, and the settings
  // folder checked below remains with it. In the other two cases both files go, and then the
  // folder.
  EXPECT_EQ(fs::exists(group.file()), !c.appGroup);
  EXPECT_FALSE(fs::exists(standard.file()));
  EXPECT_FALSE(fs::exists(home.cache / "trelk-proxy"));
  EXPECT_FALSE(fs::exists(home.data / "trelk-proxy"));
  leftovers.expectKept(home);
  EXPECT_EQ(fs::exists(home.config / "trelk-proxy"), !c.appGroup)
      << "the folder stays while a domain is left";

  // Nothing left of the application's own: clearing again finds nothing to do.
  ASSERT_TRUE(other.setBoolean("kept", true).has_value());
  // Names both domains in every case, so after WithoutGroup the group's file is still there for
  // this call.
  EXPECT_TRUE(actions()->clearAppData().has_value());
  EXPECT_EQ(other.boolean("kept"), true);
  EXPECT_TRUE(fs::exists(home.config / "trelk-proxy")) << "another domain keeps the settings folder";
}

// Each later row changes one thing against the first: XdgDefaults turns `xdgVariables` off,
// WithoutGroup leaves out the group.
INSTANTIATE_TEST_SUITE_P(Homes, ClearAppDataTest,
                         ::testing::Values(ClearCase{"XdgFolders", true, true},
                                           ClearCase{"XdgDefaults", false, true},
                                           ClearCase{"WithoutGroup", true, false}),
                         [](const ::testing::TestParamInfo<ClearCase>& info) {
                           // GoogleTest builds the test's name from this, so it must be unique
                           // among the rows and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// Folders moved to another disk and linked back: the links go, what they lead to stays.
TEST_F(DirectUninstallActionsTest, AFolderThatIsALinkIsRemovedAsTheLinkAlone) {
  TemporaryHome home(true);
  const fs::path disk = home.root() / "other-disk";
  write(disk / "cache" / "engine" / "state", "kept");
  write(disk / "cache" / "top.bin", "kept");
  write(disk / "data" / "saved" / "window.json", "kept");
  // Only the parents are created, since the name trelk-proxy must still be free for the links.
  fs::create_directories(home.cache);
  fs::create_directories(home.data);
  fs::create_directory_symlink(disk / "cache", home.cache / "trelk-proxy");
  fs::create_directory_symlink(disk / "data", home.data / "trelk-proxy");
  const Leftovers leftovers(home);  // written through the links, so into the other disk

  const auto cleared = actions()->clearAppData();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().description;
  // symlink_status() looks at the link itself. A plain exists() follows it, and would also say
  // false for a link left behind whose target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.cache / "trelk-proxy")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.data / "trelk-proxy")));
  // updates.json is listed because Leftovers wrote it through the cache link. Leftovers also wrote
  // over the engine state and window.json, so only existence is checked, not the text.
  for (const fs::path& file : {disk / "cache" / "engine" / "state", disk / "cache" / "top.bin",
                               disk / "cache" / "updates.json", disk / "data" / "saved" / "window.json"})
    EXPECT_TRUE(fs::exists(file)) << file;
  leftovers.expectKept(home);
}

// An account whose entry names no home, with $HOME unset: nothing resolves against the working
// folder, whose look-alike folders stay, and the step fails with the reason.
TEST_F(DirectUninstallActionsTest, WithoutAHomeFolderTheClearingFailsAndTouchesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over the account database needs root";
  TemporaryHome home(false);
  const fs::path working = home.config.parent_path();
  // These three files lie where the usual folders would be found if an empty home turned their
  // paths into relative ones.
  write(working / ".config" / "trelk-proxy" / (std::string(kGroup) + ".json"), "{}");
  write(working / ".cache" / "trelk-proxy" / "state", "kept");
  write(working / ".local" / "share" / "trelk-proxy" / "window.json", "kept");
  const fs::path accounts = working / "passwd";
  // The sixth field, between the last two colons, is the home folder, and here it is empty.
  write(accounts, "root:x:0:0:root::/bin/sh\n");
  auto actionsToRun = actions();
  const auto result = trelk::testing::inOwnMounts([&]() -> trelk::testing::ChildResult {
    // The bind mount covers /etc/passwd with the prepared file and writes nothing to the real one.
    if (::mount(accounts.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      return std::unexpected(std::string("mount: ") + std::strerror(errno));
    ::unsetenv("HOME");
    if (::chdir(working.c_str()) != 0) return std::unexpected(std::string("chdir: ") + std::strerror(errno));
    const auto cleared = actionsToRun->clearAppData();
    return cleared ? "cleared" : cleared.error().description;
  });
  // An error here means that the mount or the chdir failed; a failure of the clearing itself
  // arrives as the text compared below.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, foundation::kNoHomeFolder);
  EXPECT_TRUE(fs::exists(working / ".config" / "trelk-proxy" / (std::string(kGroup) + ".json")));
  EXPECT_TRUE(fs::exists(working / ".cache" / "trelk-proxy" / "state"));
  EXPECT_TRUE(fs::exists(working / ".local" / "share" / "trelk-proxy" / "window.json"));
}

// A cache item that cannot go (a mount point, which not even root removes) ends the clearing with
// that item's error: the data folder and the closing log line are left out.
TEST_F(DirectUninstallActionsTest, AnItemThatCannotBeRemovedEndsTheClearingWithItsError) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TemporaryHome home(true);
  auto group = domain(kGroup);
  // Gives the group domain a file, without which the check that the settings went first would
  // prove nothing.
  ASSERT_TRUE(group.setBoolean("onboarding.dataDisclosureSeen", true).has_value());
  const Leftovers leftovers(home);
  const fs::path busy = home.cache / "trelk-proxy" / "engine";
  auto actionsToRun = actions();
  const auto result = trelk::testing::inOwnMounts([&]() -> trelk::testing::ChildResult {
    // The folder must exist to be mounted on; Leftovers created it. Removing a mount point fails
    // with EBUSY, whose text ends the expected error.
    if (::mount("tmpfs", busy.c_str(), "tmpfs", 0, nullptr) != 0)
      return std::unexpected(std::string("mount: ") + std::strerror(errno));
    const auto cleared = actionsToRun->clearAppData();
    // The findings are joined into one text where the clearing ran: its result, then whether the
    // data file is still there, then whether the closing line was logged.
    std::string seen = cleared ? "cleared" : cleared.error().description;
    seen += fs::exists(home.data / "trelk-proxy" / "saved" / "window.json") ? "|data kept" : "|data gone";
    seen += uninstallLogged("app data cleared") ? "|logged" : "|not logged";
    return seen;
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "could not remove " + busy.string() + ": Device or resource busy|data kept|not logged");
  EXPECT_FALSE(fs::exists(group.file())) << "the settings went first";
  leftovers.expectKept(home);
}

}  // namespace
}  // namespace trelk::uninstall
