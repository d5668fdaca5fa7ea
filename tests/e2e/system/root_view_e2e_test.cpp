// The main window as a user drives it, offscreen: the root view over the model with its profiles in a
// private Secret Service, the tunnel service and the activation over the real helper, the real engine
// in a client namespace and danted beyond it. Qt's events are handled while the application's loop
// runs, as the app's own loop does both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "DesignSystem/testing/screen.h"
#include "checker/core_checker.h"
#include "defaults/defaults.h"
#include "keychain/keychain.h"
#include "keychain/test_keyring.h"
#include "model/trelk_model.h"
#include "profiles/library_storage.h"
#include "profiles/profile_records.h"
#include "sysext/helper_backend.h"
#include "tunnel/tunnel_configuration.h"
#include "tunnel_world.h"
#include "ui/root_view_object.h"
#include "ui/testing/held_uninstall_actions.h"
#include "ui/ui_time.h"
#include "ui/url_opener.h"

namespace trelk::ui {
namespace {

using design::testing::findItem;
using design::testing::Screen;
using ::testing::HasSubstr;
using ::testing::Not;
using Case = tunnel::TunnelState::Case;

// Holds both the device state and the disclosure flag for these tests, so emptying it in SetUp
// brings back the disclosure as well as clearing the selection.
constexpr const char* kSuite = "group.test.e2e.rootview";
// The keychain service the records are kept under. It differs from the model test's, so removing
// all records here leaves that test's alone.
constexpr const char* kService = "test.e2e.rootview";

// Ignores the address it is given, so that following a link in the window opens nothing on the
// machine running the test.
class NoOpener final : public UrlOpener {
 public:
  void open(const QUrl&) override {}
};

class RootViewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    if (const auto missing = keychain::testing::missingTestKeyring(); !missing.empty())
      GTEST_SKIP() << missing;
    ASSERT_EQ(world_.Start(), "");

    auto suite = defaults::UserDefaults::suite(kSuite);
    ASSERT_TRUE(suite.has_value());
    // Each test has to start with the disclosure unaccepted, since OpenOnHome waits for its
    // continue button.
    ASSERT_TRUE(defaults::removePersistentDomain(suite->name()).has_value());
    suite_.emplace(*suite);
    records_ = std::make_shared<profiles::KeychainProfileRecords>(
        std::make_shared<keychain::SecretServiceKeychain>(), kService, false);
    // Clears records left by a run that ended before its TearDown. The test that clicks
    // profileRow1 relies on the list holding just the default profile and the one it made.
    ASSERT_TRUE(records_->removeAll().has_value());
    storage_ = std::make_shared<profiles::RecordLibraryStorage>(records_, *suite_,
                                                                std::string(profiles::kDeviceStateKey));

    app_.emplace(world_.helper->Socket());
    model_ = model::TrelkModel::make(
        {app_->loop, clock_, storage_, app_->service, std::make_shared<checker::CoreChecker>(app_->loop),
         tunnel::TunnelTimeouts{}},
        app_->Logger("model"));
    // The helper here is started by the test's world and not installed, so both questions about
    // the installation are answered with a fixed yes and the backend works over the socket of that
    // helper.
    extensions_.emplace(app_->loop, sysext::HelperSystemExtensionBackend::Environment{
                                        .connection = {.socketPath = world_.helper->Socket().string(),
                                                       .application = e2e::ApplicationTunnel::kBundle,
                                                       .appGroup = e2e::ApplicationTunnel::kAppGroup},
                                        .helperInstalled = [] { return true; },
                                        .runsFromInstalledLocation = [] { return true; }});
    manager_.emplace(*extensions_);
    // Layered over the manager, which is itself layered over the backend above. The identifier is
    // derived from the same bundle name that the backend's connection uses.
    activation_ = tunnel::SystemExtensionActivation::make(
        app_->loop, *manager_, tunnel::tunnelExtensionIdentifier(e2e::ApplicationTunnel::kBundle),
        app_->Logger("system-extension"));
    // Built with the testing actions because the root view's services include an uninstaller; no
    // test here starts an uninstall.
    uninstaller_ = uninstall::Uninstaller::make(
        app_->loop, std::make_shared<testing::HeldUninstallActions>(app_->loop), app_->Logger("uninstall"));
    disclosure_.emplace(*suite_);
    time_.emplace(UiTime{app_->loop, clock_});
    object_ = std::make_unique<RootViewObject>(
        RootView::Services{app_->loop, model_, activation_, uninstaller_, *disclosure_}, [] {});
  }

