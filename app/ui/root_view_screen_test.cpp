#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <QQuickItem>
#include <QTest>

#include "DesignSystem/testing/screen.h"
#include "ui/root_view_object.h"
#include "ui/testing/outside_text.h"
#include "ui/testing/pages.h"
#include "ui/testing/root_view_harness.h"
#include "ui/ui_time.h"

namespace trelk::ui {
namespace {

using design::testing::findItem;
using design::testing::Screen;
using model::testing::homeID;
using model::testing::profile;
using model::testing::proxy;
using model::testing::workID;
using navigation::AppDestination;
using profiles::Profile;

[[maybe_unused]] const bool buildInfoPlist = [] {
  qputenv("TRELK_INFO_PLIST", TRELK_BUILD_INFO_PLIST);
  return true;
}();

// The window's content over the real model, navigator, activation and uninstaller, in virtual time.
class RootViewScreenTest : public ::testing::Test, public testing::RootViewHarness {
 public:
  RootViewScreenTest() {
    Profile home = profile(homeID, "Home", proxy("home.example"), 1);
    Profile work = profile(workID, "Work", proxy("work.example"), 2);
    home.revision = work.revision = 1;
    storage->profiles = {home, work};
    storage->device.selectedProfileID = homeID;
  }

  void show() {
    screen = std::make_unique<Screen>(
        QStringLiteral("import TrelkUi\nRootView {}\n"),
        QVariantMap{{QStringLiteral("view"), QVariant::fromValue(static_cast<QObject*>(&object))}},
        [this](QQmlEngine& engine) {
          UiTime::attach(engine, time);
          UrlOpener::attach(engine, opener);
          engine.setNetworkAccessManagerFactory(&network);
        });
    ASSERT_NE(screen->root(), nullptr);
    settle();
  }
  void settle() {
    main.runUntilIdle();
    QCoreApplication::processEvents();
  }

  QQuickItem* item(const char* name) { return screen->item(QString::fromLatin1(name)); }
  // An item anywhere in the window, the alert's included, or null.
  QQuickItem* windowItem(const char* name) {
    return findItem(screen->window().contentItem(), QString::fromLatin1(name));
  }
  QString barTitle() {
    QQuickItem* content = item("content");
    QQuickItem* bar = content ? findItem(content, "navigationBar") : nullptr;
    if (bar == nullptr || !bar->isVisible()) return QStringLiteral("(no bar)");
    return findItem(bar, "pageTitle")->property("text").toString();
  }
  bool backShown() {
    QQuickItem* bar = findItem(item("content"), "navigationBar");
    return bar != nullptr && bar->isVisible() && findItem(bar, "backButton")->isVisible();
  }

