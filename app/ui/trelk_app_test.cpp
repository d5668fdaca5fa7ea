// The application as it is built: its services in their order, over the real keyring of a private
// Secret Service and the build's own information property list, and its main window.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QtQml/qqmlextensionplugin.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "appgroup/app_group.h"
#include "keychain/keychain.h"
#include "keychain/test_keyring.h"
#include "logging/recording_log.h"
#include "profiles/library_storage.h"
#include "profiles/profile_records.h"
#include "runtime/manual_executor.h"
#include "ui/trelk_app.h"
#include "uninstall/uninstall_state.h"

Q_IMPORT_QML_PLUGIN(TrelkUiPlugin)

namespace trelk::ui {
namespace {

using ::testing::ElementsAre;

class TrelkAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The build's own list: the application group and bundle identifier the installed app has.
    ::setenv("TRELK_INFO_PLIST", TRELK_BUILD_INFO_PLIST, 1);
    // No helper is reached: construction talks to nothing, and nothing here starts a tunnel.
    ::setenv("TRELK_TUNNELD_SOCKET", (std::filesystem::temp_directory_path() / "trelk-app-test-none").c_str(),
             1);
  }

  void SetUp() override {
    if (const auto missing = keychain::testing::missingTestKeyring(); !missing.empty())
      GTEST_SKIP() << missing;
  }

  TrelkApp::MakeLogger Recording() {
    return [this](std::string_view category) {
      categories_.emplace_back(category);
      return logging::TrelkLogger(logging::makeLogHandler(category, logging::Level::debug, "test", log_));
    };
  }

  runtime::ManualExecutor main_;
  std::shared_ptr<logging::RecordingLog> log_ = std::make_shared<logging::RecordingLog>();
  std::vector<std::string> categories_;
};

TEST_F(TrelkAppTest, BuildsItsServicesInOrderAndSharesOneModelAndActivation) {
  TrelkApp app(main_, Recording());

  // The tunnel service's "manager" logger comes first, the model's after the checker's, and the
  // uninstall actions' before the uninstaller's.
  EXPECT_THAT(categories_,
              ElementsAre("manager", "checker", "model", "system-extension", "uninstall", "uninstall"));
  ASSERT_NE(app.uninstallActions(), nullptr);
  EXPECT_EQ(app.uninstallActions()->model(), app.model());
  EXPECT_EQ(app.uninstallActions()->activation(), app.activation());
  EXPECT_EQ(app.activation()->state(), tunnel::SystemExtensionActivation::State::activating);
  EXPECT_EQ(app.uninstaller()->state(), uninstall::UninstallState::confirming());
  EXPECT_FALSE(app.uninstaller()->deleteProfiles());

  EXPECT_EQ(app.checker()->timeout(), 40);
  EXPECT_EQ(TrelkApp::kTimeouts,
            (tunnel::TunnelTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)}));
  // Nothing is read or started while the app is built.
  EXPECT_EQ(app.model()->state().kind(), tunnel::TunnelState::Case::loading);
  EXPECT_THAT(log_->lines(), ::testing::IsEmpty());
}

// Every profile saved so far lives under the keyring service and the device state under its key in
// the application group's suite: the app must find them where earlier versions put them.
TEST_F(TrelkAppTest, ReadsTheProfilesAndTheSelectionWhereTheyAreStored) {
  auto earlier = std::make_shared<profiles::KeychainProfileRecords>(
      std::make_shared<keychain::SecretServiceKeychain>(), "library.profile", true);
  profiles::RecordLibraryStorage stored(earlier, appgroup::appGroupDefaults(), "device.state");
  profiles::Profile profile{.id = values::Uuid::random(), .name = "Stored before"};
  const auto saved = stored.save(profile);
  ASSERT_TRUE(saved.has_value());
  stored.saveDeviceState({.selectedProfileID = profile.id});

  TrelkApp app(main_, Recording());
  EXPECT_EQ(app.records()->service(), "library.profile");
  EXPECT_TRUE(app.records()->synchronizable());
  app.model()->loadLibrary();
  const profiles::Profile* found = app.model()->library().profile(profile.id);
  ASSERT_NE(found, nullptr) << log_->lines().size();
  EXPECT_EQ(found->name, "Stored before");
  EXPECT_EQ(app.model()->deviceState().selectedProfileID, profile.id);

  ASSERT_TRUE(stored.removeAll().has_value());
}

