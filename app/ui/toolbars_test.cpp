/*
 * Drives the toolbars the way a user does, with clicks, keys and accessible presses, on small QML
 * pages loaded into a Screen. Where a test counts presses, the page's own handlers raise integer
 * properties on its root item, and the test reads them back by name, so a count proves the signal
 * reached the caller. Counts add up through a test, so each expected number includes the earlier
 * presses. The tooltip test has no counters and reads the popup and its position instead.
 */
#include <gtest/gtest.h>
#include <QQuickItem>
#include <QTest>

#include "DesignSystem/testing/screen.h"

namespace trelk::ui {
namespace {

using design::testing::Screen;

// The counters sit on the root so that property() can read them. giveSettings builds the settings
// object inside QML because its action is a script function, which C++ can't easily pass in.
const QString homePage = QStringLiteral(R"(
import QtQuick
import TrelkUi
HomeToolbar {
    property int profiles: 0
    property int account: 0
    property int settingsRuns: 0
    onOpenProfiles: profiles++
    onOpenAccount: account++
    function giveSettings(label) { settings = { label: label, action: function() { settingsRuns++ } } }
}
)");

TEST(HomeToolbar, ProfilesLeadingAccountTrailingAndSettingsOnlyWhenGiven) {
  Screen screen(homePage);
  QQuickItem* bar = screen.root();
  QQuickItem* profiles = screen.item("profilesItem");
  QQuickItem* settings = screen.item("settingsItem");
  QQuickItem* account = screen.item("accountItem");
  ASSERT_TRUE(profiles && settings && account);
  EXPECT_EQ(profiles->property("title").toString(), "Profiles");
  EXPECT_EQ(account->property("title").toString(), "Account");
  EXPECT_FALSE(settings->isVisible()) << "without a settings item only Account is in the trailing group";
  EXPECT_LT(profiles->x(), account->x());

  screen.click(profiles);
  screen.click(account);
  EXPECT_EQ(bar->property("profiles").toInt(), 1);
  EXPECT_EQ(bar->property("account").toInt(), 1);
  screen.pressAccessibly(profiles);
  screen.pressAccessibly(account);
  EXPECT_EQ(bar->property("profiles").toInt(), 2) << "a press through accessibility is a click";
  EXPECT_EQ(bar->property("account").toInt(), 2);
  // The counter is handed over as a function, to be read afresh at each call. Nothing below reads
  // `profiles` again, so presses made here can't upset a later count.
  screen.expectPressedOnlyWhileEnabled(profiles, [bar] { return bar->property("profiles").toInt(); });
  screen.saveScreenshots("home-toolbar");

  // An untyped QML parameter is a QVariant to the meta-object system, so the argument must be
  // passed as one for the method to be found. A failed call would show at the visibility check
  // below.
  QMetaObject::invokeMethod(bar, "giveSettings",
                            Q_ARG(QVariant, QStringLiteral("Profile settings for Work")));
  QCoreApplication::processEvents();
  ASSERT_TRUE(settings->isVisible());
  EXPECT_EQ(settings->property("title").toString(), "Profile settings for Work")
      << "the caller's text, as given";
  EXPECT_LT(settings->x(), account->x()) << "settings comes before Account";
  screen.click(settings);
  EXPECT_EQ(bar->property("settingsRuns").toInt(), 1);
  // Still 2: the click on settings, which now stands before Account, did not land on Account.
  EXPECT_EQ(bar->property("account").toInt(), 2);
  screen.saveScreenshots("home-toolbar-settings");
}

// The toolbar with room below it for the tooltips.
const QString roomyHomePage = QStringLiteral(R"(
import QtQuick
import DesignSystem
import TrelkUi
Rectangle {
    implicitHeight: 120
    color: Role.canvas
    HomeToolbar { width: parent.width; settings: ({ "label": "Profile <b>settings</b> for Work", "action": function() {} }) }
}
)");

// The tooltip of a toolbar item, and whether it is shown now.
QObject* toolTip(QQuickItem* item) { return item->findChild<QObject*>("toolTip"); }
// An item without a tooltip object counts as showing none, so only the checks for true prove that
// the object exists.
bool tipShown(QQuickItem* item) { return toolTip(item) && toolTip(item)->property("opened").toBool(); }

TEST(ToolbarItem, TheTitleIsTheTooltipOnHoverAndOnKeyboardFocus) {
  Screen screen(roomyHomePage);
  QQuickItem* profiles = screen.item("profilesItem");
  QQuickItem* settings = screen.item("settingsItem");
  QQuickItem* account = screen.item("accountItem");
  ASSERT_TRUE(profiles && settings && account);
  for (QQuickItem* item : {profiles, settings, account}) EXPECT_FALSE(tipShown(item));

  // Mouse events take window coordinates in whole pixels, hence the item's centre mapped to the
  // scene and rounded.
  const QPoint onProfiles = profiles->mapToScene({profiles->width() / 2, profiles->height() / 2}).toPoint();
  QTest::mouseMove(&screen.window(), onProfiles);
  // Read straight after the move, with no wait between, so a tip that opens without delay fails
  // here. The next check then gives it up to three seconds.
  EXPECT_FALSE(tipShown(profiles)) << "a passing pointer shows nothing";
  EXPECT_TRUE(QTest::qWaitFor([&] { return tipShown(profiles); }, 3000));
  auto* text = toolTip(profiles)->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), "Profiles");
  // The tip's text and the toolbar item have different parents, so both are compared in scene
  // coordinates.
  const QRectF tip = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
  EXPECT_GE(tip.top(), profiles->mapToScene({0, profiles->height()}).y()) << "below the item";
  EXPECT_GE(tip.left(), 0);
  screen.saveScreenshots("toolbar-tooltip-hover");
  QTest::mouseMove(&screen.window(), {Screen::width / 2, 100});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tipShown(profiles); }, 3000)) << "leaving hides it";

  // The keyboard focus shows the focused item's title at once, and only its.
  QTest::keyClick(&screen.window(), Qt::Key_Tab);
  ASSERT_TRUE(profiles->hasActiveFocus());
  // No wait here, unlike for the hover: a delay on keyboard focus would fail this check.
  EXPECT_TRUE(tipShown(profiles));
  QTest::keyClick(&screen.window(), Qt::Key_Tab);
  ASSERT_TRUE(settings->hasActiveFocus());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tipShown(profiles); }, 3000));
  EXPECT_TRUE(tipShown(settings));
  text = toolTip(settings)->property("contentItem").value<QQuickItem*>();
  EXPECT_EQ(text->property("text").toString(), "Profile <b>settings</b> for Work") << "the caller's text";
  // 0 is Text.PlainText. The text property returns the `<b>` tags unchanged in any format, so the
  // check above alone could not tell whether they are drawn as bold.
  EXPECT_EQ(text->property("textFormat").toInt(), 0) << "as plain text";
  const QRectF settingsTip = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
  EXPECT_LE(settingsTip.right(), Screen::width) << "inside the window";
  // A text narrower than its implicit width would be cut short or wrapped.
  EXPECT_GE(settingsTip.width(), text->property("implicitWidth").toDouble()) << "the whole title";
  screen.saveScreenshots("toolbar-tooltip-focus");
}

