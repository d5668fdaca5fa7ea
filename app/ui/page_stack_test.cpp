/*
 * Runs the QML page stack against a real navigator and checks that the two stay in step. Paths set
 * on the navigator must appear as pages above the home page, and going back in the stack must
 * write the shortened path to the navigator. The tests count path notifications to catch writes
 * that are repeated or needless, and compare page pointers to tell a kept page from one made anew.
 * The last test leaves the screen's own controls aside and calls the object as QML would.
 */
#include <memory>

#include <gtest/gtest.h>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "DesignSystem/testing/screen.h"
#include "navigation/navigator.h"
#include "ui/navigator_object.h"
#include "ui/testing/screen_checks.h"

namespace trelk::ui {
namespace {

using design::testing::Screen;
using navigation::AppDestination;
using navigation::Navigator;

const values::Uuid a = *values::Uuid::parse("11111111-1111-4111-8111-111111111111");
const values::Uuid b = *values::Uuid::parse("22222222-2222-4222-8222-222222222222");

// A stack whose pages name their destination: the editor's pages by one component, every other kind by
// another, and the uninstall page by none, so that it shows the stack's empty page.
const QString stackPage = QStringLiteral(R"(
import QtQuick
import DesignSystem
import TrelkUi
Rectangle {
    id: page
    required property QtObject navigator
    property alias stack: stack
    implicitHeight: 300
    color: Role.canvas
    Component {
        id: editor
        Text {
            property var destination
            property bool refusesBack: false
            text: "editor " + (destination.profileID || "new")
            color: Role.textPrimary
        }
    }
    Component {
        id: plain
        Text { property var destination; text: destination.kind; color: Role.textPrimary }
    }
    PageStack {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        navigator: page.navigator
        home: Component { Text { text: "home"; color: Role.textPrimary } }
        pageFor: function(destination) {
            if (destination.kind === "uninstall") return null
            return destination.kind === "editProfile" || destination.kind === "newProfile" ? editor : plain
        }
    }
}
)");

class PageStackTest : public ::testing::Test {
 protected:
  // The members declared below are already built when this body runs, so the navigator can be
  // observed here. This counter listens to the navigator itself, beside the signal of the object.
  PageStackTest() {
    navigator->addObserver([this](Navigator::Member m) {
      if (m == Navigator::Member::path) ++pathNotifications;
    });
  }

  // The texts of the stack's pages, bottom first.
  QStringList pages() {
    QStringList texts;
    const int depth = screen.item("stack")->property("depth").toInt();
    for (int i = 0; i < depth; ++i) {
      QQuickItem* shown = page(i);
      // A missing page gives a question mark, so the comparison fails with a readable list instead
      // of a null pointer.
      texts.append(shown ? shown->property("text").toString() : QStringLiteral("?"));
    }
    return texts;
  }
  QString top() { return pages().isEmpty() ? QString() : pages().back(); }
  // Index 0 is the home page, so the page of path entry 0 is at index 1. The result stays null if
  // the call gives no item.
  QQuickItem* page(int index) {
    QQuickItem* found = nullptr;
    QMetaObject::invokeMethod(screen.item("stack"), "get", Q_RETURN_ARG(QQuickItem*, found),
                              Q_ARG(int, index));
    return found;
  }
  void goBack() { QMetaObject::invokeMethod(screen.item("stack"), "goBack"); }