  // GoogleTest calls this even when SetUp skipped or failed part way, hence the check on records_.
  // The screen goes first because its QML holds a plain pointer to object_. The result of the
  // removal is dropped, as the next SetUp removes the records again and asserts that it worked.
  void TearDown() override {
    screen_.reset();
    object_.reset();
    if (records_) (void)records_->removeAll();
  }

  // Hands object_ to the QML as its view property without giving up ownership, and attaches the
  // clock and the opener to the engine. It needs all that SetUp builds, and screen_ must be gone
  // before object_ is.
  void Open() {
    screen_ = std::make_unique<Screen>(
        QStringLiteral("import TrelkUi\nRootView {}\n"),
        QVariantMap{{QStringLiteral("view"), QVariant::fromValue(static_cast<QObject*>(object_.get()))}},
        [this](QQmlEngine& engine) {
          UiTime::attach(engine, *time_);
          UrlOpener::attach(engine, opener_);
        });
    ASSERT_NE(screen_->root(), nullptr);
  }

  // Runs the application's loop, handling the window's events, until `condition` holds.
  bool Until(const std::function<bool()>& condition) {
    // Qt's events are handled inside the condition, before it is asked, so each turn of the loop
    // judges the window after the latest clicks and model changes have reached it.
    return e2e::RunUntil(app_->loop, [&] {
      QCoreApplication::processEvents();
      return condition();
    });
  }
  // The condition holds at once, so this handles the events already pending and waits for no
  // particular outcome. Anything that depends on the helper, the keychain or the network needs
  // Until with a condition of its own.
  void Settle() {
    Until([] { return true; });
  }

  // The shown item of that name, else any: pages that the stack let go of linger unseen until the
  // loop deletes them.
  QQuickItem* Find(const char* name) {
    // Remembers the first unseen match as a fallback while the search goes on. If a hidden
    // homePage comes before a visible one, the visible one is returned; the hidden one is the
    // answer only when no visible one exists.
    QQuickItem* any = nullptr;
    const std::function<QQuickItem*(QQuickItem*)> shown = [&](QQuickItem* under) -> QQuickItem* {
      for (QQuickItem* child : under->childItems()) {
        if (child->objectName() == QLatin1String(name)) {
          if (child->isVisible()) return child;
          if (any == nullptr) any = child;
        }
        // Also descends into items that matched but are hidden. The first visible match ends the
        // whole walk, at whatever depth it lies.
        if (QQuickItem* found = shown(child)) return found;
      }
      return nullptr;
    };
    QQuickItem* found = shown(screen_->window().contentItem());
    return found != nullptr ? found : any;
  }
  // Find may fall back to a hidden item, so visibility is asked again here; finding an item does
  // not mean it is on screen.
  bool Shown(const char* name) {
    QQuickItem* item = Find(name);
    return item != nullptr && item->isVisible();
  }
  // Does not wait for the item to appear: it has to exist already, or the calling test fails with
  // its name. The events are settled afterwards so that the next lookup sees the page the click
  // led to.
  void Click(const char* name) {
    QQuickItem* item = Find(name);
    ASSERT_NE(item, nullptr) << name;
    screen_->click(item);
    Settle();
  }
  // The click gives the field the focus, since the keys are sent to the window and not to the
  // item. Selecting all and deleting first makes the text a replacement: typing "Mine 1" over
  // "Shared" leaves "Mine 1". The text must be Latin-1, because toLatin1 yields zero for other
  // characters.
  void Type(const char* field, const QString& text) {
    ASSERT_NO_FATAL_FAILURE(Click(field));
    QTest::keyClick(&screen_->window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&screen_->window(), Qt::Key_Backspace);
    for (const QChar c : text) QTest::keyClick(&screen_->window(), c.toLatin1());
    Settle();
  }
  // A missing item reads as an empty string, so a wait can poll a label before its item exists.
  QString Text(const char* name) {
    QQuickItem* item = Find(name);
    return item != nullptr ? item->property("text").toString() : QString();
  }
  std::string Why() { return app_->Lines() + world_.helper->Log(); }

  // On the main stack with the library and the tunnel state loaded.
  void OpenOnHome() {
    // A fatal assertion returns only from the function it stands in. Wrapping each helper call
    // this way stops the caller too, instead of letting it go on with a window that never opened.
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(Until([&] { return Shown("continueButton"); })) << Why();
    ASSERT_NO_FATAL_FAILURE(Click("continueButton"));
    ASSERT_TRUE(Until([&] {
      // Both are needed: the main stack being chosen says nothing about whether the tunnel's state
      // has been loaded, and the tests go on to use the connect button.
      return object_->content() == RootViewObject::Main && model_->state().kind() != Case::loading;
    })) << Why();
  }

