#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"
#include "runtime/manual_executor.h"
#include "ui/profile_editor.h"
#include "ui/profile_editor_object.h"
#include "ui/testing/keyboard.h"
#include "ui/testing/outside_text.h"
#include "ui/testing/recorded_editor_actions.h"
#include "ui/translation.h"

namespace trelk::ui {
namespace {

using design::ColorScheme;
using design::RoleName;
using design::testing::Screen;
using profiles::IPCheckError;
using profiles::IPInfoResult;
using profiles::Profile;
using profiles::ProxyCheckResult;
using profiles::ProxyConfig;
using profiles::ProxyKind;

const QString editorPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
ProfileEditorScreen {
    property int backs: 0
    onBack: backs++
}
)");

// A page too short for its content, so that the results area lies below the visible part.
const QString shortEditorPage = QStringLiteral(R"(
import QtQuick
import TrelkUi
ProfileEditorScreen {
    implicitHeight: 420
}
)");

const ProxyConfig homeProxy{ProxyKind::socks5, "proxy.example.net", 1080, "alice", "s3cret-pw"};

Profile stored(std::optional<ProxyConfig> proxy) {
  Profile p;
  p.id = *values::Uuid::parse("11111111-1111-4111-8111-111111111111");
  p.name = "Home";
  p.proxy = std::move(proxy);
  p.revision = 2;
  return p;
}

QColor resolved(RoleName name, ColorScheme scheme = ColorScheme::light) {
  return design::role(name).resolve(scheme);
}

// The Accessible attached object that QML made for an item; null when the item has none.
QObject* accessible(const QQuickItem* item) {
  for (QObject* child : item->children()) {
    if (QByteArray(child->metaObject()->className()) == "QQuickAccessibleAttached") return child;
  }
  return nullptr;
}

// An editor page over a plain editor whose callbacks record what they are given; checks end when the
// test says so.
class EditorScreenTest : public ::testing::Test {
 public:
  void open(std::optional<Profile> profile, const QString& qml = editorPage) {
    ProfileEditorActions actions = recorded.actions(profile.has_value());
    // The page of an earlier case goes before the editor it shows.
    screen.reset();
    object.reset();
    editor = ProfileEditor::make(main, std::move(profile), std::move(actions));
    object = std::make_unique<ProfileEditorObject>(editor);
    screen = std::make_unique<Screen>(
        qml, QVariantMap{{QStringLiteral("editor"), QVariant::fromValue(object.get())}},
        [this](QQmlEngine& engine) { engine.setNetworkAccessManagerFactory(&network); });
    ASSERT_NE(screen->root(), nullptr);
  }

  QQuickItem* item(const char* name) const { return screen->item(QString::fromLatin1(name)); }
  QString text(const char* name) const { return item(name)->property("text").toString(); }
  bool shown(const char* name) const { return item(name)->isVisible(); }

  // Focuses a field by clicking it and types into it with key events.
  void typeInto(const char* field, const QString& keys) {
    screen->click(item(field));
    for (const QChar c : keys) QTest::keyClick(&screen->window(), c.toLatin1());
  }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(&screen->window(), k, modifiers);
  }
  // Empties a field as a user does: all selected, then deleted.
  void clear(const char* field) {
    screen->click(item(field));
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_Backspace);
  }

  void finishCheck(checker::CheckOutcome outcome) {
    main.runUntilIdle();
    ASSERT_FALSE(recorded.pending.empty());
    recorded.pending.back().resolve(std::move(outcome));
    main.runUntilIdle();
  }

  runtime::ManualExecutor main;
  testing::RecordingNetworkAccess network;
  testing::RecordedEditorActions recorded{main};
  std::shared_ptr<ProfileEditor> editor;
  std::unique_ptr<ProfileEditorObject> object;
  std::unique_ptr<Screen> screen;
};