TEST_F(TrelkAppTest, ShowsOneCentredWindowOfTheFixedWidthAgainAfterItWasClosed) {
  TrelkApp app(main_, Recording());
  EXPECT_EQ(app.window(), nullptr) << "no window before it is shown";
  app.showWindow();
  QQuickWindow* window = app.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->title(), "Trelk proxy");
  EXPECT_EQ(window->width(), 400);
  EXPECT_EQ(window->minimumWidth(), 400);
  EXPECT_EQ(window->maximumWidth(), 400);
  EXPECT_EQ(window->height(), 720);
  EXPECT_EQ(window->minimumHeight(), 560);
  EXPECT_GT(window->maximumHeight(), 720);
  const QRect area = window->screen()->availableGeometry();
  // As much room on either side, and above as below.
  EXPECT_EQ(window->x() - area.x(), area.x() + area.width() - window->x() - window->width());
  EXPECT_EQ(window->y() - area.y(), area.y() + area.height() - window->y() - window->height());
  // Its content is the root view over the application's own objects, the whole window.
  ASSERT_NE(app.rootView(), nullptr);
  EXPECT_EQ(app.rootView()->view().model(), app.model());
  EXPECT_EQ(app.rootView()->view().activation(), app.activation());
  EXPECT_EQ(app.rootView()->view().uninstaller(), app.uninstaller());
  EXPECT_EQ(app.rootView()->updates(), &app.updates()) << "for the window's own update command";
  auto* content = window->property("content").value<QQuickItem*>();
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return content->size() == QSizeF(400, 720); })) << content->width();
  app.rootView()->view().navigator()->push(navigation::AppDestination::account());

  // Closing hides it and ends its content; showing it again brings back the same window, where it
  // was, with new content whose navigation starts empty.
  window->close();
  EXPECT_FALSE(window->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.rootView() == nullptr; }));
  window->setPosition(10, 20);
  app.showWindow();
  EXPECT_EQ(app.window(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->position(), QPoint(10, 20));
  ASSERT_NE(app.rootView(), nullptr);
  EXPECT_TRUE(app.rootView()->view().navigator()->path().empty());
}

TEST_F(TrelkAppTest, CtrlQInTheWindowQuitsTheApplication) {
  TrelkApp app(main_, Recording());
  app.showWindow();
  app.window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app.window()));
  QSignalSpy quitting(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
  // The loop below ends by the application's quit, or as a safety net with 2.
  QTimer::singleShot(std::chrono::seconds(20), [] { QCoreApplication::exit(2); });
  QTimer::singleShot(0, [&] { QTest::keyClick(app.window(), Qt::Key_Q, Qt::ControlModifier); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(quitting.count(), 1);
}

// The updates window of the app's engine, found by its title; null when there is none.
QWindow* UpdatesWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->title() == "Trelk proxy updates") return window;
  return nullptr;
}

// The updater is the app's, started with it; its question about automatic checks waits until the user
// has seen what the app sends, and comes once the data page was accepted.
TEST_F(TrelkAppTest, AsksAboutAutomaticUpdateChecksOnlyOnceTheDisclosureWasSeen) {
  for (const bool seen : {false, true}) {
    SCOPED_TRACE(seen ? "disclosure seen" : "disclosure not seen");
    if (seen) DisclosureFlag(appgroup::appGroupDefaults()).setSeen();
    TrelkApp app(main_, Recording());
    EXPECT_TRUE(app.updates().canCheck()) << "started with the app";
    app.showWindow();
    QWindow* updates = UpdatesWindow();
    ASSERT_NE(updates, nullptr);
    EXPECT_EQ(updates->isVisible(), seen);
  }
}

}  // namespace
}  // namespace trelk::ui
