/*
 * Drives the home screen's page over a model whose clock, storage, checker and VPN backend the
 * tests control, and checks what a user would see, hear or press. A test loads a library, brings
 * the tunnel to a state, then builds the page with show(), on which the helpers that look up items
 * depend. A press goes through the page, which records the action's name and, for a proxy check,
 * passes it on to the model; work that it queues runs when the test drains the executor. Results
 * are read back as properties, accessibility text, positions and pixels.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QMetaProperty>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"
#include "ui/testing/keyboard.h"
#include "ui/testing/outside_text.h"
#include "ui/testing/screen_checks.h"
#include "ui/testing/screen_model.h"
#include "ui/translation.h"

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
using testing::markup;
using testing::resolved;
using tunnel::TunnelState;
using Case = TunnelState::Case;
using namespace std::chrono_literals;

using model::testing::bareID;
using model::testing::homeID;
using model::testing::workID;

// The home screen at its full height, recording every action it calls; the check goes to the model.
const QString homePage = QStringLiteral(R"(
import QtQuick
import TrelkUi
ProfileScreen {
    implicitHeight: 520
    property var calls: []
    onToggle: calls.push("toggle")
    onSelectProfile: function(id) { calls.push("selectProfile " + id) }
    onOpenProfiles: calls.push("openProfiles")
    onOpenProfileSettings: calls.push("openProfileSettings")
    onOpenAccount: calls.push("openAccount")
    checkProxy: function(id, receiver) { calls.push("checkProxy " + id); model.checkProxy(id, receiver) }
}
)");

// The port is fixed, hence the 1080 at the end of the expected headlines. The default login shows
// up in descriptions cut to its first letter; an empty one leaves that part out, as in the IPv6
// case.
ProxyConfig socks(std::string host, std::string username = "alice") {
  return ProxyConfig{ProxyKind::socks5, std::move(host), 1080, std::move(username),
                     std::string(model::testing::kPassword)};
}

// The address comes from a range reserved for documentation. The caption's flag follows from the
// country code, DE giving the regional letters D and E.
profiles::ProxyCheck checkAt(values::Date when) {
  profiles::ProxyCheck check;
  check.info.address = "203.0.113.7";
  check.info.country = "Germany";
  check.info.countryCode = "DE";
  check.checkedAt = when;
  return check;
}

// The home screen over a model of its own.
class HomeScreen : public testing::ScreenModel {
 public:
  // A fixed instant replaces the wall clock before a test does anything, so ages and running times
  // come out the same on each run.
  HomeScreen() { main.clock().set(start); }
  static constexpr std::chrono::system_clock::time_point start{1'800'000'000s};

  values::Date now() { return values::Date::fromSystemClock(main.clock().now()); }

  // Builds the page anew over whatever state the model is in by then; the helpers below
  // dereference it, so call this first. The model is handed over as a plain QObject pointer and
  // must outlive the page, which holds because it belongs to the base class.
  Screen& show() {
    screen = std::make_unique<Screen>(
        homePage, QVariantMap{{"model", QVariant::fromValue(static_cast<QObject*>(&object))}},
        [this](QQmlEngine& engine) {
          UiTime::attach(engine, time);
          engine.setNetworkAccessManagerFactory(&network);
        });
    return *screen;
  }
  QQuickItem* item(const char* name) { return screen->item(QString::fromLatin1(name)); }
  bool shown(const char* name) { return item(name)->isVisible(); }
  QString text(const char* name) { return item(name)->property("text").toString(); }
  QStringList calls() { return screen->root()->property("calls").toStringList(); }
  void clearCalls() { screen->root()->setProperty("calls", QVariantList{}); }
  // A click, and whatever it started on the model's executor.
  void press(const char* name) {
    screen->click(item(name));
    main.runUntilIdle();
  }
  // The index counts the checks that reached the checker, from 0 in each HomeScreen, and has
  // nothing to do with the profile's place in the library. The outcome takes effect once the
  // executor has run.
  void finishCheck(std::size_t index, checker::CheckOutcome outcome) {
    checker->finish(index, std::move(outcome));
    main.runUntilIdle();
  }

  // Off with a stored configuration of the selected profile, ready to connect.
  void prepareOff(const Profile& selected) {
    // The backend has to hold the configuration before prepare(). The profile must have a proxy,
    // since it is dereferenced here, and a failed assertion below ends only this helper, not the
    // test that called it.
    seed({selected.id, selected.proxy->normalized()}, vpn::NEVPNStatusDisconnected);
    prepare();
    ASSERT_EQ(model->state(), TunnelState::off());
  }

  // Declared ahead of the page so that it is destroyed after it: the engine uses this factory
  // without owning it.
  testing::RecordingNetworkAccess network;
  std::unique_ptr<Screen> screen;
};

const Profile home = profile(homeID, "Home", socks("proxy.example.net"), 1);
const Profile work = profile(workID, "Work", socks("work.example.net"), 2);
const Profile bare = profile(bareID, "Bare", std::nullopt, 3);

// For tests that need a single screen. Those declared with plain TEST make their own HomeScreen,
// two of them a fresh one for each table row; they use another suite name because GoogleTest does
// not let TEST and TEST_F share one.
class ProfileScreenTest : public ::testing::Test, public HomeScreen {};

TEST(ProfileScreen, EachStateShowsItsElementsInOrder) {
  Profile checked = home;
  checked.lastCheck = checkAt(values::Date::fromSystemClock(HomeScreen::start).advanced(-10));
  const Profile v6 = profile(workID, "Lab", socks("2001:db8::1", ""), 2);
  // One row is one state: library and selection are loaded, then the step brings the model
  // further, and the rest is what the page must show. Where a profile with a proxy skips
  // prepareOff, the tunnel button stays disabled.
  const struct {
    const char* name;
    std::optional<std::vector<Profile>> library;  // none: before the first load
    std::optional<values::Uuid> selected;
    std::function<void(HomeScreen&)> then;
    QString title;
    QString error;     // the error message line; empty: none
    QString failure;   // the failure detail line; empty: none
    QString headline;  // the card's headline; empty: the add-proxy prompt instead
    QString description;
    bool caption;
    QString tunnel;
    bool tunnelEnabled;
    bool destructive;
  } cases[] = {
      {"empty library",
       {},
       std::nullopt,
       nullptr,
       "Trelk proxy",
       "",
       "",
       "",
       "",
       false,
       "Connect",
       false,
       false},
      {"profile without proxy", std::vector<Profile>{home, bare}, bareID, nullptr, "Bare", "", "", "", "",
       false, "Connect", false, false},
      {"profile with proxy", std::vector<Profile>{home, bare}, homeID, [](auto& t) { t.prepareOff(home); },
       "Home", "", "", "proxy.example.net:1080", "socks5://a\u2026@proxy.example.net:1080", false, "Connect",
       true, false},
      {"checked profile", std::vector<Profile>{checked}, homeID, nullptr, "Home", "", "",
       "proxy.example.net:1080", "socks5://a\u2026@proxy.example.net:1080", true, "Connect", false, false},
      {"IPv6 host without brackets in the headline", std::vector<Profile>{v6}, workID, nullptr, "Lab", "", "",
       "2001:db8::1:1080", "socks5://[2001:db8::1]:1080", false, "Connect", false, false},
      {"model error above the card", std::vector<Profile>{home}, homeID,
       [](auto& t) { t.model->setErrorMessage("Add a proxy to this profile first"); }, "Home",
       "Add a proxy to this profile first", "", "proxy.example.net:1080",
       "socks5://a\u2026@proxy.example.net:1080", false, "Connect", false, false},
      {"failed start with its detail", std::vector<Profile>{home}, homeID,
       [](auto& t) {
         // prepareOff goes first because it requires the tunnel to be off; the failure is then
         // armed for the start that the tap makes. The tap itself still completes, and the button
         // stays enabled for another try.
         t.prepareOff(home);
         t.backend.failNext(vpn::FakeVPNBackend::Operation::start, {"NEVPNErrorDomain", 2, "disabled"});
         ASSERT_TRUE(t.run(t.model->tunnelButtonTapped()));
       },
       "Home", "", "disabled", "proxy.example.net:1080", "socks5://a\u2026@proxy.example.net:1080", false,
       "Connection failed", true, true},
      {"failure whose detail is its headline", std::vector<Profile>{home}, homeID,
       [](auto& t) {
         t.prepareOff(home);
         // Same domain and code as the row above, only the text differs: it repeats what the
         // failure already says, so the detail line is expected to be hidden.
         t.backend.failNext(vpn::FakeVPNBackend::Operation::start,
                            {"NEVPNErrorDomain", 2, "Could not start the tunnel"});
         ASSERT_TRUE(t.run(t.model->tunnelButtonTapped()));
       },
       "Home", "", "", "proxy.example.net:1080", "socks5://a\u2026@proxy.example.net:1080", false,
       "Connection failed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeScreen t;
    if (c.library) t.load(*c.library, c.selected);
    if (c.then) c.then(t);
    // The page is built last, so it has to read the state as it stands and can't rely on having
    // seen the change to it.
    Screen& s = t.show();
    auto item = [&](const char* name) { return t.item(name); };
    auto shown = [&](const char* name) { return t.shown(name); };
    auto text = [&](const char* name) { return t.text(name); };
    EXPECT_TRUE(s.warnings().isEmpty()) << s.warnings().join("\n").toStdString();
    EXPECT_EQ(s.root()->property("title").toString(), c.title);

    QQuickItem* settings = item("settingsItem");
    EXPECT_EQ(settings->isVisible(), c.selected.has_value());
    if (c.selected) {
      EXPECT_EQ(settings->property("title").toString(), "Profile settings for " + c.title);
    }

    EXPECT_EQ(shown("errorMessage"), !c.error.isEmpty());
    // Checked for hidden lines too: a line that is out of sight must hold no leftover text.
    EXPECT_EQ(text("errorMessage"), c.error);
    EXPECT_EQ(shown("failureDetail"), !c.failure.isEmpty());
    EXPECT_EQ(text("failureDetail"), c.failure);
    EXPECT_FALSE(shown("checkError"));
    const bool card = !c.headline.isEmpty();
    EXPECT_EQ(shown("profileCard"), card);
    EXPECT_EQ(shown("addProxyPrompt"), !card);
    if (card) {
      EXPECT_EQ(text("proxyHeadline"), c.headline);
      EXPECT_EQ(text("proxyDescription"), c.description);
      EXPECT_EQ(shown("checkCaption"), c.caption);
      EXPECT_TRUE(shown("checkButton"));
    } else {
      EXPECT_EQ(text("addProxyText"), "Add a proxy to this profile to connect.");
      EXPECT_EQ(text("addProxyButton"), "Add proxy");
    }
    QQuickItem* tunnel = item("tunnelButton");
    EXPECT_EQ(tunnel->property("text").toString().left(c.tunnel.size()), c.tunnel);

    // A screen reader reads the toolbar, the messages, the card as one with its hint or the prompt, and
    // the tunnel button last.
    QStringList read{"Profiles"};
    if (c.selected) read.append("Profile settings for " + c.title);
    read.append("Account");
    for (const QString& message : {c.error, c.failure})
      if (!message.isEmpty()) read.append(message);
    if (card) {
      QStringList texts{c.headline, c.description};
      if (c.caption) texts.append(item("checkCaption")->property("text").toString());
      // The card's texts are joined into one entry: headline, description and, after a check, the
      // caption. The hint and the check button follow as entries of their own.
      read << texts.join(", ") << "Opens the profile settings"
           << "Check proxy";
    } else {
      read << "Add a proxy to this profile to connect."
           << "Add proxy";
    }
    read.append(tunnel->property("text").toString());
    design::testing::expectReadOut(s.window(), read);
    EXPECT_EQ(tunnel->isEnabled(), c.tunnelEnabled);
    EXPECT_EQ(tunnel->property("kind").toInt(), c.destructive ? 2 : 0);

    // Top to bottom: messages, card or prompt, tunnel button last, on the panel at the bottom edge;
    // an absent element takes no room.
    double bottom = -1;
    for (const char* name :
         {"errorMessage", "failureDetail", "checkError", "profileCard", "addProxyPrompt", "tunnelButton"}) {
      QQuickItem* element = item(name);
      // A hidden element leaves bottom untouched. With the error message followed by the card, a
      // card top at the message's bottom plus 8 passes, while a gap kept for the hidden lines
      // between them would fail.
      if (!element->isVisible()) continue;
      const double top = element->mapToItem(s.root(), QPointF(0, 0)).y();
      if (bottom >= 0) {
        EXPECT_DOUBLE_EQ(top, bottom + 8) << name;
      }
      EXPECT_DOUBLE_EQ(element->mapToItem(s.root(), QPointF(0, 0)).x(), 16) << name;
      EXPECT_DOUBLE_EQ(element->width(), Screen::width - 32) << name;
      bottom = top + element->height();
    }
    EXPECT_DOUBLE_EQ(bottom, s.root()->height() - 12) << "the panel ends 12 above the bottom edge";

    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
      s.setScheme(scheme);
      EXPECT_EQ(item("errorMessage")->property("color").value<QColor>(), resolved(RoleName::danger, scheme));
      EXPECT_EQ(item("failureDetail")->property("color").value<QColor>(), resolved(RoleName::danger, scheme));
      if (card) {
        EXPECT_EQ(item("proxyHeadline")->property("color").value<QColor>(),
                  resolved(RoleName::textPrimary, scheme));
        EXPECT_EQ(item("proxyDescription")->property("color").value<QColor>(),
                  resolved(RoleName::textSecondary, scheme));
      } else {
        EXPECT_EQ(item("addProxyText")->property("color").value<QColor>(),
                  resolved(RoleName::textSecondary, scheme));
      }
      // The page is canvas above the panel.
      EXPECT_TRUE(design::testing::near(s.pixel(s.root(), {200, 120}), resolved(RoleName::canvas, scheme)));
    }
    std::string file = std::string("profile-screen-") + c.name;
    std::replace(file.begin(), file.end(), ' ', '-');
    s.saveScreenshots(file);
  }
}

TEST_F(ProfileScreenTest, ControlsCallTheirActions) {
  load({home, bare}, homeID);
  // Without this the tunnel button would be disabled and its press would record nothing.
  prepareOff(home);
  Screen& s = show();
  const struct {
    const char* control;
    QStringList calls;
  } cases[] = {
      {"profilesItem", {"openProfiles"}},
      {"settingsItem", {"openProfileSettings"}},
      {"accountItem", {"openAccount"}},
      {"profileCardButton", {"openProfileSettings"}},
      {"tunnelButton", {"toggle"}},
      // The check button lies over the card and is a control of its own.
      {"checkButton", {"checkProxy " + QString::fromStdString(homeID.string())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    clearCalls();
    press(c.control);
    // The whole list is compared, so a press on the check button that also reached the card
    // beneath would fail here with a second call.
    EXPECT_EQ(calls(), c.calls);
  }
  for (const char* control : {"settingsItem", "profileCardButton", "tunnelButton"}) {
    // The helper gets a count of recorded calls to compare around its presses. The executor is
    // drained first, so that an action still queued would be counted.
    screen->expectPressedOnlyWhileEnabled(item(control), [this] {
      main.runUntilIdle();
      return static_cast<int>(calls().size());
    });
  }
  EXPECT_EQ(checker->checked.size(), 1u) << "the check reached the model's checker";
  QAccessibleInterface* card = accessible(item("profileCardButton"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->text(QAccessible::Description), "Opens the profile settings");
  EXPECT_TRUE(ignoredByAccessibility(item("checkPlaceholder")));

  // Without a proxy, "Add proxy" asks for the settings too.
  model->setSelectedProfileID(bareID);
  clearCalls();
  s.click(item("addProxyButton"));
  EXPECT_EQ(calls(), QStringList{"openProfileSettings"});
}

// Runs four checks through one page: a failure, a success, then a failure and a success that are
// dropped because the proxy changed meanwhile. The press made while the first check runs starts
// none, so the indices 0 to 3 given to finishCheck match the four presses that got through.
TEST_F(ProfileScreenTest, TheCheckFlowFollowsItsStates) {
  load({home, work}, homeID);
  Screen& s = show();
  QQuickItem* check = item("checkButton");
  auto pressCheck = [this] { press("checkButton"); };
  const QString homeCheck = "checkProxy " + QString::fromStdString(homeID.string());

  // A check that fails shows its message; the button takes presses again.
  pressCheck();
  EXPECT_EQ(s.root()->property("checkState"), "checking");
  EXPECT_TRUE(findItem(check, "spinner")->isVisible());
  pressCheck();
  EXPECT_EQ(calls(), QStringList{homeCheck}) << "a running check takes no presses";
  clearCalls();
  s.click(item("profileCardButton"));
  EXPECT_EQ(calls(), QStringList{"openProfileSettings"}) << "the card still opens the settings";
  finishCheck(0, std::unexpected(checker::CheckError(profiles::IPCheckError::allFailed)));
  EXPECT_EQ(s.root()->property("checkState"), "error");
  EXPECT_TRUE(shown("checkError"));
  EXPECT_EQ(text("checkError"), "All services timed out");
  const QStringList read = design::testing::readOut(s.window());
  // Takes the two entries after Account, the last of the toolbar: the error line, then the card,
  // whose headline and description read as one.
  EXPECT_EQ(read.mid(read.indexOf("Account") + 1, 2),
            (QStringList{"All services timed out", text("proxyHeadline") + ", " + text("proxyDescription")}))
      << "read between the toolbar and the card";
  EXPECT_FALSE(findItem(check, "spinner")->isVisible());
  s.saveScreenshots("profile-screen-check-error");

  // The error stays when another profile is selected, and goes at once with the next press.
  model->selectProfile(workID);
  EXPECT_TRUE(shown("checkError"));
  pressCheck();
  EXPECT_FALSE(shown("checkError"));
  // The check goes to the proxy of the profile selected at the press, although the error shown
  // until then came from another.
  EXPECT_EQ(checker->checked.back().host, "work.example.net");

  // A result with an exit address is recorded on the profile, and the card's caption shows it.
  profiles::ProxyCheckResult result;
  result.ip = checkAt(now()).info;
  result.udp = true;
  finishCheck(1, result);
  EXPECT_EQ(s.root()->property("checkState"), "success");
  EXPECT_FALSE(shown("checkError"));
  ASSERT_TRUE(model->library().profile(workID)->lastCheck.has_value());
  EXPECT_TRUE(shown("checkCaption"));
  EXPECT_EQ(item("checkCaption")->property("address").toString(), "203.0.113.7");
  s.saveScreenshots("profile-screen-checked");

  // A check during which the proxy was edited ends idle: no error line and nothing recorded.
  pressCheck();
  // Index 1 is the work profile, second in the load above. The stored copy is edited while the
  // check runs, and loadLibrary makes the model see another proxy than the one being checked.
  storage->profiles[1].proxy = socks("edited.example.net");
  model->loadLibrary();
  finishCheck(2, std::unexpected(checker::CheckError(profiles::IPCheckError::invalidResponse)));
  EXPECT_EQ(s.root()->property("checkState"), "idle");
  EXPECT_FALSE(shown("checkError"));
  pressCheck();
  storage->profiles[1].proxy = socks("again.example.net");
  storage->profiles[1].lastCheck.reset();  // as a save of another proxy drops the old check
  model->loadLibrary();
  // The earlier successful result comes in again: were it credited to the new proxy, lastCheck,
  // just emptied, would be filled.
  finishCheck(3, result);
  EXPECT_EQ(s.root()->property("checkState"), "idle");
  EXPECT_EQ(model->library().profile(workID)->lastCheck, std::nullopt);
}

// Names, hosts, logins, the address services' answers and the tunnel's failure are data: drawn as the
// text they are, and an image they name is never fetched.
TEST_F(ProfileScreenTest, OutsideTextIsDrawnAsItIs) {
  // These fields get markup with a tag of their own, so an item's text can be traced to the field
  // it came from.
  Profile odd = profile(homeID, markup("name").toStdString(),
                        socks(markup("host").toStdString(), markup("login").toStdString()), 1);
  odd.lastCheck = checkAt(now());
  odd.lastCheck->info.address = markup("address").toStdString();
  odd.lastCheck->info.country = "R&D\tLab";  // the line holds the address in full beside it
  load({odd}, homeID);
  prepareOff(odd);
  backend.failNext(vpn::FakeVPNBackend::Operation::start,
                   {"NEVPNErrorDomain", 2, markup("failure").toStdString()});
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  // Set after the tap, so that the start can't replace it and both messages are on the page at
  // once.
  model->setErrorMessage(markup("error").toStdString());
  Screen& s = show();
  EXPECT_EQ(s.root()->property("title").toString(), markup("name"));
  const struct {
    const char* item;
    const char* holds;  // the tag of the outside text that the item shows
  } texts[] = {{"errorMessage", "error"},
               {"failureDetail", "failure"},
               {"proxyHeadline", "host"},
               {"proxyDescription", "host"},
               {"captionAddress", "address"}};
  for (const auto& t : texts) {
    ASSERT_TRUE(shown(t.item)) << t.item;
    EXPECT_TRUE(text(t.item).contains(markup(t.holds))) << t.item;
    testing::expectDrawnAsIs(s, item(t.item));
  }
  EXPECT_EQ(item("checkCaption")->property("text").toString(),
            QString::fromUtf8("\U0001F1E9\U0001F1EA R&D\tLab \u00B7 ") + markup("address"));
  testing::expectDrawnAsIs(s, item("captionPrefix"));
  s.saveScreenshots("profile-screen-outside-text");
  // Read after the texts have been drawn, so a request they caused would be in the list. Joined
  // into one string, a failure prints the requests made.
  EXPECT_EQ(network.requestsUntilNow(s.engine()).join(QLatin1Char(' ')).toStdString(), "")
      << "no text asked for its image";
}

TEST_F(ProfileScreenTest, ACheckThatEndsAfterTheScreenWentAwayChangesNothing) {
  load({home}, homeID);
  show();
  press("checkButton");
  // Destroys the page while check 0 is still open. The outcome then arrives with no page to take
  // it, and the model has to store it all the same.
  screen.reset();
  profiles::ProxyCheckResult result;
  result.ip = checkAt(now()).info;
  finishCheck(0, result);
  EXPECT_TRUE(model->library().profile(homeID)->lastCheck.has_value()) << "the model still recorded it";
}

// Every property of the adapter that a screen binds to, counted whenever it notifies.
class Notifications {
 public:
  explicit Notifications(QObject* object) {
    const QMetaObject* meta = object->metaObject();
    std::set<int> seen;  // several properties may share one signal
    // Starts at the offset to leave out properties inherited from base classes, such as
    // objectName.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      // insert reports whether the signal is new. Two properties sharing one signal get one spy;
      // with two, a single emission would count twice.
      if (property.hasNotifySignal() && seen.insert(property.notifySignalIndex()).second) {
        spies_.push_back(std::make_unique<QSignalSpy>(object, property.notifySignal()));
      }
    }
  }
  int count() const {
    int n = 0;
    for (const auto& spy : spies_) n += static_cast<int>(spy->count());
    return n;
  }

 private:
  // Held by pointer because a spy can't be moved when the vector grows.
  std::vector<std::unique_ptr<QSignalSpy>> spies_;
};

// The tunnel button's titles go through the user's translation, the running time the argument of one
// text.
TEST(ProfileScreen, TheTunnelButtonSpeaksTheUsersLanguage) {
  // The macro is the path of a translation file, and the constructor takes the folder that holds
  // it. Created before the page so that its texts are translated from the start; the assertion
  // below stops the test when no translation was installed.
  const Translation german(QLocale(QLocale::German, QLocale::Germany),
                           QFileInfo(QStringLiteral(TRELK_UI_TEST_QM)).absolutePath());
  ASSERT_TRUE(german.installed());
  HomeScreen t;
  t.load({home}, homeID);
  t.prepareOff(home);
  Screen& s = t.show();
  EXPECT_EQ(t.text("tunnelButton"), "Verbinden");
  ASSERT_TRUE(t.run(t.model->tunnelButtonTapped()));
  t.setStatus(vpn::NEVPNStatusConnected);
  t.main.advanceBy(65s);
  QCoreApplication::processEvents();
  // Builds the expected time from the model's own state and clock tick, so the test pins the
  // German words around it and not the format of the time.
  const model::TunnelButton button(t.model->state(), t.model->tunnelButtonSelection());
  ASSERT_EQ(button.title.kind(), model::TunnelButton::Title::Case::connected);
  EXPECT_EQ(t.text("tunnelButton").toStdString(),
            "Trennen (" + button.title.elapsed(t.model->clockTick()) + ")");
  s.saveScreenshots("profile-screen-connected-translated");
}

// The keyboard alone reaches the toolbar's items and then the page's controls in reading order.
TEST(ProfileScreen, TheKeyboardReachesEveryControlInReadingOrder) {
  HomeScreen t;
  t.load({home}, homeID);
  // A disabled tunnel button takes no focus and would drop out of the order.
  t.prepareOff(home);
  Screen& s = t.show();
  // The check button's focus lies on an inner item, checkControl, so that is looked up inside it.
  testing::expectTabOrder(
      s, {t.item("profilesItem"), t.item("settingsItem"), t.item("accountItem"), t.item("profileCardButton"),
          findItem(t.item("checkButton"), "checkControl"), t.item("tunnelButton")});
  QTest::keyClick(&s.window(), Qt::Key_Backtab);
  s.saveScreenshots("profile-screen-focused-tunnel-button");
}

// The texts that the model, the keyring and the check make below the user interface reach the screen in
// the user's language, each with its parts in one text; data stays as it is.
TEST(ProfileScreen, TheModelsAndTheChecksMessagesSpeakTheUsersLanguage) {
  const Translation german(QLocale(QLocale::German, QLocale::Germany),
                           QFileInfo(QStringLiteral(TRELK_UI_TEST_QM)).absolutePath());
  ASSERT_TRUE(german.installed());
  HomeScreen t;
  t.load({bare, home}, bareID);
  Screen& s = t.show();
  ASSERT_TRUE(t.run(t.model->tunnelButtonTapped()));
  EXPECT_EQ(t.text("errorMessage"), "F\u00fcge diesem Profil zuerst einen Proxy hinzu");

  t.storage->loadError = profiles::KeychainError(keychain::errSecNotAvailable);
  t.model->loadLibrary();
  EXPECT_EQ(t.text("errorMessage"),
            "Kein Zugriff auf den Schl\u00fcsselbund: Kein Schl\u00fcsselbund verf\u00fcgbar: "
            "Der Secret Service ist nicht erreichbar oder hat nicht rechtzeitig geantwortet.");
  s.saveScreenshots("profile-screen-keyring-error-translated");
  t.storage->loadError.reset();

  // The check button is part of the card, which a profile without a proxy does not show.
  t.model->selectProfile(homeID);
  t.press("checkButton");
  t.finishCheck(0, std::unexpected(checker::CheckError(profiles::IPCheckError::allFailed)));
  EXPECT_EQ(t.text("checkError"), "Kein Dienst hat rechtzeitig geantwortet");
  s.saveScreenshots("profile-screen-check-error-translated");
}

// Each state is reached before the page and the counters exist, then watched for three seconds.
// Only the case marked as ticking may change its title, notify or repaint; in the others a clock
// that runs on must have no effect on the page.
TEST(ProfileScreen, OnlyTheRunningConnectionRedrawsEverySecond) {
  const struct {
    const char* name;
    std::function<void(HomeScreen&)> reach;
    Case state;
    bool ticks;
  } cases[] = {
      {"off", [](auto&) {}, Case::off, false},
      {"starting",
       [](auto& t) {
         t.backend.requireApprovalOnFirstSave();  // the launch's save waits, so nothing moves the state
         // Spawned and not awaited: the tap stays suspended on the save that waits for approval,
         // so it would not run to its end.
         runtime::spawn(t.main, t.model->tunnelButtonTapped());
         t.main.runUntilIdle();
       },
       Case::starting, false},
      {"connecting", [](auto& t) { ASSERT_TRUE(t.run(t.model->tunnelButtonTapped())); }, Case::connecting,
       false},
      {"failed",
       [](auto& t) {
         t.backend.failNext(vpn::FakeVPNBackend::Operation::start, {"NEVPNErrorDomain", 2, "disabled"});
         ASSERT_TRUE(t.run(t.model->tunnelButtonTapped()));
       },
       Case::failed, false},
      // The model's clock runs here too, but the button shows no running time.
      {"reconnecting",
       [](auto& t) {
         ASSERT_TRUE(t.run(t.model->tunnelButtonTapped()));
         t.setStatus(vpn::NEVPNStatusConnected);
         t.setStatus(vpn::NEVPNStatusReasserting);
       },
       Case::reconnecting, false},
      {"on",
       [](auto& t) {
         ASSERT_TRUE(t.run(t.model->tunnelButtonTapped()));
         t.setStatus(vpn::NEVPNStatusConnected);
       },
       Case::on, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeScreen t;
    t.load({home}, homeID);
    t.prepareOff(home);
    c.reach(t);
    ASSERT_EQ(t.model->state().kind(), c.state);
    Screen& s = t.show();
    QQuickItem* tunnel = t.item("tunnelButton");
    // Created after the page is up, so the counts leave out what its loading caused.
    Notifications notifications(&t.object);
    // The title's signal is looked up by name, because the button is known here only as a
    // QQuickItem, which declares no textChanged.
    QSignalSpy titles(tunnel, SIGNAL(textChanged()));
    const QString before = tunnel->property("text").toString();
    const QImage drawn = s.grab();
    QString previous = before;
    for (int second = 1; second <= 3; ++second) {
      // One second at a time, with events processed after each, so the three ticks can't merge
      // into a single change.
      t.main.advanceBy(1s);
      QCoreApplication::processEvents();
      const QString title = tunnel->property("text").toString();
      if (c.ticks) {
        EXPECT_NE(title, previous) << second;
      }
      previous = title;
    }
    if (c.ticks) {
      EXPECT_TRUE(before.startsWith("Disconnect (")) << before.toStdString();
      EXPECT_EQ(titles.count(), 3) << "the title advances each second";
      EXPECT_EQ(notifications.count(), 3);
      EXPECT_NE(s.grab(), drawn);
      s.saveScreenshots("profile-screen-connected");
    } else {
      EXPECT_EQ(titles.count(), 0);
      EXPECT_EQ(notifications.count(), 0) << "nothing that the screen reads changed";
      EXPECT_EQ(s.grab(), drawn);
    }
  }
}

}  // namespace
}  // namespace trelk::ui
