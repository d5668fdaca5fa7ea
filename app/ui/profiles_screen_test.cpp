/*
 * Loads the profile list's QML page against a model and checks what it draws, announces and calls.
 * A test makes a ProfileList, loads profiles into its model, then calls show(), which builds the
 * screen; rows, texts and calls can be looked up after that. The page takes its profiles and
 * selection from the model, but its action handlers only append to the page's own `calls` array. A
 * click therefore leaves the model's selection as it was, and a test that wants the mark to move
 * sets the selection on the model itself.
 */
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <QQuickItem>
#include <QTest>

#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"
#include "ui/testing/keyboard.h"
#include "ui/testing/screen_checks.h"
#include "ui/testing/screen_model.h"

namespace trelk::ui {
namespace {

using design::ColorScheme;
using design::RoleName;
using design::testing::findItem;
using design::testing::Screen;
using model::testing::profile;
using profiles::Profile;
using profiles::ProxyConfig;
using profiles::ProxyKind;
using testing::accessible;
using testing::ignoredByAccessibility;
using testing::resolved;

using model::testing::bareID;
using model::testing::homeID;
using model::testing::workID;
// Belongs to none of the profiles below, so a selection with this id matches no row.
const values::Uuid goneID = *values::Uuid::parse("44444444-4444-4444-8444-444444444444");

// The list as the root view builds it from the model, recording what its actions are called with.
const QString listPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
ProfilesScreen {
    required property ModelObject model
    implicitHeight: 480
    profiles: model.profiles
    selectedProfileID: model.selectedProfileID
    property var calls: []
    onSelect: function(id) { calls.push("select " + id) }
    onNewProfile: calls.push("newProfile")
    onRefresh: calls.push("refresh")
}
)");

// The one profile here with credentials. Its subtitle is expected to give away just the first
// letter of the user name and nothing of the password: "alice" becomes "a…@" before the host.
const Profile home = profile(homeID, "Home",
                             ProxyConfig{ProxyKind::socks5, "proxy.example.net", 1080, "alice",
                                         std::string(model::testing::kPassword)},
                             1);
const Profile work = profile(workID, "Work", ProxyConfig{ProxyKind::https, "10.0.0.2", 8443, "", ""}, 2);
// Has no proxy at all, which the row spells out as "No proxy" instead of leaving the subtitle
// empty.
const Profile bare = profile(bareID, "Bare", std::nullopt, 3);

// Joins the test model with the screen that shows it. The screen is a member of the derived class,
// so it is destroyed before the base and the page never outlives the model object it points to.
class ProfileList : public testing::ScreenModel {
 public:
  Screen& show() {
    // The page receives a plain pointer to the model object and finds it under the name of its
    // required property, "model".
    screen = std::make_unique<Screen>(
        listPage, QVariantMap{{"model", QVariant::fromValue(static_cast<QObject*>(&object))}});
    return *screen;
  }
  // Rows are named by position, so the same index gives another profile's row once the order
  // changes.
  QQuickItem* row(int index) { return screen->item(QStringLiteral("profileRow%1").arg(index)); }
  // Searches inside the one row, because the names of the texts repeat in each row.
  QString rowText(int index, const char* name) {
    return findItem(row(index), QString::fromLatin1(name))->property("text").toString();
  }
  // Reads the page's array in the order in which the actions were called.
  QStringList calls() { return screen->root()->property("calls").toStringList(); }