  UiTime time{main, main.clock()};
  testing::RecordingOpener opener;
  testing::RecordingNetworkAccess network;
  int quits = 0;
  RootViewObject object{{main, model, activation, uninstaller, disclosure}, [this] { ++quits; }};
  std::unique_ptr<Screen> screen;
};

TEST_F(RootViewScreenTest, EachContentInItsOwnStackWithItsTitle) {
  struct Case {
    const char* name;
    std::function<void(RootViewScreenTest&)> arrange;
    const char* content;
    QString title;
  };
  const Case cases[] = {
      {"onboarding", [](RootViewScreenTest&) {}, "onboardingContent", "Your data"},
      {"tunnel helper",
       [](RootViewScreenTest& t) {
         t.acceptDisclosure();
         // The window's own activation request is the one answered.
         t.show();
         t.backend().last().needsUserApproval();
         t.settle();
       },
       "helperContent", "Tunnel helper"},
      {"main", [](RootViewScreenTest& t) { t.acceptDisclosure(); }, "mainContent", "Home"},
      {"uninstall",
       [](RootViewScreenTest& t) {
         t.acceptDisclosure();
         t.runUninstallToApproval();
       },
       "uninstallContent", "Uninstall Trelk proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    if (!screen) show();
    EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join("\n").toStdString();
    ASSERT_NE(findItem(item("content"), QString::fromLatin1(c.content)), nullptr);
    EXPECT_EQ(barTitle(), c.title);
    EXPECT_FALSE(backShown()) << "the first page of a stack has no way back";
    screen->saveScreenshots(std::string("root-view-") + c.content);
    screen.reset();
  }
}

TEST_F(RootViewScreenTest, ContinueLeavesTheDisclosureForTheNextContent) {
  show();
  EXPECT_EQ(backend().submitted().size(), 1u) << "the activation was requested behind the disclosure";
  backend().last().needsUserApproval();
  settle();
  screen->click(findItem(item("onboardingContent"), "continueButton"));
  settle();
  EXPECT_TRUE(disclosure.seen());
  ASSERT_NE(findItem(item("content"), "helperContent"), nullptr);
  screen->click(findItem(item("helperContent"), "tryAgain"));
  settle();
  EXPECT_EQ(backend().submitted().size(), 2u);
  ASSERT_NE(findItem(item("content"), "mainContent"), nullptr) << "activating again shows the main stack";
}

TEST_F(RootViewScreenTest, TheMainStackShowsEachPageWithItsTitleAndAWayBack) {
  acceptDisclosure();
  show();
  screen->click(item("profilesItem"));
  EXPECT_EQ(barTitle(), "Profiles");
  EXPECT_TRUE(backShown());
  screen->click(findItem(item("navigationBar"), "backButton"));
  EXPECT_EQ(barTitle(), "Home");
  EXPECT_TRUE(object.view().isShown());

  screen->click(item("accountItem"));
  EXPECT_EQ(barTitle(), "Account");
  screen->saveScreenshots("root-view-account");

  // The editor draws its own bar; it empties when its profile goes on a reload.
  object.navigator()->popToRoot();
  screen->click(item("settingsItem"));
  settle();
  ASSERT_NE(windowItem("editorScreen"), nullptr);
  EXPECT_EQ(barTitle(), "(no bar)");
  std::erase_if(storage->profiles, [](const Profile& p) { return p.id == homeID; });
  object.refresh();
  settle();
  EXPECT_EQ(windowItem("editorScreen"), nullptr) << "the page is empty";
  EXPECT_TRUE(backShown()) << "and the stack's own bar leads back";
  EXPECT_EQ(object.view().navigator()->path(),
            (navigation::Navigator::Path{AppDestination::editProfile(homeID)}));
}

// A profile's name and host are data wherever they show: the home page's title, the profile list's rows.
TEST_F(RootViewScreenTest, ProfileNamesAndHostsAreDrawnAsTheyAre) {
  storage->profiles[0].name = testing::markup("name").toStdString();
  storage->profiles[0].proxy = proxy(testing::markup("host").toStdString());
  acceptDisclosure();
  show();
  EXPECT_EQ(barTitle(), testing::markup("name"));
  testing::expectDrawnAsIs(*screen, findItem(item("navigationBar"), "pageTitle"));
  screen->saveScreenshots("root-view-outside-text-home");

  screen->click(item("profilesItem"));
  settle();
  QQuickItem* list = windowItem("profilesPage");
  ASSERT_NE(list, nullptr);
  QQuickItem* name = findItem(list, "profileName");
  QQuickItem* subtitle = findItem(list, "profileSubtitle");
  ASSERT_TRUE(name && subtitle);
  EXPECT_EQ(name->property("text").toString(), testing::markup("name"));
  EXPECT_TRUE(subtitle->property("text").toString().contains(testing::markup("host")));
  testing::expectDrawnAsIs(*screen, name);
  testing::expectDrawnAsIs(*screen, subtitle);
  screen->saveScreenshots("root-view-outside-text-profiles");
  EXPECT_EQ(network.requestsUntilNow(screen->engine()), QStringList{}) << "no text asked for its image";
}

TEST_F(RootViewScreenTest, TheConflictAlertOffersOverwriteAndDiscardAndClosesOnEscape) {
  acceptDisclosure();
  show();
  const Profile stored = *model->library().profile(homeID);
  Profile draft = stored;
  draft.name = "Mine";
  const auto raise = [&] {
    object.view().navigator()->setConflict(
        navigation::EditConflict{profiles::LibraryConflict::profileChanged(stored), draft});
    settle();
  };

  raise();
  QQuickItem* alert = windowItem("overwriteButton");
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(windowItem("alertTitle")->property("text").toString(), "Changed elsewhere");
  EXPECT_EQ(windowItem("alertMessage")->property("text").toString(),
            "This entry was changed in another place while you were editing it.");
  EXPECT_EQ(windowItem("discardButton")->property("text").toString(), "Discard");
  screen->saveScreenshots("root-view-conflict");

  storage->calls.clear();
  screen->click(windowItem("discardButton"));
  settle();
  EXPECT_FALSE(object.view().navigator()->isShowingConflict());
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "loadProfiles"), 1) << "reloaded";
  EXPECT_FALSE(windowItem("overwriteButton") && windowItem("overwriteButton")->isVisible());

  raise();
  screen->click(windowItem("overwriteButton"));
  settle();
  EXPECT_FALSE(object.view().navigator()->isShowingConflict());
  EXPECT_EQ(model->library().profile(homeID)->name, "Mine") << "the draft over the stored record";

  raise();
  ASSERT_TRUE(windowItem("overwriteButton")->isVisible());
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(object.view().navigator()->isShowingConflict()) << "closing in any way clears the conflict";
}

}  // namespace
}  // namespace trelk::ui