// The page's main states, each reached by typing and clicking as a user does, checked by what it shows.
TEST_F(EditorScreenTest, EachStateShowsItsTitleButtonsAndValidationLine) {
  const struct Case {
    const char* name;
    std::optional<ProxyConfig> proxy;  // of the stored profile
    bool isNew;
    std::function<void(EditorScreenTest&)> edit;
    bool dirty;  // back button hidden, Cancel shown
    bool canSave;
    bool canCheck;
    QString validation;  // empty: no line
  } cases[] = {
      {"editor-new", std::nullopt, true, [](EditorScreenTest&) {}, false, false, false, ""},
      {"editor-new-spaces", std::nullopt, true, [](EditorScreenTest& t) { t.typeInto("nameField", "   "); },
       true, false, false, ""},
      {"editor-new-name", std::nullopt, true, [](EditorScreenTest& t) { t.typeInto("nameField", "Work"); },
       true, true, false, ""},
      {"editor-new-http-only", std::nullopt, true,
       [](EditorScreenTest& t) {
         t.typeInto("nameField", "Work");
         t.screen->click(t.item("kindHTTP"));
       },
       true, true, false, ""},
      {"editor-host-no-port", std::nullopt, true,
       [](EditorScreenTest& t) {
         t.typeInto("nameField", "Work");
         t.typeInto("addressField", "10.0.0.1");
       },
       true, false, false, ""},
      {"editor-port-zero", std::nullopt, true,
       [](EditorScreenTest& t) {
         t.typeInto("nameField", "Work");
         t.typeInto("addressField", "10.0.0.1");
         t.typeInto("portField", "0");
       },
       true, false, false, QString::fromUtf8("Port 0 is outside the range 1\u201365535")},
      {"editor-port-text", std::nullopt, true,
       [](EditorScreenTest& t) {
         t.typeInto("addressField", "10.0.0.1");
         t.typeInto("portField", "abc");
       },
       true, false, false, QString::fromUtf8("Port -1 is outside the range 1\u201365535")},
      {"editor-password-without-login", std::nullopt, true,
       [](EditorScreenTest& t) {
         t.typeInto("nameField", "Work");
         t.typeInto("addressField", "10.0.0.1");
         t.typeInto("portField", "1080");
         t.typeInto("passwordField", "pw");
       },
       true, false, false, "Password is set without a login"},
      {"editor-password-no-host", std::nullopt, true,
       [](EditorScreenTest& t) {
         t.typeInto("nameField", "Work");
         t.typeInto("passwordField", "pw");
       },
       true, false, false, ""},
      {"editor-new-valid", std::nullopt, true,
       [](EditorScreenTest& t) {
         t.typeInto("nameField", "Work");
         t.typeInto("addressField", "10.0.0.1");
         t.typeInto("portField", "3128");
       },
       true, true, true, ""},
      {"editor-stored", homeProxy, false, [](EditorScreenTest&) {}, false, false, true, ""},
      {"editor-stored-trailing-space", homeProxy, false,
       [](EditorScreenTest& t) {
         t.screen->click(t.item("nameField"));
         t.key(Qt::Key_End);
         t.key(Qt::Key_Space);
       },
       true, false, true, ""},
      {"editor-stored-leading-zero", homeProxy, false,
       [](EditorScreenTest& t) {
         t.screen->click(t.item("portField"));
         t.key(Qt::Key_Home);
         t.key(Qt::Key_0);
       },
       true, false, true, ""},
      {"editor-stored-cleared", homeProxy, false,
       [](EditorScreenTest& t) {
         for (const char* field : {"addressField", "portField", "loginField", "passwordField"})
           t.clear(field);
       },
       true, true, false, ""},
      {"editor-stored-no-proxy-kind", std::nullopt, false,
       [](EditorScreenTest& t) { t.screen->click(t.item("kindHTTPS")); }, true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.isNew ? std::nullopt : std::optional(stored(c.proxy)));
    c.edit(*this);
    EXPECT_EQ(text("pageTitle"), c.isNew ? "New profile" : "Profile");
    EXPECT_EQ(shown("backButton"), !c.dirty);
    EXPECT_EQ(shown("cancelItem"), c.dirty);
    QQuickItem* save = item("saveButton");
    EXPECT_EQ(save->property("text").toString(), c.isNew ? "Create" : "Save");
    EXPECT_EQ(save->isEnabled(), c.canSave);
    EXPECT_DOUBLE_EQ(save->opacity(), c.canSave ? 1.0 : 0.4);
    EXPECT_EQ(item("checkButton")->isEnabled(), c.canCheck);
    EXPECT_DOUBLE_EQ(item("checkButton")->opacity(), c.canCheck ? 1.0 : 0.4);
    EXPECT_EQ(shown("deleteButton"), !c.isNew);
    EXPECT_EQ(shown("validationLine"), !c.validation.isEmpty());
    if (!c.validation.isEmpty()) {
      EXPECT_EQ(text("validationLine"), c.validation);
      EXPECT_EQ(item("validationLine")->property("color").value<QColor>(), resolved(RoleName::danger));
    }
    EXPECT_FALSE(shown("saveErrorLine"));
    EXPECT_FALSE(shown("resultCard"));
    EXPECT_FALSE(shown("errorCard"));
    EXPECT_FALSE(shown("deleteAlert"));
    EXPECT_FALSE(shown("scrollIndicator")) << "the whole page fits";
    if (c.dirty) {
      EXPECT_EQ(text("cancelTitle"), "Cancel");
      EXPECT_EQ(item("cancelTitle")->property("color").value<QColor>(), resolved(RoleName::textSecondary));
    }
    EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join("\n").toStdString();
    screen->saveScreenshots(c.name);
  }
}