  // Destruction runs in reverse, so the screen goes before the object its QML is bound to, and the
  // object before its own reference to the navigator.
  std::shared_ptr<Navigator> navigator = std::make_shared<Navigator>();
  NavigatorObject object{navigator};
  Screen screen{stackPage,
                {{QStringLiteral("navigator"), QVariant::fromValue(static_cast<QObject*>(&object))}}};
  int pathNotifications = 0;
};

TEST_F(PageStackTest, ShowsThePathAboveTheHomePage) {
  EXPECT_TRUE(screen.warnings().isEmpty()) << screen.warnings().join("\n").toStdString();
  EXPECT_EQ(pages(), QStringList{"home"});
  // All cases run on one stack, each path replacing the one before. The third case therefore
  // starts with the editor of the first identifier on top and must show the second, although the
  // kind of page is the same.
  const struct {
    const char* name;
    Navigator::Path path;
    QStringList pages;
  } cases[] = {
      {"one page", {AppDestination::profiles()}, {"home", "profiles"}},
      {"an editor above the list",
       {AppDestination::profiles(), AppDestination::editProfile(a)},
       {"home", "profiles", "editor " + QString::fromStdString(a.string())}},
      {"another profile's editor replaces the page",
       {AppDestination::profiles(), AppDestination::editProfile(b)},
       {"home", "profiles", "editor " + QString::fromStdString(b.string())}},
      {"the new profile's editor",
       {AppDestination::profiles(), AppDestination::newProfile()},
       {"home", "profiles", "editor new"}},
      {"a page the stack cannot make is empty",
       {AppDestination::account(), AppDestination::uninstall()},
       {"home", "account", ""}},
      {"the same page twice",
       {AppDestination::account(), AppDestination::account()},
       {"home", "account", "account"}},
      {"home", {}, {"home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    navigator->setPath(c.path);
    EXPECT_EQ(pages(), c.pages);
  }
  EXPECT_TRUE(screen.warnings().isEmpty()) << screen.warnings().join("\n").toStdString();
  // The pointers are kept to show later that these very items are still in the stack, which equal
  // texts could not prove.
  QQuickItem* home = page(0);
  navigator->push(AppDestination::account());
  QQuickItem* account = page(1);
  navigator->openEditor(a);
  EXPECT_EQ(top(), "editor " + QString::fromStdString(a.string()));
  EXPECT_EQ(page(0), home) << "the home page stays under every path";
  // The path grew from the account page to the account page with an editor above it, so the first
  // entry is common to both.
  EXPECT_EQ(page(1), account) << "a page of the path's common beginning is kept, not made anew";
  EXPECT_FALSE(account->isVisible()) << "only the top page shows";
  screen.saveScreenshots("page-stack");
  navigator->closeEditor();
  EXPECT_EQ(pages(), (QStringList{"home", "account"}));
  navigator->popToRoot();
  EXPECT_EQ(pages(), QStringList{"home"});
}

TEST_F(PageStackTest, GoingBackWritesTheShortenedPathOnce) {
  navigator->setPath(
      {AppDestination::account(), AppDestination::dataDisclosure(), AppDestination::uninstall()});
  QSignalSpy changed(&object, &NavigatorObject::pathChanged);
  // Setting the path above was counted as well; the spy was made after it and already starts at
  // zero.
  pathNotifications = 0;

  goBack();
  EXPECT_EQ(navigator->path(),
            (Navigator::Path{AppDestination::account(), AppDestination::dataDisclosure()}));
  // One step back is one write. A second would mean that the stack answered the navigator's
  // notification by assigning the path again.
  EXPECT_EQ(pathNotifications, 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(top(), "dataDisclosure");

  // The platform's back navigation: the Back key and the mouse's back button.
  QTest::keyClick(&screen.window(), Qt::Key_Left, Qt::AltModifier);
  // The second step back leaves one page of the three.
  EXPECT_EQ(navigator->path(), Navigator::Path{AppDestination::account()});
  EXPECT_EQ(pages(), (QStringList{"home", "account"}));
  QTest::mouseClick(&screen.window(), Qt::BackButton, {}, QPoint(200, 150));
  EXPECT_TRUE(navigator->path().empty());
  EXPECT_EQ(pages(), QStringList{"home"});
  // One notification for each of the three ways used: the stack's own function, the key and the
  // mouse button.
  EXPECT_EQ(pathNotifications, 3);

  // On the home page there is nothing to go back to, and nothing is assigned.
  goBack();
  QTest::keyClick(&screen.window(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(pathNotifications, 3);
  EXPECT_EQ(changed.count(), 3);
}

TEST_F(PageStackTest, APageThatRefusesBackIsLeftByNoWayOfGoingBack) {
  navigator->setPath({AppDestination::profiles(), AppDestination::editProfile(a)});
  QQuickItem* stack = screen.item("stack");
  // Index 2, because the home page and the list of profiles lie below it.
  QQuickItem* editor = page(2);
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(stack->property("canGoBack").toBool());
  editor->setProperty("refusesBack", true);
  // The answer follows the top page's property at once, with no change of the path.
  EXPECT_FALSE(stack->property("canGoBack").toBool());
  // Reset so that zero below also rules out a path that was shortened and then put back.
  pathNotifications = 0;

  goBack();
  QTest::keyClick(&screen.window(), Qt::Key_Left, Qt::AltModifier);
  QTest::keyClick(&screen.window(), Qt::Key_Back);
  QTest::mouseClick(&screen.window(), Qt::BackButton, {}, QPoint(200, 150));
  EXPECT_EQ(pathNotifications, 0);
  EXPECT_EQ(navigator->path().size(), 2u);
  // The same pointer shows that the editor was not rebuilt, which would have lost what was typed
  // in it.
  EXPECT_EQ(page(2), editor) << "the page stays, with what it holds";

  // Once it lets go, each way leads back again.
  editor->setProperty("refusesBack", false);
  EXPECT_TRUE(stack->property("canGoBack").toBool());
  QTest::keyClick(&screen.window(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(navigator->path(), Navigator::Path{AppDestination::profiles()});
  // The plain page does not declare the property at all, and that has to count as not refusing.
  EXPECT_TRUE(stack->property("canGoBack").toBool()) << "the page below refuses nothing";
  QTest::mouseClick(&screen.window(), Qt::BackButton, {}, QPoint(200, 150));
  EXPECT_TRUE(navigator->path().empty());
  EXPECT_FALSE(stack->property("canGoBack").toBool()) << "nothing to go back to from the home page";
}

TEST_F(PageStackTest, AssigningThePathFromQmlGoesThroughTheNavigatorsComparison) {
  navigator->setPath({AppDestination::profiles(), AppDestination::editProfile(a)});
  pathNotifications = 0;
  // Reading and assigning the list takes each page to a map and back, so the navigator can find it
  // equal only if nothing is lost on the way, the identifier included.
  const QVariantList same = object.path();
  object.setPath(same);
  EXPECT_EQ(pathNotifications, 0) << "the same path again is no change";
  EXPECT_EQ(same.at(1).toMap().value("kind"), "editProfile");
  EXPECT_EQ(same.at(1).toMap().value("profileID"), QString::fromStdString(a.string()));

  // A list that holds something other than a page leaves the path alone.
  object.setPath({QVariantMap{{"kind", "profiles"}}, QVariantMap{{"kind", "settings"}}});
  // The kind is known here but the identifier cannot be parsed, which must drop the list just as
  // the unknown kind above does.
  object.setPath({QVariantMap{{"kind", "editProfile"}, {"profileID", "not an identifier"}}});
  EXPECT_EQ(pathNotifications, 0);
  EXPECT_EQ(navigator->path().size(), 2u);

  object.push("account");
  object.push("editProfile");  // the editor of a profile needs its identifier
  object.openEditor(QString::fromStdString(b.string()));
  EXPECT_EQ(navigator->path().back(), AppDestination::editProfile(b));
  // Two of the three calls notify, the account page and the editor; the push without an identifier
  // does nothing.
  EXPECT_EQ(pathNotifications, 2);
  object.closeEditor();
  object.closeEditor();  // the account page stays
  EXPECT_EQ(navigator->path().back(), AppDestination::account());
  // The first close removes the editor and notifies. The second finds the account page on top and
  // stays silent, so the total goes from 2 to 3.
  EXPECT_EQ(pathNotifications, 3);
  object.popToRoot();
  object.popToRoot();
  // Both calls count, 3 and 2 making 5, although the path was already empty at the second;
  // assigning an equal path is silent, as shown above.
  EXPECT_EQ(pathNotifications, 5) << "emptying the path always notifies";
  EXPECT_EQ(pages(), QStringList{"home"});
}

}  // namespace
}  // namespace trelk::ui