  // A profile on the far side's proxy, made through the editor from the profile list.
  void CreateProfileInTheEditor(const QString& name) {
    // Has to start on the home screen, where the profiles item is, and ends there again.
    ASSERT_NO_FATAL_FAILURE(Click("profilesItem"));
    ASSERT_NO_FATAL_FAILURE(Click("newProfileButton"));
    ASSERT_TRUE(Shown("editorScreen"));
    const profiles::ProxyConfig far = world_.Proxy();
    ASSERT_NO_FATAL_FAILURE(Type("nameField", name));
    ASSERT_NO_FATAL_FAILURE(Type("addressField", QString::fromStdString(far.host)));
    ASSERT_NO_FATAL_FAILURE(Type("portField", QString::number(far.port)));
    ASSERT_NO_FATAL_FAILURE(Type("loginField", QString::fromStdString(far.username)));
    ASSERT_NO_FATAL_FAILURE(Type("passwordField", QString::fromStdString(far.password)));
    ASSERT_NO_FATAL_FAILURE(Click("saveButton"));
    // An empty path together with a visible home page shows that the save went through and that
    // both the editor and the list below it were left.
    ASSERT_TRUE(Until([&] { return object_->navigator()->path().isEmpty() && Shown("homePage"); })) << Why();
  }

  // The result points into the model's library, so it should be used at once and not kept across a
  // change to the library. With equal names the first one wins; null means there is none.
  const profiles::Profile* Named(const std::string& name) {
    for (const profiles::Profile& p : model_->library().profiles) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }

  // Declared first, gone last, as in the model's system test.
  e2e::TunnelWorld world_;
  runtime::SystemClock clock_;
  std::optional<defaults::UserDefaults> suite_;
  std::shared_ptr<profiles::KeychainProfileRecords> records_;
  std::shared_ptr<profiles::RecordLibraryStorage> storage_;
  std::optional<e2e::ApplicationTunnel> app_;
  std::shared_ptr<model::TrelkModel> model_;
  std::optional<sysext::HelperSystemExtensionBackend> extensions_;
  std::optional<sysext::OSSystemExtensionManager> manager_;
  std::shared_ptr<tunnel::SystemExtensionActivation> activation_;
  std::shared_ptr<uninstall::Uninstaller> uninstaller_;
  std::optional<DisclosureFlag> disclosure_;
  std::optional<UiTime> time_;
  NoOpener opener_;
  // Declared after the services it is given and before the screen that shows it, so destruction in
  // reverse order takes the window first, then the view object, then what it uses.
  std::unique_ptr<RootViewObject> object_;
  std::unique_ptr<Screen> screen_;
};

TEST_F(RootViewE2E, ConnectsAProfileMadeInTheEditorAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(OpenOnHome());
  ASSERT_NO_FATAL_FAILURE(CreateProfileInTheEditor("Far side"));
  const profiles::Profile* made = Named("Far side");
  ASSERT_NE(made, nullptr);
  // Copied out so that the test no longer depends on the pointer once the library changes.
  const values::Uuid id = made->id;
  EXPECT_EQ(made->proxy, world_.Proxy());
  // Nothing has been selected by the test yet, so this shows that saving a new profile in the
  // editor also selects it.
  ASSERT_TRUE(Until([&] { return model_->deviceState().selectedProfileID == id; }));

  // Selected again from the list: back home, still the one.
  ASSERT_NO_FATAL_FAILURE(Click("profilesItem"));
  QQuickItem* list = Find("profileList");
  ASSERT_NE(list, nullptr);
  // Rows are counted from zero and the default profile comes first, so row 1 is the one just made.
  // The button is then looked up inside this row, so that a button of the same name in another row
  // is not clicked.
  QQuickItem* row = findItem(list, "profileRow1");
  ASSERT_NE(row, nullptr);
  screen_->click(findItem(row, "profileButton"));
  Settle();
  EXPECT_TRUE(object_->navigator()->path().isEmpty());
  EXPECT_EQ(model_->deviceState().selectedProfileID, id);
  EXPECT_EQ(Text("proxyHeadline").toStdString(),
            world_.Proxy().host + ":" + std::to_string(world_.Proxy().port));

  ASSERT_NO_FATAL_FAILURE(Click("tunnelButton"));
  // Matches only once there is something in the parentheses: "Disconnect (x)" does, a bare
  // "Disconnect" does not. The wait therefore ends on what the user sees, and the model's state is
  // checked against it afterwards.
  static const QRegularExpression running(QStringLiteral("^Disconnect \\(.+\\)$"));
  ASSERT_TRUE(Until([&] { return running.match(Text("tunnelButton")).hasMatch(); }))
      << Text("tunnelButton").toStdString() << "\n"
      << Why();
  EXPECT_EQ(model_->state().kind(), Case::on);
  EXPECT_EQ(world_.network.RouteGet(e2e::TunnelWorld::kWebAddress)[0].value("dev", ""), "trelk0");
  world_.ExpectThePageThroughTheProxy();
  screen_->saveScreenshots("root-view-connected");

  ASSERT_NO_FATAL_FAILURE(Click("tunnelButton"));
  ASSERT_TRUE(Until([&] {
    // The label must be exactly "Connect", which the running label is not. The stored
    // configuration is waited for too, as the button alone does not show that it has been cleared.
    return Text("tunnelButton") == "Connect" && app_->service->storedConfiguration() == std::nullopt;
  })) << Why();
  world_.network.ExpectNothingLeft();
  EXPECT_THAT(app_->Lines(), Not(HasSubstr(world_.proxy.password())));
}