// The validation line comes from below the user interface and speaks the user's language, the port the
// argument of one text.
TEST_F(EditorScreenTest, TheValidationLineSpeaksTheUsersLanguage) {
  const Translation german(QLocale(QLocale::German, QLocale::Germany),
                           QFileInfo(QStringLiteral(TRELK_UI_TEST_QM)).absolutePath());
  ASSERT_TRUE(german.installed());
  open(std::nullopt);
  typeInto("nameField", "Work");
  typeInto("addressField", "10.0.0.1");
  typeInto("portField", "70000");
  EXPECT_EQ(text("validationLine"),
            QString::fromUtf8("Der Port 70000 liegt au\u00dferhalb des Bereichs 1\u201365535"));
  screen->saveScreenshots("editor-port-outside-translated");
}

TEST_F(EditorScreenTest, APastedURLFillsEveryProxyFieldAndTheAddressShowsTheHostAlone) {
  open(std::nullopt);
  screen->click(item("kindHTTPS"));
  QGuiApplication::clipboard()->setText(QStringLiteral("socks5://alice:Pa55-w0rd@192.0.2.10:1081"));
  screen->click(item("addressField"));
  key(Qt::Key_V, Qt::ControlModifier);

  EXPECT_TRUE(item("kindSOCKS5")->property("checked").toBool());
  EXPECT_FALSE(item("kindHTTPS")->property("checked").toBool());
  EXPECT_EQ(text("addressField"), "192.0.2.10");
  EXPECT_EQ(text("portField"), "1081");
  EXPECT_EQ(text("loginField"), "alice");
  EXPECT_EQ(editor->form().draft.password, "Pa55-w0rd");
  EXPECT_FALSE(item("passwordField")->property("displayText").toString().contains("Pa55"));
  EXPECT_EQ(item("passwordField")->property("displayText").toString().size(), 9) << "one bullet a character";
  EXPECT_TRUE(item("checkButton")->isEnabled());
  EXPECT_FALSE(shown("validationLine"));

  // Typing on at the end of the host is typing again, not a paste.
  key(Qt::Key_End);
  key(Qt::Key_1);
  EXPECT_EQ(text("addressField"), "192.0.2.101");
  EXPECT_EQ(text("portField"), "1081");
  screen->saveScreenshots("editor-pasted");
}

TEST_F(EditorScreenTest, AnAddressTypedKeyByKeyIsNeverParsed) {
  open(std::nullopt);
  typeInto("addressField", "10.0.0.1:8080");
  EXPECT_EQ(text("addressField"), "10.0.0.1:8080");
  EXPECT_EQ(text("portField"), "");
  EXPECT_EQ(editor->form().draft.host, "10.0.0.1:8080");
}

