/*
 * Drives the real QML window with clicks and keys and checks what it shows, where the navigator
 * stands and which calls reach the storage. Each test arranges the harness first, then show()
 * builds the screen, whose start-up loads the arranged profiles into the model. After an input
 * that starts tasks, settle() must run before the checks, because the tasks wait on an executor
 * that moves only when told to. Network requests are recorded, so that a test can tell whether
 * displayed text caused one. The last test also takes away write access to the real settings
 * folder for a while, through a guard that gives it back.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QQuickItem>
#include <QTest>

#include "DesignSystem/testing/screen.h"
#include "ui/root_view_object.h"
#include "ui/testing/keyboard.h"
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
using testing::placeIn;

// Runs during static initialisation, so the variable is set before a fixture or the application
// can read it; the constant itself is only the means to run the lambda.
[[maybe_unused]] const bool buildInfoPlist = [] {
  qputenv("TRELK_INFO_PLIST", TRELK_BUILD_INFO_PLIST);
  return true;
}();

// The window's content over the real model, navigator, activation and uninstaller, in virtual time.
class RootViewScreenTest : public ::testing::Test, public testing::RootViewHarness {
 public:
  // The members, `object` among them, are already built when this body runs, so the two profiles
  // reach the model only through a later load. That is why a test can still change
  // storage->profiles until it calls show().
  RootViewScreenTest() {
    Profile home = profile(homeID, "Home", proxy("home.example"), 1);
    Profile work = profile(workID, "Work", proxy("work.example"), 2);
    home.revision = work.revision = 1;
    storage->profiles = {home, work};
    storage->device.selectedProfileID = homeID;
  }

  // A failed assertion here leaves only show(), not the test that called it.
  void show() {
    screen = std::make_unique<Screen>(
        QStringLiteral("import TrelkUi\nRootView {}\n"),
        QVariantMap{{QStringLiteral("view"), QVariant::fromValue(static_cast<QObject*>(&object))}},
        [this](QQmlEngine& engine) {
          // Attached through the engine callback because the screens need the clock and the opener
          // from the engine, and the network factory has to be in place before the engine first
          // uses the network.
          UiTime::attach(engine, time);
          UrlOpener::attach(engine, opener);
          engine.setNetworkAccessManagerFactory(&network);
        });
    ASSERT_NE(screen->root(), nullptr);
    settle();
  }
  // Tasks run first, then the Qt events that their results have posted. Without the second step,
  // bindings and deferred deletions could still show the state before the tasks.
  void settle() {
    main.runUntilIdle();
    QCoreApplication::processEvents();
  }

  QQuickItem* item(const char* name) { return screen->item(QString::fromLatin1(name)); }
  // An item anywhere in the window, the alert's included, or null.
  QQuickItem* windowItem(const char* name) {
    return findItem(screen->window().contentItem(), QString::fromLatin1(name));
  }
  // A hidden or absent bar gives its own text, so that a failed comparison tells it apart from a
  // bar whose title is empty.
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
  // Declared last and so destroyed first: the screen's engine and items still refer to the object,
  // the clock, the opener and the network factory above.
  std::unique_ptr<Screen> screen;
};

TEST_F(RootViewScreenTest, EachContentInItsOwnStackWithItsTitle) {
  struct Case {
    const char* name;
    std::function<void(RootViewScreenTest&)> arrange;
    const char* content;
    QString title;
  };
  // The cases run on one fixture and what they arrange stays. Onboarding has to come first, since
  // the disclosure accepted in the second case remains accepted, and uninstall comes last because
  // its content takes precedence over the others.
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
    // The tunnel helper case has already shown the window, because it needs the request that
    // showing makes; the other cases are shown here.
    if (!screen) show();
    EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join("\n").toStdString();
    ASSERT_NE(findItem(item("content"), QString::fromLatin1(c.content)), nullptr);
    EXPECT_EQ(barTitle(), c.title);
    EXPECT_FALSE(backShown()) << "the first page of a stack has no way back";
    screen->saveScreenshots(std::string("root-view-") + c.content);
    // Ends this window, so that the check for an existing screen makes the next case show a new
    // one.
    screen.reset();
  }
}

TEST_F(RootViewScreenTest, ContinueLeavesTheDisclosureForTheNextContent) {
  show();
  EXPECT_EQ(backend().submitted().size(), 1u) << "the activation was requested behind the disclosure";
  // The answer arrives while onboarding still takes precedence, so the page does not change yet;
  // the helper content appears only once Continue has stored the acceptance.
  backend().last().needsUserApproval();
  settle();
  screen->click(findItem(item("onboardingContent"), "continueButton"));
  settle();
  EXPECT_TRUE(disclosure.seen());
  ASSERT_NE(findItem(item("content"), "helperContent"), nullptr);
  screen->click(findItem(item("helperContent"), "tryAgain"));
  settle();
  // One request came from showing the window and one from Try again, which makes two.
  EXPECT_EQ(backend().submitted().size(), 2u);
  ASSERT_NE(findItem(item("content"), "mainContent"), nullptr) << "activating again shows the main stack";
}

// What a screen reader reads of the window at the first start: the page's title, the introduction, each
// card's title and text, and Continue.
TEST_F(RootViewScreenTest, AScreenReaderReadsTheWholeDisclosure) {
  show();
  QQuickItem* page = item("onboardingContent");
  ASSERT_NE(page, nullptr);
  auto text = [](QQuickItem* under, const char* name) {
    return findItem(under, QString::fromLatin1(name))->property("text").toString();
  };
  // The card texts are taken from the page itself, so this checks that they are read out and in
  // which order, not how they are worded. Only the title and the button's name are fixed here.
  QStringList read{"Your data", text(page, "introduction")};
  for (const char* card : {"keyringCard", "trackingCard", "updatesCard", "trafficCard"}) {
    QQuickItem* shown = findItem(page, QString::fromLatin1(card));
    read << text(shown, "cardTitle") << text(shown, "cardText");
  }
  read << "Continue";
  design::testing::expectReadOut(screen->window(), read);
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
  // This changes the storage alone; the model keeps its copy of the profile until refresh() loads
  // the library again.
  std::erase_if(storage->profiles, [](const Profile& p) { return p.id == homeID; });
  object.refresh();
  settle();
  EXPECT_EQ(windowItem("editorScreen"), nullptr) << "the page is empty";
  EXPECT_TRUE(backShown()) << "and the stack's own bar leads back";
  // The destination stays on the path though its profile has gone. Only the page's content
  // empties, which leaves an entry for the back button to remove.
  EXPECT_EQ(object.view().navigator()->path(),
            (navigation::Navigator::Path{AppDestination::editProfile(homeID)}));
}

// A profile's name and host are data wherever they show: the home page's title, the profile list's rows.
TEST_F(RootViewScreenTest, ProfileNamesAndHostsAreDrawnAsTheyAre) {
  // The first stored profile is the selected one, so its name is also the home page's title. Both
  // values are set before show(), whose start-up loads them.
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
  // Markup that was interpreted instead of drawn would have asked for its image by now. The
  // requests are joined into one text, so that a failure prints them.
  EXPECT_EQ(network.requestsUntilNow(screen->engine()).join(QLatin1Char(' ')).toStdString(), "")
      << "no text asked for its image";
}

TEST_F(RootViewScreenTest, TheConflictAlertOffersOverwriteAndDiscardAndClosesOnEscape) {
  acceptDisclosure();
  show();
  // A copy, because the discards below reload the library and the overwrite changes the record in
  // it.
  const Profile stored = *model->library().profile(homeID);
  Profile draft = stored;
  draft.name = "Mine";
  // Puts the conflict straight into the navigator, without an editor, so that the alert can be
  // raised three times from the same pair of records.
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

  // Showing the window has loaded profiles too; with the list cleared, the count of one below
  // belongs to Discard alone.
  storage->calls.clear();
  screen->click(windowItem("discardButton"));
  settle();
  EXPECT_FALSE(object.view().navigator()->isShowingConflict());
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "loadProfiles"), 1) << "reloaded";
  // The closed alert may be gone from the window or merely hidden, and both count as closed.
  EXPECT_FALSE(windowItem("overwriteButton") && windowItem("overwriteButton")->isVisible());

  raise();
  screen->click(windowItem("overwriteButton"));
  settle();
  EXPECT_FALSE(object.view().navigator()->isShowingConflict());
  EXPECT_EQ(model->library().profile(homeID)->name, "Mine") << "the draft over the stored record";

  // Escape answers as "Discard", the button with the cancel role: the newer record shows at once.
  raise();
  ASSERT_TRUE(windowItem("overwriteButton")->isVisible());
  storage->calls.clear();
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(object.view().navigator()->isShowingConflict());
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "loadProfiles"), 1) << "reloaded";
  EXPECT_FALSE(windowItem("overwriteButton") && windowItem("overwriteButton")->isVisible());
  // The calls are not cleared between the two Escape presses, so the count staying at one shows
  // that the second press caused no further reload.
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "loadProfiles"), 1)
      << "Escape without the alert discards nothing";
}

// The keyboard alone answers the alert: shown, it has the focus, Tab and Shift+Tab go round its two
// buttons and never to the page below, and Space presses the one that has the focus.
TEST_F(RootViewScreenTest, TheConflictAlertKeepsTheKeyboard) {
  acceptDisclosure();
  show();
  const Profile stored = *model->library().profile(homeID);
  Profile draft = stored;
  draft.name = "Mine";
  object.view().navigator()->setConflict(
      navigation::EditConflict{profiles::LibraryConflict::profileChanged(stored), draft});
  settle();
  QQuickItem* overwrite = windowItem("overwriteButton");
  QQuickItem* discard = windowItem("discardButton");
  ASSERT_TRUE(overwrite && discard);
  ASSERT_TRUE(overwrite->hasActiveFocus()) << "shown, the alert has the focus on its first button";
  testing::expectTabOrder(*screen, {discard, overwrite});
  // Two Tabs round two buttons end where they began. The focus is therefore on Discard both before
  // and after them, and that is the button Space presses below.
  QTest::keyClick(&screen->window(), Qt::Key_Tab);
  QTest::keyClick(&screen->window(), Qt::Key_Tab);
  EXPECT_TRUE(discard->hasActiveFocus()) << "round the alert's buttons";
  EXPECT_TRUE(design::testing::findItem(discard, "focusRing")->isVisible());
  screen->saveScreenshots("root-view-conflict-focused");
  storage->calls.clear();
  QTest::keyClick(&screen->window(), Qt::Key_Space);
  settle();
  EXPECT_FALSE(object.view().navigator()->isShowingConflict());
  EXPECT_EQ(std::count(storage->calls.begin(), storage->calls.end(), "loadProfiles"), 1) << "discarded";
}

// While the editor holds unsaved changes, no way of going back leaves it: the Back keys and the mouse's
// back button change nothing and what was typed stays. Clean again, each of them leads back.
TEST_F(RootViewScreenTest, AnEditorWithUnsavedChangesIsLeftOnlyThroughItsOwnButtons) {
  acceptDisclosure();
  show();
  screen->click(item("settingsItem"));
  settle();
  QQuickItem* editor = windowItem("editorScreen");
  ASSERT_NE(editor, nullptr);
  QQuickItem* name = findItem(editor, "nameField");
  // Exactly one entry: the editor lies directly on the home page, so a single step back empties
  // the path.
  const navigation::Navigator::Path editing{AppDestination::editProfile(homeID)};

  screen->click(name);
  // The letter lands behind the stored name, so "Home" becomes "Homex" and the editor has an
  // unsaved change.
  QTest::keyClick(&screen->window(), Qt::Key_X);
  ASSERT_EQ(name->property("text").toString(), "Homex");
  ASSERT_TRUE(findItem(editor, "cancelItem")->isVisible());
  EXPECT_FALSE(findItem(editor, "backButton")->isVisible());
  // A point well inside the editor, in the window's coordinates as mouseClick needs them: an
  // editor of 600 by 900 gives (300, 300), moved by the editor's own position.
  const QPoint middle = editor->mapToScene(QPointF(editor->width() / 2, editor->height() / 3)).toPoint();
  const struct {
    const char* name;
    std::function<void()> goBack;
  } ways[] = {
      {"Alt+Left", [&] { QTest::keyClick(&screen->window(), Qt::Key_Left, Qt::AltModifier); }},
      {"the mouse's back button", [&] { QTest::mouseClick(&screen->window(), Qt::BackButton, {}, middle); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    way.goBack();
    settle();
    EXPECT_EQ(object.view().navigator()->path(), editing);
    // Compares the item itself, since an editor closed and built again would look alike but would
    // have lost the typed text.
    EXPECT_EQ(windowItem("editorScreen"), editor) << "the same editor, with what was typed";
    EXPECT_EQ(name->property("text").toString(), "Homex");
  }

  // Undone, nothing is unsaved: the back button shows and every way leads back.
  screen->click(name);
  // Removing the "x" gives "Home" again, equal to the stored name. The editor counts as clean
  // because its values match, although it has been edited.
  QTest::keyClick(&screen->window(), Qt::Key_Backspace);
  ASSERT_FALSE(findItem(editor, "cancelItem")->isVisible());
  EXPECT_TRUE(findItem(editor, "backButton")->isVisible());
  // On the first turn the editor is still open from above and the path has to keep its single
  // entry; on the second, the way before has led back home, and the click opens the editor anew.
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    screen->click(item("settingsItem"));
    settle();
    ASSERT_EQ(object.view().navigator()->path(), editing);
    way.goBack();
    settle();
    EXPECT_TRUE(object.view().navigator()->path().empty());
    EXPECT_EQ(barTitle(), "Home");
  }
}

// The settings folder as this process cannot write it, root included (whose writes only the immutable
// attribute stops), until the guard ends.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    // Read permission stays because setImmutable opens the folder for reading. The mode has to
    // change before the attribute is set, since an immutable folder refuses a change of mode.
    std::filesystem::permissions(folder_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    setImmutable(true);
  }
  ~UnwritableFolder() { release(); }
  // The reverse order of the constructor: the attribute goes first, otherwise the mode could not
  // be changed back. A second call changes nothing more, so a test may release early and leave the
  // destructor to run as well.
  void release() {
    setImmutable(false);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
  }
  // Whether a file can no longer be made in it.
  bool holds() const {
    // Tries the effect instead of reading mode and flags, which would mislead for root. A probe
    // file that could be made is removed again.
    const std::filesystem::path probe = folder_ / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  void setImmutable(bool on) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures here are passed over in silence; holds() finds out whether the folder is still
    // writable.
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Changes the one bit and keeps the folder's other flags. With FS_IMMUTABLE_FL as 0x10,
      // flags of 0x80000 become 0x80010, and turning it off gives 0x80000 back.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }

  std::filesystem::path folder_;
};

TEST_F(RootViewScreenTest, ContinueOnAnUnwritableSettingsFolderSaysWhyAndStays) {
  const std::optional<std::filesystem::path> settings = defaults::settingsFolder();
  ASSERT_TRUE(settings.has_value());
  UnwritableFolder folder(*settings);
  // Skipping returns from the test, and the guard's destructor then restores the folder.
  if (!folder.holds()) GTEST_SKIP() << "the settings folder stays writable for this process";
  show();
  QQuickItem* onboarding = findItem(item("content"), "onboardingContent");
  ASSERT_NE(onboarding, nullptr);
  QQuickItem* error = findItem(onboarding, "continueError");
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->isVisible());

  screen->click(findItem(onboarding, "continueButton"));
  settle();
  EXPECT_FALSE(disclosure.seen());
  ASSERT_EQ(findItem(item("content"), "onboardingContent"), onboarding) << "the disclosure stays";
  EXPECT_TRUE(error->isVisible());
  // Only the folder's path is required in the message, so the rest of its wording can change
  // without breaking the test.
  const QString folderName = QString::fromStdString(settings->string());
  EXPECT_TRUE(error->property("text").toString().contains(folderName))
      << error->property("text").toString().toStdString();
  EXPECT_EQ(error->property("color").value<QColor>(),
            testing::resolved(design::RoleName::danger, design::ColorScheme::light));
  screen->grab();  // lays the bar out
  // Compared in the root's coordinates, as the two items may have different parents: the error has
  // to end above the line where the button starts.
  EXPECT_LT(placeIn(error, screen->root()).bottom(),
            placeIn(findItem(onboarding, "continueButton"), screen->root()).top())
      << "above the button";
  screen->saveScreenshots("root-view-disclosure-unwritable");

  // Once the folder can be written, Continue goes on.
  folder.release();
  // The same page and button are used again, which shows that a failed attempt leaves nothing
  // behind that blocks the next one.
  screen->click(findItem(onboarding, "continueButton"));
  settle();
  EXPECT_TRUE(disclosure.seen());
  EXPECT_EQ(findItem(item("content"), "onboardingContent"), nullptr);
}

}  // namespace
}  // namespace trelk::ui
