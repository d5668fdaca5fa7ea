// The whole application as it runs: the app's own wiring and window offscreen, over the private
// Secret Service of the test's launcher, the real helper running the tunnel in a client namespace
// and danted beyond it. It comes up with the disclosure, reaches the home screen once that is
// accepted, connects the stored profile, and on Ctrl+Q stops the tunnel and ends, leaving nothing of
// the tunnel behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QtQml/qqmlextensionplugin.h>
#include <QCoreApplication>
#include <QQuickItem>
#include <QTest>
#include <QTimer>

#include "appgroup/app_group.h"
#include "keychain/keychain.h"
#include "keychain/test_keyring.h"
#include "profiles/library_storage.h"
#include "profiles/profile_records.h"
#include "tunnel_world.h"
#include "ui/qt_executor.h"
#include "ui/testing/run_until.h"
#include "ui/trelk_app.h"

Q_IMPORT_QML_PLUGIN(TrelkUiPlugin)

namespace trelk::ui {
namespace {

using Case = tunnel::TunnelState::Case;
using testing::RunUntil;

QQuickItem* Find(QQuickWindow* window, const char* name) {
  auto* content = window->property("content").value<QQuickItem*>();
  return content == nullptr ? nullptr : content->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// One click at the centre of the item that has this name, once it is shown and enabled; false
// when it never is.
bool ClickWhenShown(QQuickWindow* window, const char* name) {
  bool clicked = false;
  return RunUntil([&] {
    QQuickItem* item = Find(window, name);
    if (!clicked && item != nullptr && item->isVisible() && item->isEnabled()) {
      const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
      clicked = true;
    }
    return clicked;
  });
}

TEST(AppE2E, ComesUpConnectsTheStoredProfileAndStopsTheTunnelOnCtrlQ) {
  if (const auto missing = e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
  if (const auto missing = keychain::testing::missingTestKeyring(); !missing.empty()) GTEST_SKIP() << missing;
  e2e::TunnelWorld world;
  ASSERT_EQ(world.Start(), "");
  ::setenv("TRELK_INFO_PLIST", TRELK_BUILD_INFO_PLIST, 1);
  ::setenv("TRELK_TUNNELD_SOCKET", world.helper->Socket().c_str(), 1);

  // A profile stored by an earlier run, selected on this device.
  auto records = std::make_shared<profiles::KeychainProfileRecords>(
      std::make_shared<keychain::SecretServiceKeychain>(), std::string(TrelkApp::kProfileService), true);
  profiles::RecordLibraryStorage earlier(records, appgroup::appGroupDefaults(),
                                         std::string(profiles::kDeviceStateKey));
  const profiles::Profile stored{.id = values::Uuid::random(), .name = "Far side", .proxy = world.Proxy()};
  ASSERT_TRUE(earlier.save(stored).has_value());
  earlier.saveDeviceState({.selectedProfileID = stored.id});

  QtExecutor main;
  TrelkApp app(main);
  app.showWindow();
  QQuickWindow* window = app.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  ASSERT_TRUE(RunUntil([&] { return app.rootView()->content() == RootViewObject::Onboarding; }));
  ASSERT_TRUE(ClickWhenShown(window, "continueButton"));
  ASSERT_TRUE(RunUntil([&] { return app.rootView()->content() == RootViewObject::Main; }))
      << "content " << static_cast<int>(app.rootView()->content());
  EXPECT_NE(Find(window, "homePage"), nullptr);
  EXPECT_EQ(app.model()->deviceState().selectedProfileID, stored.id);

  ASSERT_TRUE(ClickWhenShown(window, "tunnelButton"));
  ASSERT_TRUE(RunUntil([&] { return app.model()->state().kind() == Case::on; })) << world.helper->Log();
  EXPECT_TRUE(world.network.TunExists());
  world.ExpectThePageThroughTheProxy();

  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QTimer::singleShot(std::chrono::minutes(1), [] { QCoreApplication::exit(2); });  // a safety net
  QTimer::singleShot(0, [&] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  main.shutdown();  // as the program does once its loop has returned
  EXPECT_EQ(app.model()->state().kind(), Case::stopping);

  // The helper takes the tunnel down on the stop the app sent as it ended.
  for (int i = 0; i < 600 && !world.network.TunnelDown(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  world.network.ExpectNothingLeft();
  ASSERT_TRUE(earlier.removeAll().has_value());
}

}  // namespace
}  // namespace trelk::ui