TEST_F(EditorScreenTest, ThePasswordIsNeverShownOrCopiedInTheClear) {
  open(stored(homeProxy));
  QQuickItem* password = item("passwordField");
  EXPECT_EQ(password->property("echoMode").toInt(), 2) << "TextInput.Password";
  const QString shownText = password->property("displayText").toString();
  EXPECT_FALSE(shownText.contains("s3cret"));
  EXPECT_EQ(shownText.size(), static_cast<qsizetype>(homeProxy.password.size()));
  QObject* a11y = accessible(password);
  ASSERT_NE(a11y, nullptr);
  EXPECT_TRUE(a11y->property("passwordEdit").toBool());

  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  screen->click(password);
  key(Qt::Key_A, Qt::ControlModifier);
  key(Qt::Key_C, Qt::ControlModifier);
  key(Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_EQ(editor->form().draft.password, homeProxy.password) << "cutting is refused as well";
  typeInto("passwordField", "x");
  EXPECT_FALSE(password->property("displayText").toString().contains("x"));
  screen->saveScreenshots("editor-password");
}

TEST_F(EditorScreenTest, ReturnNeitherSavesNorMovesTheFocus) {
  open(std::nullopt);
  typeInto("nameField", "Work");
  key(Qt::Key_Return);
  key(Qt::Key_Enter);
  EXPECT_TRUE(recorded.saves.empty());
  EXPECT_TRUE(item("nameField")->hasActiveFocus());
  EXPECT_EQ(editor->focusedField(), ProfileField::name);
  screen->click(item("saveButton"));
  ASSERT_EQ(recorded.saves.size(), 1u);
  EXPECT_EQ(recorded.saves[0], (ProfileDraft{std::nullopt, "Work", std::nullopt}));
}

TEST_F(EditorScreenTest, ASaveErrorShowsInTheBottomBarUntilTheNextSave) {
  open(stored(homeProxy));
  typeInto("nameField", " 2");
  recorded.saveAnswer = "The keychain is locked";
  screen->click(item("saveButton"));
  ASSERT_EQ(recorded.saves.size(), 1u);
  EXPECT_EQ(recorded.saves[0], (ProfileDraft{stored(homeProxy), "Home 2", homeProxy}));
  ASSERT_TRUE(shown("saveErrorLine"));
  EXPECT_EQ(text("saveErrorLine"), "The keychain is locked");
  EXPECT_EQ(item("saveErrorLine")->property("color").value<QColor>(), resolved(RoleName::danger));
  screen->saveScreenshots("editor-save-error");

  typeInto("portField", "1");
  EXPECT_TRUE(shown("saveErrorLine")) << "editing keeps the message";
  recorded.saveAnswer.reset();
  screen->click(item("saveButton"));
  EXPECT_FALSE(shown("saveErrorLine"));
  EXPECT_EQ(text("nameField"), "Home 2") << "the page keeps every field as typed";
}

// The keyboard alone: Tab goes through the page in reading order and Shift+Tab back; the text field
// that has the focus is ringed in the tint in both appearances, however it got the focus.
TEST_F(EditorScreenTest, TheKeyboardReachesEveryControlInOrderAndAFieldShowsItHasTheFocus) {
  open(stored(homeProxy));
  testing::expectTabOrder(
      *screen,
      {item("backButton"), item("nameField"), item("kindSOCKS5"), item("kindHTTP"), item("kindHTTPS"),
       item("addressField"), item("portField"), item("loginField"), item("passwordField"),
       design::testing::findItem(item("checkButton"), "checkControl"), item("deleteButton")});
  key(Qt::Key_Tab);
  ASSERT_TRUE(item("nameField")->hasActiveFocus());
  QQuickItem* ring = design::testing::findItem(item("nameInput"), "focusRing");
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->isVisible());
  EXPECT_FALSE(design::testing::findItem(item("addressInput"), "focusRing")->isVisible())
      << "only the focused field";
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen->setScheme(scheme);
    // The ring's left edge, at the box's middle height.
    EXPECT_TRUE(design::testing::near(screen->pixel(ring, {1, ring->height() / 2}),
                                      resolved(RoleName::tint, scheme), 8))
        << (scheme == ColorScheme::dark ? "dark" : "light");
  }
  screen->saveScreenshots("editor-focused-field");
  key(Qt::Key_Tab);
  screen->saveScreenshots("editor-focused-segment");
  screen->click(item("addressField"));
  EXPECT_TRUE(design::testing::findItem(item("addressInput"), "focusRing")->isVisible())
      << "a click gives it too";
  EXPECT_FALSE(ring->isVisible());
}

// The delete alert keeps the keyboard: Tab goes round its two buttons and never to the page below, and
// Escape closes it as Cancel does.
TEST_F(EditorScreenTest, TheDeleteAlertKeepsTheKeyboardAndEscapeClosesIt) {
  open(stored(homeProxy));
  item("deleteButton")->forceActiveFocus(Qt::TabFocusReason);
  key(Qt::Key_Space);
  ASSERT_TRUE(shown("deleteAlert"));
  testing::expectTabOrder(*screen, {item("alertCancel"), item("alertDelete")});
  key(Qt::Key_Tab);
  key(Qt::Key_Tab);
  EXPECT_TRUE(item("alertCancel")->hasActiveFocus()) << "round the alert's buttons";
  key(Qt::Key_Backtab);
  EXPECT_TRUE(item("alertDelete")->hasActiveFocus());
  EXPECT_TRUE(design::testing::findItem(item("alertDelete"), "focusRing")->isVisible());
  screen->saveScreenshots("editor-delete-alert-focused");
  key(Qt::Key_Escape);
  EXPECT_FALSE(shown("deleteAlert"));
  EXPECT_EQ(recorded.deletes, 0);
}

