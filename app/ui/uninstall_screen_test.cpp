#include <gtest/gtest.h>
#include <QAccessible>
#include <QQuickItem>
#include <QSignalSpy>

#include "DesignSystem/action_appearance.h"
#include "DesignSystem/testing/screen.h"
#include "runtime/manual_executor.h"
#include "ui/links.h"
#include "ui/testing/held_uninstall_actions.h"
#include "ui/testing/keyboard.h"
#include "ui/testing/pages.h"
#include "ui/uninstaller_object.h"

namespace trelk::ui {
namespace {

using design::ActionAppearance;
using design::ColorScheme;
using design::RoleName;
using design::testing::findItem;
using design::testing::Screen;
using testing::expectInsets;
using testing::placeIn;
using testing::RecordingOpener;
using testing::resolved;

// The page over a stand-in that takes any face the uninstaller can have, for the faces' table.
const QString facesPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
UninstallScreen {
    property int quits: 0
    quitAction: function() { quits++ }
    uninstaller: QtObject {
        property int phase: UninstallerObject.Confirming
        property int step: UninstallerObject.StopTunnel
        property bool somethingFailed: false
        property bool finishesAfterRestart: false
        property bool deleteProfiles: false
        function start() {}
    }
}
)");

// The page over the app's adapter of a real uninstaller.
const QString adapterPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
UninstallScreen {
    property int quits: 0
    quitAction: function() { quits++ }
}
)");

// The state to show, in the order the tables fill it by position: {Finished, StopTunnel, true} is
// a finished run with a failure and no restart. A phase on its own leaves the step at StopTunnel
// and both flags off.
struct Face {
  UninstallerObject::Phase phase;
  UninstallerObject::Step step = UninstallerObject::StopTunnel;
  bool somethingFailed = false;
  bool finishesAfterRestart = false;
};

std::unique_ptr<Screen> facesScreen(RecordingOpener& opener, const Face& face) {
  auto screen = std::make_unique<Screen>(
      facesPage, QVariantMap{}, [&opener](QQmlEngine& engine) { UrlOpener::attach(engine, opener); });
  QObject* standIn = screen->root()->property("uninstaller").value<QObject*>();
  standIn->setProperty("phase", int(face.phase));
  standIn->setProperty("step", int(face.step));
  standIn->setProperty("somethingFailed", face.somethingFailed);
  standIn->setProperty("finishesAfterRestart", face.finishesAfterRestart);
  screen->grab();  // lays the bar out for the face
  return screen;
}

// Compares with the light scheme's colour for the role. The item must exist; `property` names the
// colour to read where it isn't `color`, and a failure prints the item's objectName.
void expectColour(const QQuickItem* item, RoleName name, const char* property = "color") {
  EXPECT_EQ(item->property(property).value<QColor>(), resolved(name, ColorScheme::light))
      << item->objectName().toStdString();
}

// The visible rows' content, top to bottom, by objectName.
QStringList visibleRows(Screen& screen) {
  QStringList names;
  // The result's order is this list's, not measured on the page, so a comparison tells which rows
  // show and not where they stand.
  for (const char* name :
       {"confirmIntro", "removedCard", "profilesCard", "progressCard", "reportCard", "lastStepCard"}) {
    QQuickItem* item = screen.item(name);
    // A row the page doesn't have counts the same as a hidden one. isVisible also takes the
    // parents into account, so a row inside a hidden parent is left out.
    if (item && item->isVisible()) names.append(name);
  }
  return names;
}

// Whether nothing of the bar shows: the list reaches the page's bottom.
void expectNoButtons(Screen& screen) {
  EXPECT_FALSE(screen.item("uninstallButton")->isVisible());
  EXPECT_FALSE(screen.item("quitButton")->isVisible());
  // The height is right only after a layout: facesScreen grabs once for it, and the run test grabs
  // again before it calls this.
  EXPECT_DOUBLE_EQ(screen.item("bottomBar")->height(), 0);
}