// One counter takes both the click and the shortcut, so equal steps of one show that they do the
// same.
const QString refreshPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
RefreshToolbar {
    property int refreshes: 0
    onRefresh: refreshes++
}
)");

TEST(RefreshToolbar, CtrlRRefreshesAsAClickDoesOnlyWhileShown) {
  Screen screen(refreshPage);
  QQuickItem* bar = screen.root();
  QQuickItem* refresh = screen.item("refreshItem");
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->property("title").toString(), "Refresh");
  EXPECT_GT(refresh->x(), Screen::width / 2) << "at the trailing edge";

  screen.click(refresh);
  EXPECT_EQ(bar->property("refreshes").toInt(), 1);
  QTest::keyClick(&screen.window(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(bar->property("refreshes").toInt(), 2);
  QTest::keyClick(&screen.window(), Qt::Key_R);
  EXPECT_EQ(bar->property("refreshes").toInt(), 2) << "R alone does nothing";

  bar->setVisible(false);
  // Same keys as the press that raised the count from 1 to 2; with the toolbar hidden it has to
  // stay at 2.
  QTest::keyClick(&screen.window(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(bar->property("refreshes").toInt(), 2) << "the shortcut exists only while the toolbar is shown";
  bar->setVisible(true);
  screen.saveScreenshots("refresh-toolbar");
}

}  // namespace
}  // namespace trelk::ui