TEST_F(EditorScreenTest, DeleteAsksFirstAndCancelLeavesThePageAsItWas) {
  open(stored(homeProxy));
  EXPECT_EQ(text("deleteButton"), "Delete profile");
  screen->click(item("deleteButton"));
  ASSERT_TRUE(shown("deleteAlert"));
  EXPECT_EQ(text("alertTitle"), "Delete profile?");
  EXPECT_EQ(text("alertMessage"), "This profile will be removed. You can't undo this.");
  EXPECT_EQ(text("alertCancel"), "Cancel");
  EXPECT_EQ(text("alertDelete"), "Delete");
  screen->saveScreenshots("editor-delete-alert");

  screen->click(item("saveButton"));  // covered by the alert
  EXPECT_TRUE(recorded.saves.empty());
  screen->click(item("alertCancel"));
  EXPECT_FALSE(shown("deleteAlert"));
  EXPECT_EQ(recorded.deletes, 0);
  EXPECT_EQ(text("nameField"), "Home");

  screen->click(item("deleteButton"));
  key(Qt::Key_Escape);
  EXPECT_FALSE(shown("deleteAlert")) << "Escape is the alert's Cancel";
  EXPECT_EQ(recorded.deletes, 0);

  screen->click(item("deleteButton"));
  screen->click(item("alertDelete"));
  EXPECT_FALSE(shown("deleteAlert"));
  EXPECT_EQ(recorded.deletes, 1);

  // The same through accessibility; the alert is read with its question and what deleting does.
  screen->pressAccessibly(item("deleteButton"));
  ASSERT_TRUE(shown("deleteAlert"));
  QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(item("deleteAlert"));
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
  EXPECT_EQ(alert->text(QAccessible::Name), "Delete profile?");
  EXPECT_EQ(alert->text(QAccessible::Description), "This profile will be removed. You can't undo this.");
  screen->pressAccessibly(item("alertCancel"));
  EXPECT_FALSE(shown("deleteAlert"));
  EXPECT_EQ(recorded.deletes, 1);
  screen->pressAccessibly(item("deleteButton"));
  screen->pressAccessibly(item("alertDelete"));
  EXPECT_FALSE(shown("deleteAlert"));
  EXPECT_EQ(recorded.deletes, 2);
  screen->pressAccessibly(item("deleteButton"));
  screen->expectPressedOnlyWhileEnabled(item("alertDelete"), [this] { return recorded.deletes; });
}

TEST_F(EditorScreenTest, BackWhileCleanAndCancelWhileDirty) {
  open(stored(homeProxy));
  screen->click(item("backButton"));
  EXPECT_EQ(screen->root()->property("backs").toInt(), 1);
  screen->pressAccessibly(item("backButton"));
  EXPECT_EQ(screen->root()->property("backs").toInt(), 2) << "a press through accessibility";
  EXPECT_FALSE(screen->root()->property("hidesBackButton").toBool());
  typeInto("loginField", "x");
  EXPECT_TRUE(screen->root()->property("hidesBackButton").toBool());
  screen->pressAccessibly(item("cancelItem"));
  EXPECT_EQ(recorded.cancels, 1) << "a press through accessibility";
  screen->expectPressedOnlyWhileEnabled(item("cancelItem"), [this] { return recorded.cancels; });
  key(Qt::Key_Backspace);
  EXPECT_TRUE(shown("backButton")) << "undoing the change brings the back button back";
  EXPECT_FALSE(shown("cancelItem"));
}