TEST(UninstallScreen, TheConfirmationAsksWithWhatGoesAndTheProfilesChoice) {
  RecordingOpener opener;
  auto screen = facesScreen(opener, {UninstallerObject::Confirming});
  // A warning fails the test with its text, even when the page looks right.
  EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join("\n").toStdString();
  EXPECT_EQ(screen->root()->property("title").toString(), "Uninstall Trelk proxy");
  EXPECT_EQ(visibleRows(*screen), (QStringList{"confirmIntro", "removedCard", "profilesCard"}));

  QQuickItem* intro = screen->item("confirmIntro");
  EXPECT_EQ(
      intro->property("text").toString(),
      "Trelk proxy removes everything it added to your computer. Then you remove the app itself with its "
      "package.");
  expectColour(intro, RoleName::textSecondary);
  const struct {
    const char* item;
    QString text;
  } removed[] = {
      {"removedConfiguration", "The VPN configuration kept by the tunnel helper"},
      {"removedHelper", "Your tunnel log kept by the tunnel helper"},
      {"removedData", "Settings and caches on this computer"},
  };
  // The rows have names of their own, but the parts inside them share theirs, so the search for a
  // part starts at its row.
  for (const auto& r : removed) {
    QQuickItem* item = screen->item(r.item);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(findItem(item, "removedText")->property("text").toString(), r.text);
    EXPECT_EQ(findItem(item, "removedSymbol")->property("name").toString(), "minus.circle");
    expectColour(findItem(item, "removedText"), RoleName::textPrimary);
  }
  QQuickItem* check = screen->item("deleteProfiles");
  EXPECT_EQ(check->property("text").toString(), "Also delete my profiles");
  EXPECT_FALSE(check->property("checked").toBool());
  EXPECT_FALSE(screen->item("checkMark")->isVisible());
  QQuickItem* note = screen->item("profilesNote");
  EXPECT_EQ(note->property("text").toString(),
            "Profiles are kept in your keyring on this computer. Deleting them removes them for good.");
  // A text that is cut short on the page still has its full `text`, so the comparison above can't
  // tell; `truncated` does.
  EXPECT_FALSE(note->property("truncated").toBool());
  expectColour(note, RoleName::textSecondary);

  QQuickItem* button = screen->item("uninstallButton");
  EXPECT_TRUE(button->isVisible());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->property("text").toString(), "Uninstall");
  EXPECT_EQ(button->property("kind").toInt(), ActionAppearance::Destructive);
  // The fill is a part inside the button, so this checks the colour it is given and not only the
  // kind that was asked for.
  EXPECT_EQ(findItem(button, "fill")->property("fillColor").value<QColor>(),
            resolved(RoleName::danger, ColorScheme::light));
  EXPECT_FALSE(screen->item("quitButton")->isVisible());
  // The button ends 8 above the page's bottom: on a page 720 high, at 712. The height is read from
  // the page, so the check holds for another size too.
  EXPECT_DOUBLE_EQ(placeIn(button, screen->root()).bottom(), screen->root()->height() - 8);

  expectInsets(*screen, {{"confirmIntro", 16, 8}, {"removedCard", 8, 8}, {"profilesCard", 8, 24}});
  screen->saveScreenshots("uninstall-confirm");
}

// The keyboard alone: the profiles' checkbox and then the button below; on the report, the button alone.
TEST(UninstallScreen, TheKeyboardReachesEveryControlInReadingOrder) {
  RecordingOpener opener;
  auto confirming = facesScreen(opener, {UninstallerObject::Confirming});
  testing::expectTabOrder(*confirming,
                          {confirming->item("deleteProfiles"), confirming->item("uninstallButton")});
  confirming->saveScreenshots("uninstall-focused-checkbox");
  auto finished = facesScreen(opener, {UninstallerObject::Finished});
  // The report's command can be selected with the mouse but is no Tab stop, so the list holds the
  // button alone.
  testing::expectTabOrder(*finished, {finished->item("quitButton")});
  finished->saveScreenshots("uninstall-focused-quit");
}