TEST_F(RootViewE2E, ASaveOverARecordChangedUnderneathIsResolvedBothWays) {
  ASSERT_NO_FATAL_FAILURE(OpenOnHome());
  ASSERT_NO_FATAL_FAILURE(CreateProfileInTheEditor("Shared"));
  ASSERT_NE(Named("Shared"), nullptr);
  const values::Uuid id = Named("Shared")->id;
  // Another device's writer, through storage of its own over the same records.
  profiles::RecordLibraryStorage other(records_, *suite_, std::string(profiles::kDeviceStateKey));

  // In round 1 the editor has "Mine 1" and the other writer stores "Theirs 1"; overwriting leaves
  // "Mine 1". Round 2 starts from that record, with "Mine 2" against "Theirs 2", and discarding
  // leaves "Theirs 2".
  const struct {
    const char* choice;
    const char* button;
    std::string stored;
  } cases[] = {
      {"overwrite", "overwriteButton", "Mine 1"},
      {"discard", "discardButton", "Theirs 2"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    ++round;
    // The settings item is expected to edit the selected profile, so the selection has to be this
    // one before it is clicked, in the second round as well.
    ASSERT_TRUE(Until([&] { return model_->deviceState().selectedProfileID == id; }));
    ASSERT_NO_FATAL_FAILURE(Click("settingsItem"));
    ASSERT_TRUE(Shown("editorScreen"));
    ASSERT_NO_FATAL_FAILURE(Type("nameField", QStringLiteral("Mine %1").arg(round)));

    // A copy of the profile as the library has it, changed only in name. It is saved after the
    // editor opened and before its save button is clicked; in any other order there would be no
    // conflict to resolve.
    auto theirs = *model_->library().profile(id);
    theirs.name = "Theirs " + std::to_string(round);
    ASSERT_TRUE(other.save(theirs).has_value());

    ASSERT_NO_FATAL_FAILURE(Click("saveButton"));
    ASSERT_TRUE(Until([&] { return Shown("overwriteButton"); })) << Why();
    EXPECT_FALSE(Shown("editorScreen")) << "the editor closed";
    EXPECT_EQ(Text("alertTitle"), "Changed elsewhere");
    if (round == 1) screen_->saveScreenshots("root-view-conflict-e2e");

    // The same steps serve both choices. The alert, the navigator and the model must each have let
    // go of the conflict, or the next round would begin with the old one still pending.
    ASSERT_NO_FATAL_FAILURE(Click(c.button));
    EXPECT_FALSE(Shown("overwriteButton"));
    EXPECT_FALSE(object_->navigator()->showingConflict());
    EXPECT_EQ(model_->conflict(), std::nullopt);
    const auto stored = storage_->loadProfiles();
    ASSERT_TRUE(stored.has_value());
    // Stays empty if the record has vanished, so a lost profile fails the comparison just as a
    // wrong name does.
    std::string storedName;
    for (const auto& p : *stored) {
      if (p.id == id) storedName = p.name;
    }
    EXPECT_EQ(storedName, c.stored);
    EXPECT_EQ(model_->library().profile(id)->name, c.stored) << "the library shows what is stored";
  }
}

}  // namespace
}  // namespace trelk::ui