TEST_F(EditorScreenTest, StartingACheckClearsTheFocusShowsTheSpinnerAndScrollsToTheResults) {
  open(stored(homeProxy), shortEditorPage);
  QQuickItem* scroll = item("scroll");
  QQuickItem* ipInfo = item("ipInfo");
  QObject* animation = scroll->findChild<QObject*>(QStringLiteral("scrollAnimation"));
  ASSERT_NE(animation, nullptr);
  ASSERT_GT(scroll->property("contentHeight").toDouble(), scroll->height()) << "the page must be scrollable";
  EXPECT_TRUE(item("scrollIndicator")->isVisible());
  screen->click(item("addressField"));
  ASSERT_TRUE(item("addressField")->hasActiveFocus());
  EXPECT_DOUBLE_EQ(scroll->property("contentY").toDouble(), 0);

  screen->click(item("checkButton"));
  EXPECT_FALSE(item("addressField")->hasActiveFocus());
  EXPECT_EQ(editor->focusedField(), std::nullopt);
  EXPECT_TRUE(item("checkButton")->property("isChecking").toBool());
  EXPECT_TRUE(item("spinner")->isVisible());
  EXPECT_DOUBLE_EQ(item("checkButton")->opacity(), 1.0);
  EXPECT_FALSE(shown("resultCard"));
  EXPECT_TRUE(item("deleteButton")->isEnabled()) << "a running check leaves Delete usable";
  EXPECT_TRUE(animation->property("running").toBool()) << "animated";
  QMetaObject::invokeMethod(animation, "complete");
  // The results area's bottom edge sits at the bottom of the visible part.
  const double bottom = ipInfo->mapToItem(scroll, QPointF(0, ipInfo->height())).y();
  EXPECT_NEAR(bottom, scroll->height(), 0.5);
  const double scrolled = scroll->property("contentY").toDouble();
  EXPECT_GT(scrolled, 0);

  screen->click(item("checkButton"));  // a running check takes no presses
  main.runUntilIdle();
  EXPECT_EQ(recorded.checked.size(), 1u);

  IPInfoResult info;
  info.address = "198.51.100.23";
  finishCheck(ProxyCheckResult{info, std::nullopt});
  EXPECT_TRUE(shown("resultCard"));
  EXPECT_FALSE(animation->property("running").toBool()) << "the arrival of a result does not scroll";
  EXPECT_DOUBLE_EQ(scroll->property("contentY").toDouble(), scrolled);
  EXPECT_FALSE(item("checkButton")->property("isChecking").toBool());
}

TEST_F(EditorScreenTest, ScrollingByTheUserPutsTheKeyboardAway) {
  open(stored(homeProxy), shortEditorPage);
  screen->click(item("nameField"));
  ASSERT_TRUE(item("nameField")->hasActiveFocus());
  // A drag upwards over the page's text, past the drag threshold.
  QQuickItem* header = item("proxyHeader");
  QPoint at = header->mapToScene(QPointF(header->width() / 2, header->height() / 2)).toPoint();
  QTest::mousePress(&screen->window(), Qt::LeftButton, {}, at);
  for (int i = 0; i < 6; ++i) {
    at.ry() -= 15;
    QTest::mouseMove(&screen->window(), at, 16);
  }
  QTest::mouseRelease(&screen->window(), Qt::LeftButton, {}, at, 16);
  EXPECT_GT(item("scroll")->property("contentY").toDouble(), 0) << "the page scrolled";
  EXPECT_FALSE(item("nameField")->hasActiveFocus());
  EXPECT_EQ(editor->focusedField(), std::nullopt);
}