  std::unique_ptr<Screen> screen;
};

TEST(ProfilesScreen, RowsInTheLibrarysOrderWithTheSelectedOneMarked) {
  const struct {
    const char* name;
    std::optional<std::vector<Profile>> library;  // none: before the first load
    std::optional<values::Uuid> selected;
    // What the screen is given as the selection, where it differs from the model's (which repairs a
    // missing or unknown selection to the first profile).
    std::optional<QString> given;
    std::vector<std::pair<QString, QString>> rows;  // name and subtitle
    int marked;                                     // the row with the check mark; -1: none
  } cases[] = {
      {"empty", std::nullopt, std::nullopt, std::nullopt, {}, -1},
      {"one profile",
       std::vector<Profile>{home},
       homeID,
       std::nullopt,
       {{"Home", "socks5://a\u2026@proxy.example.net:1080"}},
       0},
      {"three profiles, the second selected",
       std::vector<Profile>{home, work, bare},
       workID,
       std::nullopt,
       {{"Home", "socks5://a\u2026@proxy.example.net:1080"},
        {"Work", "https://10.0.0.2:8443"},
        {"Bare", "No proxy"}},
       1},
      {"nothing selected",
       std::vector<Profile>{bare, home},
       bareID,
       QString(),
       {{"Bare", "No proxy"}, {"Home", "socks5://a\u2026@proxy.example.net:1080"}},
       -1},
      {"a selection no profile has",
       std::vector<Profile>{home, work},
       homeID,
       QString::fromStdString(goneID.string()),
       {{"Home", "socks5://a\u2026@proxy.example.net:1080"}, {"Work", "https://10.0.0.2:8443"}},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileList t;
    // The "empty" case skips the load, so the screen is built on a model that has not loaded a
    // library yet.
    if (c.library) t.load(*c.library, c.selected);
    Screen& s = t.show();
    // Set on the page after the load, past the model's repair. An optional that holds an empty
    // string still counts as given, which is how "nothing selected" differs from the cases that
    // keep the model's selection.
    if (c.given) s.root()->setProperty("selectedProfileID", *c.given);
    EXPECT_TRUE(s.warnings().isEmpty()) << s.warnings().join("\n").toStdString();
    EXPECT_EQ(s.root()->property("title").toString(), "Profiles");
    EXPECT_TRUE(t.screen->item("refreshItem")->isVisible());
    QQuickItem* button = s.item("newProfileButton");
    EXPECT_EQ(button->property("text").toString(), "New profile");
    EXPECT_EQ(button->property("kind").toInt(), 0) << "primary";
    // Pinned to the bottom: 16 at the sides, 12 below, right under the list.
    QQuickItem* list = s.item("profileList");
    QQuickItem* bar = s.item("bottomBar");
    // The list ends exactly where the bar starts, so the last row can neither slip under the
    // button nor leave a gap.
    EXPECT_DOUBLE_EQ(list->y() + list->height(), bar->y());
    // The button's own x and y are relative to its parent, so its corners are mapped to the root
    // before they are compared with the screen's edges.
    EXPECT_DOUBLE_EQ(button->mapToItem(s.root(), QPointF(0, 0)).x(), 16);
    EXPECT_DOUBLE_EQ(button->width(), Screen::width - 32);
    EXPECT_DOUBLE_EQ(button->mapToItem(s.root(), QPointF(0, button->height())).y(), s.root()->height() - 12);
    // Compared before the loop, which walks the expected rows and so would not notice a surplus
    // row.
    EXPECT_EQ(list->property("count").toInt(), static_cast<int>(c.rows.size()));

    double previousBottom = 0;
    for (int i = 0; i < static_cast<int>(c.rows.size()); ++i) {
      SCOPED_TRACE(i);
      QQuickItem* row = t.row(i);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(t.rowText(i, "profileName"), c.rows[i].first);
      EXPECT_EQ(t.rowText(i, "profileSubtitle"), c.rows[i].second);
      // With -1 as the marked row no index matches, so each row is expected to be unmarked.
      const bool selected = i == c.marked;
      EXPECT_EQ(findItem(row, "selectedMark")->isVisible(), selected);
      // The accessible element is the button inside the row, and it carries the selected state
      // that the hidden check mark would otherwise convey.
      QAccessibleInterface* a11y = accessible(findItem(row, "profileButton"));
      ASSERT_NE(a11y, nullptr);
      EXPECT_EQ(a11y->text(QAccessible::Name), c.rows[i].first);
      EXPECT_EQ(a11y->text(QAccessible::Description), c.rows[i].second);
      EXPECT_EQ(a11y->state().selected, selected);
      EXPECT_TRUE(ignoredByAccessibility(findItem(row, "selectedMark"))) << "the check mark is not announced";
      // 16 above the first row, 4 above the others, 8 below each: consecutive rows 12 apart.
      QQuickItem* content = findItem(row, "cardRowContent");
      const double top = content->mapToItem(list, QPointF(0, 0)).y();
      // The first row's content starts at 16. If it were 40 high it would end at 56, and the
      // second would start at 56 + 8 + 4 = 68.
      EXPECT_DOUBLE_EQ(top, i == 0 ? 16 : previousBottom + 12);
      EXPECT_DOUBLE_EQ(content->mapToItem(list, QPointF(0, 0)).x(), 16);
      previousBottom = top + content->height();
    }
    // A screen reader reads the toolbar, each row's name and subtitle, and the button; not the mark.
    QStringList read{"Refresh"};
    // For Home and Work the order is Refresh, Home, its subtitle, Work, its subtitle, New profile.
    for (const auto& [name, subtitle] : c.rows) read << name << subtitle;
    read << "New profile";
    design::testing::expectReadOut(s.window(), read);
    // The scheme is switched on the living screen, so the colours have to follow the change and
    // not just be right at creation.
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
      s.setScheme(scheme);
      // The point (4, 4) is in the bar's margin, left of the button that starts at 16, so it shows
      // the bar's own background.
      EXPECT_TRUE(design::testing::near(s.pixel(bar, {4, 4}), resolved(RoleName::canvas, scheme)));
      // Without rows there are no texts or marks to look up.
      if (c.rows.empty()) continue;
      EXPECT_EQ(findItem(t.row(0), "profileName")->property("color").value<QColor>(),
                resolved(RoleName::textPrimary, scheme));
      EXPECT_EQ(findItem(t.row(0), "profileSubtitle")->property("color").value<QColor>(),
                resolved(RoleName::textSecondary, scheme));
      if (c.marked >= 0) {
        EXPECT_EQ(findItem(t.row(c.marked), "selectedMark")->property("color").value<QColor>(),
                  resolved(RoleName::tint, scheme));
      }
    }
    // Spaces and commas are both replaced, so "three profiles, the second selected" ends in
    // "three-profiles--the-second-selected", with two dashes where the comma was.
    std::string file = std::string("profiles-screen-") + c.name;
    std::replace(file.begin(), file.end(), ' ', '-');
    std::replace(file.begin(), file.end(), ',', '-');
    s.saveScreenshots(file);
  }
}

// Drives each action by pointer, shortcut and accessibility, and expects the same recorded call
// whichever way it was triggered.
TEST(ProfilesScreen, RowsRefreshAndNewProfileCallTheirActions) {
  ProfileList t;
  t.load({home, work}, homeID);
  Screen& s = t.show();
  s.click(t.row(1));
  s.click(t.row(0));  // the selected row too
  s.click(s.item("refreshItem"));
  // The shortcut accounts for the second of the two adjacent "refresh" entries expected below.
  QTest::keyClick(&s.window(), Qt::Key_R, Qt::ControlModifier);
  s.click(s.item("newProfileButton"));
  // The same controls pressed through accessibility.
  s.pressAccessibly(findItem(t.row(1), "profileButton"));
  s.pressAccessibly(s.item("refreshItem"));
  s.pressAccessibly(s.item("newProfileButton"));
  // From here on these names hide the profiles of the same name and stand for the id texts that
  // the page records.
  const QString home = QString::fromStdString(homeID.string());
  const QString work = QString::fromStdString(workID.string());
  // Five entries come from the clicks and the shortcut, three from the accessible presses. The
  // repeated select of Home shows that a row reports a press even if it is already selected.
  EXPECT_EQ(t.calls(), (QStringList{"select " + work, "select " + home, "refresh", "refresh", "newProfile",
                                    "select " + work, "refresh", "newProfile"}));
  // Comes after the exact comparison, since these presses can add calls. The helper is given the
  // number of calls so far as its measure of whether a press got through.
  for (QQuickItem* control :
       {findItem(t.row(1), "profileButton"), s.item("refreshItem"), s.item("newProfileButton")})
    s.expectPressedOnlyWhileEnabled(control, [&t] { return static_cast<int>(t.calls().size()); });
  // The model's selection moves the mark.
  t.model->setSelectedProfileID(workID);
  // The earlier clicks on Work were merely recorded, so this change of the model is what takes the
  // mark from row 0 to row 1.
  EXPECT_FALSE(findItem(t.row(0), "selectedMark")->isVisible());
  EXPECT_TRUE(findItem(t.row(1), "selectedMark")->isVisible());
}

// The keyboard alone reaches the toolbar's item, each row from the top and the button below the list.
TEST(ProfilesScreen, TheKeyboardReachesEveryControlInReadingOrder) {
  ProfileList t;
  t.load({home, work, bare}, homeID);
  Screen& s = t.show();
  testing::expectTabOrder(
      s, {s.item("refreshItem"), findItem(t.row(0), "profileButton"), findItem(t.row(1), "profileButton"),
          findItem(t.row(2), "profileButton"), s.item("newProfileButton")});
  // Back at the toolbar's item: two presses to the second row.
  QTest::keyClick(&s.window(), Qt::Key_Tab);
  QTest::keyClick(&s.window(), Qt::Key_Tab);
  // Stops the test here if the focus is elsewhere, because the space key below goes to whichever
  // control has it.
  ASSERT_TRUE(findItem(t.row(1), "profileButton")->hasActiveFocus());
  EXPECT_TRUE(findItem(findItem(t.row(1), "profileButton"), "focusRing")->isVisible());
  s.saveScreenshots("profiles-focused-row");
  QTest::keyClick(&s.window(), Qt::Key_Space);
  // A single entry also shows that moving the focus through the controls calls no action.
  EXPECT_EQ(t.calls(), QStringList{"select " + QString::fromStdString(workID.string())});
}

// Compares item pointers from before and after a reload: the list must move its existing row items
// along with their profiles, not rebuild them or refill them by position.
TEST(ProfilesScreen, ARowKeepsItsIdentityWhenItsProfileIsRenamedOrJoinedByAnother) {
  ProfileList t;
  t.load({home, work}, homeID);
  t.show();
  QQuickItem* homeRow = t.row(0);
  QQuickItem* workRow = t.row(1);
  // Changes the stored profiles behind the model's back, so the screen learns of them through the
  // load below.
  t.storage->profiles[1].name = "Work laptop";
  // Turns Home, Work into Bare, Home, Work: Home's row moves from index 0 to 1 and Work's from 1
  // to 2.
  t.storage->profiles.insert(t.storage->profiles.begin(), bare);  // an older profile comes first
  t.model->loadLibrary();
  t.screen->grab();  // lays the list out anew, as the next frame does
  EXPECT_EQ(t.row(1), homeRow);
  EXPECT_EQ(t.row(2), workRow);
  EXPECT_EQ(t.rowText(2, "profileName"), "Work laptop");
  EXPECT_EQ(t.rowText(0, "profileName"), "Bare");
  // The reused item must also take on its new position's spacing: its top margin drops from 16 to
  // 4.
  EXPECT_DOUBLE_EQ(findItem(t.row(1), "cardRowContent")->y(), 4) << "no longer the first row";
}

}  // namespace
}  // namespace trelk::ui