TEST(UninstallScreen, ProgressShowsTheStepUnderWayWithASpinnerAndNoButton) {
  // StopTunnel and RemoveConfiguration share one text, so the page reads the same through both
  // steps. The approval case leaves the step at its default, StopTunnel, and still expects a text
  // of its own: the phase decides before the step does.
  const struct {
    const char* name;
    Face face;
    QString text;
  } cases[] = {
      {"stop-tunnel",
       {UninstallerObject::Working, UninstallerObject::StopTunnel},
       "Removing the VPN configuration…"},
      {"configuration",
       {UninstallerObject::Working, UninstallerObject::RemoveConfiguration},
       "Removing the VPN configuration…"},
      {"helper",
       {UninstallerObject::Working, UninstallerObject::RemoveExtension},
       "Clearing your tunnel log in the tunnel helper…"},
      {"profiles", {UninstallerObject::Working, UninstallerObject::DeleteProfiles}, "Deleting profiles…"},
      {"data", {UninstallerObject::Working, UninstallerObject::ClearData}, "Clearing settings…"},
      {"approval",
       {UninstallerObject::WaitingForApproval},
       "The system asks you to confirm removing the tunnel helper's access."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOpener opener;
    // A new page for each case, so nothing left over from one face can affect the next.
    auto screen = facesScreen(opener, c.face);
    EXPECT_EQ(visibleRows(*screen), (QStringList{"progressCard"}));
    QQuickItem* text = screen->item("progressText");
    EXPECT_EQ(text->property("text").toString(), c.text);
    EXPECT_FALSE(text->property("truncated").toBool());
    expectColour(text, RoleName::textPrimary);
    EXPECT_TRUE(screen->item("spinner")->isVisible());
    expectNoButtons(*screen);
    expectInsets(*screen, {{"progressCard", 16, 8}});
    // The names are char pointers, and == between those would compare addresses; QByteArray makes
    // it compare the characters.
    if (QByteArray(c.name) == "helper" || QByteArray(c.name) == "approval") {
      screen->saveScreenshots(std::string("uninstall-") + c.name);
    }
  }
}

TEST(UninstallScreen, TheReportSaysWhatIsLeftAndTheLastStep) {
  const QString left =
      "Remove what's left by hand: the VPN configuration in /var/lib/trelk-tunneld, the tunnel helper with "
      "sudo "
      "systemctl disable --now trelk-tunneld.";
  // The four combinations of the two flags. A failure outweighs the restart: with both set, the
  // headline and the detail are those of the failure alone, and the sentence about restarting
  // shows when nothing failed.
  const struct {
    const char* name;
    bool failed;
    bool restart;
    QString headline;
    QString detail;
  } cases[] = {
      {"clean", false, false, "Everything is removed",
       "Nothing of Trelk proxy is left on this computer except the app itself."},
      {"restart", false, true, "Everything is removed",
       "The tunnel helper's access goes away after you restart your computer."},
      {"failed", true, false, "Some things weren't removed", left},
      {"failed-and-restart", true, true, "Some things weren't removed", left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOpener opener;
    // StopTunnel is there to reach the flags that come after it in Face; none of the expected
    // texts depends on a step.
    auto screen = facesScreen(
        opener, {UninstallerObject::Finished, UninstallerObject::StopTunnel, c.failed, c.restart});
    EXPECT_EQ(visibleRows(*screen), (QStringList{"reportCard", "lastStepCard"}));
    QQuickItem* headline = screen->item("reportHeadline");
    QQuickItem* detail = screen->item("reportDetail");
    EXPECT_EQ(headline->property("text").toString(), c.headline);
    EXPECT_EQ(detail->property("text").toString(), c.detail);
    EXPECT_FALSE(detail->property("truncated").toBool());
    expectColour(headline, RoleName::textPrimary);
    expectColour(detail, RoleName::textSecondary);

    EXPECT_EQ(screen->item("lastStepTitle")->property("text").toString(), "Last step");
    EXPECT_EQ(screen->item("lastStepText")->property("text").toString(),
              "Remove the Trelk proxy package to finish, in your software centre or with this command:");
    QQuickItem* command = screen->item("command");
    EXPECT_EQ(command->property("text").toString(), "sudo apt purge trelk-proxy");
    EXPECT_TRUE(command->property("selectByMouse").toBool()) << "the command can be selected and copied";
    EXPECT_TRUE(command->property("readOnly").toBool());
    expectColour(command, RoleName::textPrimary);

    QQuickItem* quit = screen->item("quitButton");
    EXPECT_TRUE(quit->isVisible());
    EXPECT_EQ(quit->property("text").toString(), "Open Software Centre and Quit");
    EXPECT_EQ(quit->property("kind").toInt(), ActionAppearance::Primary);
    EXPECT_FALSE(screen->item("uninstallButton")->isVisible());
    expectInsets(*screen, {{"reportCard", 16, 8}, {"lastStepCard", 8, 24}});
    screen->saveScreenshots(std::string("uninstall-report-") + c.name);
  }
}

// A screen reader reads each face whole, in order: the list of what goes with its note and the choice, the
// step under way, the report with the last step and its command; the list's symbols are not read.
TEST(UninstallScreen, AScreenReaderReadsEveryFaceInOrder) {
  // Shared by both finished cases: the last step is the same whether or not something failed, and
  // only the headline and the detail before it differ.
  const QString lastStep =
      "Remove the Trelk proxy package to finish, in your software centre or with this command:";
  const struct {
    const char* name;
    Face face;
    QStringList read;
  } cases[] = {
      {"confirming",
       {UninstallerObject::Confirming},
       {"Trelk proxy removes everything it added to your computer. Then you remove the app itself with its "
        "package.",
        "The VPN configuration kept by the tunnel helper", "Your tunnel log kept by the tunnel helper",
        "Settings and caches on this computer", "Also delete my profiles",
        "Profiles are kept in your keyring on this computer. Deleting them removes them for good.",
        "Uninstall"}},
      {"working",
       {UninstallerObject::Working, UninstallerObject::DeleteProfiles},
       {"Deleting profiles\u2026"}},
      {"waiting",
       {UninstallerObject::WaitingForApproval},
       {"The system asks you to confirm removing the tunnel helper's access."}},
      {"removed",
       {UninstallerObject::Finished},
       {"Everything is removed", "Nothing of Trelk proxy is left on this computer except the app itself.",
        "Last step", lastStep, "sudo apt purge trelk-proxy", "Open Software Centre and Quit"}},
      {"failed",
       {UninstallerObject::Finished, UninstallerObject::StopTunnel, true},
       {"Some things weren't removed",
        "Remove what's left by hand: the VPN configuration in /var/lib/trelk-tunneld, the tunnel helper with "
        "sudo systemctl disable --now trelk-tunneld.",
        "Last step", lastStep, "sudo apt purge trelk-proxy", "Open Software Centre and Quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOpener opener;
    auto screen = facesScreen(opener, c.face);
    design::testing::expectReadOut(screen->window(), c.read);
  }
}

TEST(UninstallScreen, TheCommandSelectsAndCopiesWhole) {
  RecordingOpener opener;
  auto screen = facesScreen(opener, {UninstallerObject::Finished});
  QQuickItem* command = screen->item("command");
  // Called on the item itself, so the test needs neither focus nor a mouse drag. The selection
  // must be the command with nothing around it, ready to paste into a terminal.
  QMetaObject::invokeMethod(command, "selectAll");
  EXPECT_EQ(command->property("selectedText").toString(), "sudo apt purge trelk-proxy");
}

TEST(UninstallScreen, TheLastButtonOpensTheSoftwareCentreAndQuits) {
  RecordingOpener opener;
  auto screen = facesScreen(opener, {UninstallerObject::Finished});
  screen->click(screen->item("quitButton"));
  // An assertion that ends the test, since the lines below read the first entry.
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], Links::softwareCentre());
  // The check above follows Links wherever it points; this one pins the address itself, so a
  // change in Links is noticed.
  EXPECT_EQ(opener.opened[0].toString(), "appstream://net.trelk.proxy") << "the app's identifier";
  // The page's quitAction only counts here, so the test process goes on after the click.
  EXPECT_EQ(screen->root()->property("quits").toInt(), 1);
}

// Over the real uninstaller: the checkbox is its choice, the button runs it once however often it is
// pressed, and the page follows the run to its report.
class UninstallRunTest : public ::testing::Test {
 protected:
  // The adapter is an initial property, so the page has its uninstaller from the first evaluation
  // of its bindings. It stays a member of the fixture, so a page can be destroyed without ending
  // the run behind it.
  std::unique_ptr<Screen> show() {
    return std::make_unique<Screen>(adapterPage,
                                    QVariantMap{{"uninstaller", QVariant::fromValue<QObject*>(&object)}},
                                    [this](QQmlEngine& engine) { UrlOpener::attach(engine, opener); });
  }

  // The order matters: the actions and the uninstaller take `main`, and the adapter takes the
  // uninstaller. Members are destroyed in reverse, so the executor goes after everything that was
  // built on it.
  runtime::ManualExecutor main;
  // Counts the calls of the other steps and keeps the helper's removal open in `removal` until the
  // test resolves it.
  std::shared_ptr<testing::HeldUninstallActions> actions =
      std::make_shared<testing::HeldUninstallActions>(main);
  std::shared_ptr<uninstall::Uninstaller> uninstaller = uninstall::Uninstaller::make(main, actions);
  UninstallerObject object{uninstaller};
  RecordingOpener opener;
};

TEST_F(UninstallRunTest, TheCheckboxIsTheUninstallersChoiceBothWays) {
  auto screen = show();
  QQuickItem* check = screen->item("deleteProfiles");
  // The result is read from the uninstaller first, so a box that changed only its own look would
  // fail.
  screen->click(check);
  EXPECT_TRUE(uninstaller->deleteProfiles());
  EXPECT_TRUE(screen->item("checkMark")->isVisible());
  expectColour(screen->item("checkBox"), RoleName::accent);
  screen->saveScreenshots("uninstall-confirm-profiles");
  // Changed from outside the page, after a click: had the click assigned `checked` itself, that
  // would have broken its binding and the box would stay checked.
  uninstaller->setDeleteProfiles(false);
  EXPECT_FALSE(check->property("checked").toBool()) << "the box follows the uninstaller";
  // The click has to start from the uninstaller's present value, now off, and not from the on that
  // the first click left.
  screen->click(check);
  EXPECT_TRUE(uninstaller->deleteProfiles());
  EXPECT_TRUE(check->property("checked").toBool());

  // Through accessibility: the press toggles the choice, and the box reports the state it shows.
  QAccessible::setActive(true);
  // One interface is kept and asked again after the presses below, so its state has to follow the
  // box and not stay as it was at this point.
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(check);
  ASSERT_NE(a11y, nullptr);
  EXPECT_TRUE(a11y->state().checkable);
  EXPECT_TRUE(a11y->state().checked);
  // From here the choice goes from on to off and back twice, first by the press and then by the
  // toggle action. Both directions are needed: an action that could only set the choice, or only
  // clear it, would pass half of them.
  screen->pressAccessibly(check);
  EXPECT_FALSE(uninstaller->deleteProfiles());
  EXPECT_FALSE(a11y->state().checked);
  screen->pressAccessibly(check);
  EXPECT_TRUE(uninstaller->deleteProfiles());
  EXPECT_TRUE(a11y->state().checked);
  // The toggle, which the desktop's bridge offers first, is the choice too, not the box alone.
  screen->actAccessibly(check, QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(uninstaller->deleteProfiles());
  EXPECT_FALSE(a11y->state().checked);
  screen->actAccessibly(check, QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(uninstaller->deleteProfiles());
  EXPECT_TRUE(a11y->state().checked);
  // Made after the changes above, so its count starts at zero; the check below is given that count
  // as the measure of what a press did.
  QSignalSpy changes(&object, &UninstallerObject::deleteProfilesChanged);
  screen->expectPressedOnlyWhileEnabled(check, [&changes] { return static_cast<int>(changes.count()); });
}

TEST_F(UninstallRunTest, TwoQuickPressesRunOnceAndThePageFollowsTheRun) {
  auto screen = show();
  // Turns the deletion of profiles on, so that the run has this step to carry out and the count at
  // the end can show it.
  screen->click(screen->item("deleteProfiles"));
  QQuickItem* button = screen->item("uninstallButton");
  // The executor isn't run until both presses are done, so the run is still at its start when the
  // page is checked: the phase is Working and the text is the one for stopping the tunnel.
  screen->click(button);
  // A second press that reaches the button before it is drawn away.
  QMetaObject::invokeMethod(button, "clicked");
  EXPECT_EQ(object.phase(), UninstallerObject::Working);
  EXPECT_FALSE(button->isVisible()) << "gone with the first change of state";
  EXPECT_EQ(screen->item("progressText")->property("text").toString(), "Removing the VPN configuration…");

  // Takes the run as far as the helper's removal, which stays unanswered; `removal` is filled by
  // then, and the page must show the wait for approval.
  main.runUntilIdle();
  ASSERT_TRUE(actions->removal.has_value());
  EXPECT_EQ(screen->item("progressText")->property("text").toString(),
            "The system asks you to confirm removing the tunnel helper's access.");
  // Lays the page out again, so that the bar's height is the one for the waiting phase.
  screen->grab();
  expectNoButtons(*screen);

  // The answer to the removal lets the run continue; the executor is run again below so that the
  // steps left get their turn.
  actions->removal->resolve(tunnel::ExtensionRemoval::done());
  main.runUntilIdle();
  // One call each although the button was pressed twice: the second press must neither start
  // another run nor leave one waiting for the first to end.
  EXPECT_EQ(actions->stops, 1);
  EXPECT_EQ(actions->configurationRemovals, 1);
  EXPECT_EQ(actions->profileDeletions, 1) << "the choice made on the page";
  EXPECT_EQ(actions->dataClearings, 1);
  EXPECT_EQ(screen->item("reportHeadline")->property("text").toString(), "Everything is removed");
  EXPECT_TRUE(screen->item("quitButton")->isVisible());
  // The run alone opens nothing; the software centre waits for the press of the quit button.
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(UninstallRunTest, TheRunGoesOnWhenThePageGoesAway) {
  auto screen = show();
  screen->click(screen->item("uninstallButton"));
  main.runUntilIdle();
  ASSERT_TRUE(actions->removal.has_value());
  // The page goes while the removal is still unanswered. The uninstaller and its adapter belong to
  // the fixture, so the answer below still reaches the run, and the phase can be read with no page
  // left.
  screen.reset();
  actions->removal->resolve(tunnel::ExtensionRemoval::done());
  main.runUntilIdle();
  // The run was waiting when the page went, so reaching Finished shows that it took up the answer
  // and ended without it.
  EXPECT_EQ(object.phase(), UninstallerObject::Finished);
  EXPECT_EQ(actions->dataClearings, 1);
}

}  // namespace
}  // namespace trelk::ui