// What the results area shows for each outcome of a check.
TEST_F(EditorScreenTest, TheResultRowsOrTheErrorOfEachOutcome) {
  IPInfoResult full;
  full.address = "198.51.100.23";
  full.city = "Lisbon";
  full.country = "Portugal";
  full.countryCode = "PT";
  full.isp = "Example Net";
  full.asn = "AS64500";
  IPInfoResult bare;
  bare.address = "203.0.113.5";
  const struct Case {
    const char* name;
    checker::CheckOutcome outcome;
    std::vector<std::pair<const char*, QString>> rows;  // shown rows, in order, with their values
    bool error;
    QString message;
  } cases[] = {
      {"editor-result-full",
       ProxyCheckResult{full, true},
       {{"ipRow", "198.51.100.23"},
        {"locationRow", QString::fromUtf8("\U0001F1F5\U0001F1F9 Lisbon, Portugal")},
        {"networkRow", QString::fromUtf8("Example Net \u00B7 AS64500")},
        {"udpRow", "supported"}},
       false,
       ""},
      {"editor-result-bare-no-udp",
       ProxyCheckResult{bare, false},
       {{"ipRow", "203.0.113.5"}, {"udpRow", "not supported"}},
       false,
       ""},
      {"editor-result-udp-unknown",
       ProxyCheckResult{bare, std::nullopt},
       {{"ipRow", "203.0.113.5"}},
       false,
       ""},
      {"editor-result-empty", ProxyCheckResult{}, {}, false, ""},
      {"editor-check-failed",
       std::unexpected(checker::CheckError(IPCheckError::allFailed)),
       {},
       true,
       "All services timed out"},
      {"editor-check-unresolved",
       std::unexpected(checker::CheckError(checker::ResolveError{"proxy.example.net", "x"})),
       {},
       true,
       "Check failed"},
  };
  const char* allRows[] = {"ipRow", "locationRow", "networkRow", "udpRow"};
  const std::map<std::string, QString> labels = {
      {"ipRow", "IP"}, {"locationRow", "Location"}, {"networkRow", "Network"}, {"udpRow", "UDP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(stored(homeProxy));
    screen->click(item("checkButton"));
    finishCheck(c.outcome);
    EXPECT_EQ(shown("resultCard"), !c.error);
    EXPECT_EQ(shown("errorCard"), c.error);
    if (c.error) {
      EXPECT_EQ(text("checkFailedTitle"), "Check failed");
      EXPECT_EQ(item("checkFailedTitle")->property("color").value<QColor>(), resolved(RoleName::danger));
      EXPECT_EQ(text("checkErrorText"), c.message);
      EXPECT_EQ(item("checkErrorText")->property("color").value<QColor>(), resolved(RoleName::textSecondary));
    }
    screen->grab();  // lays the rows out
    double lastY = -1;
    for (const char* row : allRows) {
      const auto at = std::find_if(c.rows.begin(), c.rows.end(),
                                   [&](const auto& r) { return r.first == std::string(row); });
      const bool expected = at != c.rows.end();
      EXPECT_EQ(shown(row), expected) << row;
      if (!expected) continue;
      const std::string name(row);
      QQuickItem* label = item((name + "Label").c_str());
      QQuickItem* value = item((name + "Value").c_str());
      EXPECT_EQ(label->property("text").toString(), labels.at(name));
      EXPECT_EQ(label->property("color").value<QColor>(), resolved(RoleName::textSecondary));
      EXPECT_DOUBLE_EQ(label->width(), 80);
      EXPECT_EQ(value->property("text").toString(), at->second);
      EXPECT_EQ(value->property("color").value<QColor>(), resolved(RoleName::textPrimary));
      const double y = item(row)->mapToScene(QPointF()).y();
      EXPECT_GT(y, lastY) << "rows in order";
      lastY = y;
    }
    if (shown("udpRow")) {
      QQuickItem* symbol = item("udpRowSymbol");
      const bool supported = c.outcome->udp == true;
      EXPECT_EQ(symbol->property("name").toString(),
                supported ? "checkmark.circle.fill" : "xmark.circle.fill");
      EXPECT_EQ(symbol->property("color").value<QColor>(),
                resolved(supported ? RoleName::tint : RoleName::danger));
      ASSERT_NE(accessible(symbol), nullptr);
      EXPECT_TRUE(accessible(symbol)->property("ignored").toBool())
          << "the symbol is hidden from accessibility";
      for (const design::testing::AccessibleNode& node : design::testing::accessibleTree(screen->window()))
        EXPECT_NE(node.object, symbol) << "the symbol is not read";
    }
    // A screen reader reads each shown row as its label and value, or the error's title and message,
    // after the form.
    QStringList results;
    if (c.error) results << "Check failed" << c.message;
    for (const auto& [row, value] : c.rows) results << labels.at(row) + ", " + value;
    const QStringList read = design::testing::readOut(screen->window());
    const qsizetype at = read.indexOf(results.value(0));
    if (!results.isEmpty()) {
      ASSERT_GT(at, read.indexOf("Password")) << read.join("\n").toStdString();
      EXPECT_EQ(read.mid(at, results.size()), results) << read.join("\n").toStdString();
    }
    screen->saveScreenshots(c.name);
  }
}

// What the address services answer is data: every row draws it as the text it is, and an image that an
// answer names is never fetched. The model's save error is shown the same way.
TEST_F(EditorScreenTest, TheServicesAnswersAndTheSaveErrorAreDrawnAsTheyAre) {
  using testing::markup;
  IPInfoResult odd;
  odd.address = markup("address").toStdString();
  odd.city = markup("city").toStdString();
  odd.region = markup("region").toStdString();
  odd.country = markup("country").toStdString();
  odd.isp = markup("isp").toStdString();
  odd.asn = markup("asn").toStdString();
  open(stored(homeProxy));
  recorded.saveAnswer = markup("save").toStdString();
  typeInto("nameField", "x");
  screen->click(item("saveButton"));
  screen->click(item("checkButton"));
  finishCheck(ProxyCheckResult{odd, true});
  ASSERT_TRUE(shown("resultCard"));
  const struct {
    const char* item;
    std::vector<const char*> holds;
  } texts[] = {{"ipRowValue", {"address"}},
               {"locationRowValue", {"city", "region", "country"}},
               {"networkRowValue", {"isp", "asn"}},
               {"saveErrorLine", {"save"}}};
  screen->grab();  // lays the rows out
  for (const auto& t : texts) {
    ASSERT_TRUE(shown(t.item)) << t.item;
    for (const char* part : t.holds)
      EXPECT_TRUE(text(t.item).contains(markup(part))) << t.item << " " << part;
    testing::expectDrawnAsIs(*screen, item(t.item));
    QQuickItem* shownText = item(t.item);
    EXPECT_LE(shownText->mapToScene(QPointF(shownText->width(), 0)).x(), Screen::width - 16)
        << t.item << " stays inside its card";
  }
  screen->saveScreenshots("editor-outside-text");
  EXPECT_EQ(network.requestsUntilNow(screen->engine()).join(QLatin1Char(' ')).toStdString(), "")
      << "no text asked for its image";
}

TEST_F(EditorScreenTest, TheFieldsAndControlsCarryTheirAccessibleNames) {
  open(stored(homeProxy));
  const struct {
    const char* item;
    QString name;
  } cases[] = {
      {"nameField", "Name"},   {"addressField", "Address"}, {"portField", "Port"},
      {"loginField", "Login"}, {"kindPicker", "Type"},      {"kindSOCKS5", "SOCKS5"},
      {"kindHTTP", "HTTP"},    {"kindHTTPS", "HTTPS"},      {"checkControl", "Check proxy"},
      {"backButton", "Back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    QObject* a11y = accessible(item(c.item));
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->property("name").toString(), c.name);
  }
  EXPECT_TRUE(accessible(item("kindSOCKS5"))->property("checked").toBool());
  EXPECT_FALSE(accessible(item("kindHTTP"))->property("checked").toBool());
  EXPECT_EQ(accessible(item("addressField"))->property("description").toString(), "127.0.0.1:1080")
      << "the prompt is its hint";
  QObject* password = accessible(item("passwordField"));
  EXPECT_TRUE(password->property("passwordEdit").toBool());
  EXPECT_EQ(password->property("name").toString(), "") << "a password field names nothing of its text";
  EXPECT_EQ(password->property("description").toString(), "Password");
  // A screen reader that starts while the page is shown hears the same: the fields keep their hints.
  QAccessible::setActive(true);
  for (const auto& [field, hint] :
       {std::pair{"passwordField", "Password"}, {"addressField", "127.0.0.1:1080"}})
    EXPECT_EQ(QAccessible::queryAccessibleInterface(item(field))->text(QAccessible::Description), hint)
        << field;

  // A press through accessibility picks the kind, and the picker reports the pick.
  screen->pressAccessibly(item("kindHTTP"));
  EXPECT_EQ(item("kindHTTP")->property("checked").toBool(), true);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(item("kindHTTP"))->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(item("kindSOCKS5"))->state().checked);
  QSignalSpy picks(item("kindHTTPS"), SIGNAL(clicked()));
  screen->expectPressedOnlyWhileEnabled(item("kindHTTPS"),
                                        [&picks] { return static_cast<int>(picks.count()); });
  EXPECT_EQ(item("kindHTTPS")->property("checked").toBool(), true);
}

// The desktop's bridge offers a segment's toggle first and its press after; each picks the kind, and
// only the picked segment reports itself checked, as a radio button, whether or not a screen reader ran
// before the page.
TEST_F(EditorScreenTest, EveryAccessibleActionOfAKindSegmentPicksTheKind) {
  for (const bool activeBefore : {false, true}) {
    for (const QString& action :
         {QAccessibleActionInterface::toggleAction(), QAccessibleActionInterface::pressAction()}) {
      SCOPED_TRACE(action.toStdString() + (activeBefore ? ", screen reader first" : ", page first"));
      QAccessible::setActive(activeBefore);
      open(std::nullopt);
      screen->actAccessibly(item("kindHTTPS"), action);
      EXPECT_EQ(object->kind(), 2);
      for (const auto& [segment, picked] :
           {std::pair{"kindSOCKS5", false}, {"kindHTTP", false}, {"kindHTTPS", true}}) {
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(item(segment));
        ASSERT_NE(a11y, nullptr) << segment;
        EXPECT_EQ(a11y->role(), QAccessible::RadioButton) << segment;
        EXPECT_EQ(a11y->state().checked, picked) << segment;
        EXPECT_EQ(item(segment)->property("checked").toBool(), picked) << segment;
      }
      // Picking the picked kind again leaves it picked.
      screen->actAccessibly(item("kindHTTPS"), action);
      EXPECT_EQ(object->kind(), 2);
      EXPECT_TRUE(QAccessible::queryAccessibleInterface(item("kindHTTPS"))->state().checked);
    }
  }
  // So does a click on the picked segment.
  screen->click(item("kindHTTPS"));
  EXPECT_EQ(object->kind(), 2);
  EXPECT_TRUE(item("kindHTTPS")->property("checked").toBool());
}

}  // namespace
}  // namespace trelk::ui
