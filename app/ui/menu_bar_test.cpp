/*
 * Drives the tray menu over a model whose clock and executor the test moves by hand and whose
 * backend counts starts and stops. The fixture records what the menu asks of the app, and its
 * helpers bring the model to a state by feeding it the events that the system would send. The
 * tests then read texts, enabled states and icon pixels back from the menu's actions. A library is
 * loaded first, then the tunnel is prepared as off, and only then brought up. The last tests look
 * at the artwork and at the extracted texts, without a menu.
 */
#include "ui/menu_bar.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTest>

#include "ui/testing/screen_model.h"
#include "ui/translation.h"

namespace trelk::ui {
namespace {

using model::testing::bareID;
using model::testing::configurationOf;
using model::testing::homeID;
using model::testing::profile;
using model::testing::proxy;
using model::testing::workID;
using profiles::Profile;
using tunnel::TunnelEvent;
using tunnel::TunnelFailure;
using tunnel::TunnelStatus;
using namespace std::chrono_literals;

// Two profiles with a proxy and one without: the difference decides whether the tunnel item can
// connect or switch to the selected one.
const Profile home = profile(homeID, "Home", proxy("proxy.example.net"), 1);
const Profile work = profile(workID, "Work", proxy("work.example.net"), 2);
const Profile bare = profile(bareID, "Bare", std::nullopt, 3);

// The menu over the real model, recording what it asks of the app.
class Menu : public testing::ScreenModel {
 public:
  // A fixed moment, so that running times come out exact: a tunnel brought up at `start` and read
  // at `start + 65s` has run for 65 seconds.
  static constexpr std::chrono::system_clock::time_point start{1'800'000'000s};

  // The clock is set before the bar is made because the bar's constructor already builds the menu
  // and reads the time. The callbacks hold `this`, so the fixture must stay where it was made.
  Menu() {
    main.clock().set(start);
    bar.emplace(model, main, main.clock(),
                MenuBar::Actions{.openWindow = [this] { calls.push_back("openWindow"); },
                                 .checkForUpdates = [this] { calls.push_back("checkForUpdates"); },
                                 .quit =
                                     [this] {
                                       // The stop count is taken inside the callback: a stop that
                                       // came only after the app's quit would be missing from it.
                                       calls.push_back("quit");
                                       stopsAtQuit = backend.stopCalls();
                                     }},
                logging::TrelkLogger(logging::makeLogHandler("menu-bar", logging::Level::debug,
                                                             "net.example.trelk", systemLog)));
  }

  // Off, with the selected profile's configuration stored, ready to connect.
  void prepareOff(const Profile& selected) {
    // The configuration is seeded before `prepare()` runs. A failed ASSERT here leaves only this
    // helper; the calling test goes on with the failure recorded.
    seed(configurationOf(selected), vpn::NEVPNStatusDisconnected);
    prepare();
    ASSERT_EQ(model->state(), tunnel::TunnelState::off());
  }
  // The tunnel runs for `active`, brought there by the system's statuses.
  void bringUp(const Profile& active) {
    // The order is that of a real start: the active profile, its configuration, then connecting
    // and on. The events carry one and the same configuration, since a different one while the
    // tunnel runs means a restart.
    model->setActiveProfile(active.id);
    const auto c = configurationOf(active);
    for (const auto& event :
         {TunnelEvent::activeConfigChanged(c), TunnelEvent::system(TunnelStatus::connecting, c),
          TunnelEvent::system(TunnelStatus::on, c)}) {
      (void)model->apply(event);
    }
  }

  std::vector<QAction*> items() {
    // Only the pointers are copied; the actions still belong to the menu and live no longer than
    // `bar`.
    const QList<QAction*> actions = bar->menu().actions();
    return {actions.begin(), actions.end()};
  }
  QAction* item(int index) { return items().at(index); }
  // Positions 2 and 5 are the dividers, so the commands sit at 0, 1, 3, 4 and 6. A new item in the
  // menu shifts these numbers.
  QAction* profileItem() { return item(0); }
  QAction* tunnelItem() { return item(1); }
  QAction* openItem() { return item(3); }
  QAction* updateItem() { return item(4); }
  QAction* quitItem() { return item(6); }
  // The menu as the desktop asks for it when the user opens it.
  void open() { emit bar->menu().aboutToShow(); }

  // Counts only lines of the category that the bar's logger was given, so that lines of other
  // categories in the same log make no difference.
  int menuBarLines() const {
    int n = 0;
    for (const auto& line : systemLog->lines()) n += line.category == "menu-bar" ? 1 : 0;
    return n;
  }

  std::vector<std::string> calls;
  // -1 means that the app's quit was never called, which 0, a quit without a stop, must not be
  // taken for.
  int stopsAtQuit = -1;
  // Declared last, so destroyed first: the bar's destructor takes its observer off the model, and
  // its callbacks write to `calls` and `stopsAtQuit`.
  std::optional<MenuBar> bar;
};

// Icons are compared by their pixels. One size and one format on both sides leave only the drawing
// to differ.
QImage rendered(const QIcon& icon) {
  return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage renderedFile(const QString& file, int size) {
  QSvgRenderer svg(file);
  EXPECT_TRUE(svg.isValid()) << file.toStdString();
  QImage image(size, size, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, and the artwork test takes alpha 0 to mean that nothing
  // was drawn there.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  svg.render(&painter);
  return image;
}

TEST(MenuBar, ItemsInOrderWithDividersAndQuitOnCtrlQ) {
  Menu t;
  const auto items = t.items();
  // An ASSERT, because the lines below index the list up to 6.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_FALSE(items[0]->isSeparator());
  EXPECT_FALSE(items[0]->isEnabled()) << "the profile's name is no command";
  EXPECT_TRUE(items[2]->isSeparator());
  EXPECT_TRUE(items[5]->isSeparator());
  EXPECT_EQ(items[3]->text(), "Open Trelk proxy");
  EXPECT_EQ(items[4]->text(), "Check for Updates\u2026");
  EXPECT_EQ(items[6]->text(), "Quit Trelk proxy");
  EXPECT_EQ(items[6]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
  EXPECT_EQ(t.bar->trayIcon().toolTip(), "Trelk proxy");
  EXPECT_EQ(t.bar->menu().accessibleName(), "Trelk proxy");

  // Ctrl+Q in the open menu quits.
  t.bar->menu().popup(QPoint(0, 0));
  // The shortcut belongs to the menu's own window, so the menu has to be on screen before the key
  // is sent.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&t.bar->menu()));
  QTest::keyClick(&t.bar->menu(), Qt::Key_Q, Qt::ControlModifier);
  // A single entry: both the quit item and the menu's QShortcut carry the key, yet one press quits
  // once.
  EXPECT_EQ(t.calls, std::vector<std::string>{"quit"});
  t.bar->menu().hide();
}

// The Part's cases over the real model: the first item, the tunnel item's title and enabled state, and
// the icon.
TEST(MenuBar, ItemsFollowTheModelsState) {
  const struct {
    const char* name;
    std::optional<std::vector<Profile>> library;  // none: before the first load
    std::optional<values::Uuid> selected;
    // Runs after the library is loaded and brings the model to the case's state; null leaves it as
    // it was after loading.
    std::function<void(Menu&)> then;
    QString heading;
    // The start of the title. For a running tunnel it ends at "Disconnect (", before the running
    // time.
    QString tunnel;
    bool enabled;
    bool connectedIcon;
  } cases[] = {
      {"loading", {}, std::nullopt, nullptr, "Trelk proxy", "Connect", false, false},
      {"loading with a profile", std::vector<Profile>{home}, homeID, nullptr, "Home", "Connect", false,
       false},
      {"unreadable", std::vector<Profile>{home}, homeID,
       [](Menu& t) { (void)t.model->apply(TunnelEvent::profileUnreadable()); }, "Home", "Connect", false,
       false},
      {"selection that no profile has", std::vector<Profile>{home}, homeID,
       [](Menu& t) {
         t.prepareOff(home);
         // The library holds only Home, so looking up Work's ID finds no profile and the heading
         // falls back to the app's name.
         t.model->setSelectedProfileID(workID);
       },
       "Trelk proxy", "Connect", false, false},
      {"profile without a proxy", std::vector<Profile>{home, bare}, bareID,
       [](Menu& t) { t.prepareOff(home); }, "Bare", "Connect", false, false},
      {"off", std::vector<Profile>{home}, homeID, [](Menu& t) { t.prepareOff(home); }, "Home", "Connect",
       true, false},
      {"connecting", std::vector<Profile>{home}, homeID,
       [](Menu& t) {
         // The events are sent one by one because `bringUp` would go on to the connected state.
         t.prepareOff(home);
         t.model->setActiveProfile(homeID);
         (void)t.model->apply(TunnelEvent::activeConfigChanged(configurationOf(home)));
         (void)t.model->apply(TunnelEvent::system(TunnelStatus::connecting, configurationOf(home)));
       },
       "Home", "Starting\u2026", true, false},
      {"on", std::vector<Profile>{home, work}, homeID,
       [](Menu& t) {
         t.prepareOff(home);
         t.bringUp(home);
       },
       "Home", "Disconnect (", true, true},
      {"on while another profile with a proxy is selected", std::vector<Profile>{home, work}, homeID,
       [](Menu& t) {
         t.prepareOff(home);
         t.bringUp(home);
         // Home's tunnel still runs, but the title is now "Switch" and no longer the connected
         // one. The icon follows the title, so it is the plain one.
         t.model->setSelectedProfileID(workID);
       },
       "Work", "Switch", true, false},
      {"on while a profile without a proxy is selected", std::vector<Profile>{home, bare}, homeID,
       [](Menu& t) {
         t.prepareOff(home);
         t.bringUp(home);
         // Bare has no proxy to switch to, so the item keeps offering to disconnect Home's tunnel
         // and the connected icon stays.
         t.model->setSelectedProfileID(bareID);
       },
       "Bare", "Disconnect (", true, true},
      {"reconnecting", std::vector<Profile>{home}, homeID,
       [](Menu& t) {
         t.prepareOff(home);
         t.bringUp(home);
         (void)t.model->apply(TunnelEvent::system(TunnelStatus::reconnecting, configurationOf(home)));
       },
       "Home", "Reconnecting\u2026", true, false},
      {"restarting", std::vector<Profile>{home, work}, homeID,
       [](Menu& t) {
         // Work's configuration replaces Home's while the tunnel runs, so the old tunnel has to go
         // down first. The heading stays "Home" because the selection has not moved.
         t.prepareOff(home);
         t.bringUp(home);
         (void)t.model->apply(TunnelEvent::activeConfigChanged(configurationOf(work)));
       },
       "Home", "Disconnecting\u2026", false, false},
      {"stopping", std::vector<Profile>{home}, homeID,
       [](Menu& t) {
         // Here the tunnel goes down because its active configuration is taken away; in the next
         // case the system reports the disconnecting itself. Both show the same disabled title.
         t.prepareOff(home);
         t.bringUp(home);
         (void)t.model->apply(TunnelEvent::activeConfigChanged(std::nullopt));
       },
       "Home", "Disconnecting\u2026", false, false},
      {"disconnecting", std::vector<Profile>{home}, homeID,
       [](Menu& t) {
         t.prepareOff(home);
         t.bringUp(home);
         (void)t.model->apply(TunnelEvent::system(TunnelStatus::disconnecting, configurationOf(home)));
       },
       "Home", "Disconnecting\u2026", false, false},
      {"failed", std::vector<Profile>{home}, homeID,
       [](Menu& t) {
         // The start fails before the tunnel was ever on. The item stays enabled.
         t.prepareOff(home);
         (void)t.model->apply(TunnelEvent::activeConfigChanged(configurationOf(home)));
         (void)t.model->apply(TunnelEvent::startFailed(TunnelFailure::withDetail("refused")));
       },
       "Home", "Connection failed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new menu and model for each case, so that no state carries over from the one before.
    Menu t;
    // Without a library nothing is loaded at all, which is different from loading an empty one.
    if (c.library) t.load(*c.library, c.selected);
    if (c.then) c.then(t);
    EXPECT_EQ(t.profileItem()->text(), c.heading);
    EXPECT_EQ(t.tunnelItem()->text().left(c.tunnel.size()), c.tunnel) << t.tunnelItem()->text().toStdString();
    EXPECT_EQ(t.tunnelItem()->isEnabled(), c.enabled);
    EXPECT_EQ(rendered(t.bar->trayIcon().icon()), rendered(MenuBar::icon(c.connectedIcon)));
    // For review: the menu as Qt draws it where the desktop leaves that to the app.
    std::string file = std::string("menu-bar-") + c.name;
    // Case names become file names: "profile without a proxy" is saved as
    // "menu-bar-profile-without-a-proxy.png".
    std::replace(file.begin(), file.end(), ' ', '-');
    std::filesystem::create_directories(TRELK_SCREENSHOT_DIR);
    // The menu was never shown, so its style and size are settled by hand before it is drawn into
    // a picture.
    t.bar->menu().ensurePolished();
    t.bar->menu().adjustSize();
    EXPECT_TRUE(t.bar->menu().grab().save(QString::fromStdString(TRELK_SCREENSHOT_DIR "/" + file + ".png")));
  }
}

// A profile's name is data: the menu shows it as stored, with its "&" (no shortcut letter) and its tab
// as the one line that an item has (no column of key text), and markup as the text it is.
TEST(MenuBar, TheProfileItemShowsTheNameAsItIs) {
  Menu t;
  Profile named = home;
  // One name with every special case: "R&D" becomes "R&&D", the tab a space, and "&amp;" becomes
  // "&&amp;", while the angle brackets stay as they are.
  named.name = "R&D\tLab <b>&amp;</b>";
  t.load({named}, homeID);
  EXPECT_EQ(t.profileItem()->text(), "R&&D Lab <b>&&amp;</b>");
  QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(&t.bar->menu());
  ASSERT_NE(menu, nullptr);
  ASSERT_GT(menu->childCount(), 0);
  // The accessible name has the doubled "&" undone again, but the tab remains a space, since that
  // was replaced in the text itself.
  EXPECT_EQ(menu->child(0)->text(QAccessible::Name), "R&D Lab <b>&amp;</b>") << "what a screen reader reads";
  t.bar->menu().ensurePolished();
  t.bar->menu().adjustSize();
  std::filesystem::create_directories(TRELK_SCREENSHOT_DIR);
  EXPECT_TRUE(t.bar->menu().grab().save(QStringLiteral(TRELK_SCREENSHOT_DIR "/menu-bar-outside-text.png")));
}

// The running time is the one of the moment the menu is built: the model's clock does not move it,
// opening the menu does.
TEST(MenuBar, TheRunningTimeIsTheOneOfTheLastBuild) {
  Menu t;
  t.load({home}, homeID);
  t.prepareOff(home);
  t.bringUp(home);  // since `start`
  // Setting the clock alone leaves the title as it was; `open()` sends the signal that builds the
  // menu again, now at 65 seconds.
  t.main.clock().set(Menu::start + 65s);
  t.open();
  const QString built = t.tunnelItem()->text();
  EXPECT_EQ(built.toStdString(), "Disconnect (" + model::TunnelButton::elapsedText(65) + ")");
  // The time is now 68 seconds after `start`, but the title keeps 65 until the menu is opened
  // again.
  t.main.advanceBy(3s);
  EXPECT_EQ(t.tunnelItem()->text(), built) << "the one-second clock rebuilds nothing";
  t.open();
  EXPECT_EQ(t.tunnelItem()->text().toStdString(),
            "Disconnect (" + model::TunnelButton::elapsedText(68) + ")");
}

// With the user's translation installed every command, the tray's name and the tunnel item speak the
// user's language; the running time is the argument of one text, and a profile's name stays as it is.
TEST(MenuBar, TheUsersTranslationTranslatesEveryText) {
  // Installed before the menu is made: the fixed commands, the tooltip and the accessible name are
  // translated once, in the bar's constructor, and a later translation would not reach them.
  const Translation german(QLocale(QLocale::German, QLocale::Germany),
                           QFileInfo(QStringLiteral(TRELK_UI_TEST_QM)).absolutePath());
  ASSERT_TRUE(german.installed());
  Menu t;
  EXPECT_EQ(t.profileItem()->text(), "Trelk-Proxy");
  EXPECT_EQ(t.tunnelItem()->text(), "Verbinden");
  EXPECT_EQ(t.openItem()->text(), "Trelk-Proxy \u00f6ffnen");
  EXPECT_EQ(t.updateItem()->text(), "Nach Updates suchen\u2026");
  EXPECT_EQ(t.quitItem()->text(), "Trelk-Proxy beenden");
  EXPECT_EQ(t.bar->trayIcon().toolTip(), "Trelk-Proxy");
  EXPECT_EQ(t.bar->menu().accessibleName(), "Trelk-Proxy");

  t.load({home, work}, homeID);
  t.prepareOff(home);
  EXPECT_EQ(t.profileItem()->text(), "Home");
  t.bringUp(home);  // since `start`
  t.main.clock().set(Menu::start + 65s);
  t.open();
  EXPECT_EQ(t.tunnelItem()->text().toStdString(), "Trennen (" + model::TunnelButton::elapsedText(65) + ")");
  // No `open()` is needed here: the selection is a member that the last build read, so its change
  // rebuilds the menu.
  t.model->setSelectedProfileID(workID);
  EXPECT_EQ(t.tunnelItem()->text(), "Wechseln");
  // Texts without a translation stay English.
  t.model->setSelectedProfileID(homeID);
  (void)t.model->apply(TunnelEvent::system(TunnelStatus::disconnecting, configurationOf(home)));
  EXPECT_EQ(t.tunnelItem()->text(), "Disconnecting\u2026");
}

TEST(MenuBar, CommandsCallTheModelAndTheApp) {
  Menu t;
  t.load({home}, homeID);
  t.prepareOff(home);

  t.tunnelItem()->trigger();
  // Triggering the item only puts a task on the executor; the backend's start is called when that
  // task runs.
  t.main.runUntilIdle();
  EXPECT_EQ(t.backend.startCalls(), 1) << "the tunnel item connects the selected profile";
  EXPECT_EQ(t.tunnelItem()->text(), "Starting\u2026") << "the menu follows the model";

  t.openItem()->trigger();
  EXPECT_EQ(t.calls, std::vector<std::string>{"openWindow"});

  // The update command is enabled exactly while a check can start.
  EXPECT_FALSE(t.updateItem()->isEnabled());
  // QAction ignores `trigger()` while disabled, so `calls` still holds just "openWindow".
  t.updateItem()->trigger();
  EXPECT_EQ(t.calls.size(), 1u) << "a disabled command does nothing";
  t.bar->setCanCheckForUpdates(true);
  EXPECT_TRUE(t.updateItem()->isEnabled());
  t.updateItem()->trigger();
  EXPECT_EQ(t.calls.back(), "checkForUpdates");
  t.bar->setCanCheckForUpdates(false);
  EXPECT_FALSE(t.updateItem()->isEnabled());
}

// Quitting gives the model its stop before the app ends, and the stop is the button's: a tunnel
// coming up is stopped, one already stopping is left to the system.
TEST(MenuBar, QuitStopsTheTunnelFirstWhereTheButtonWould) {
  const struct {
    const char* name;
    bool stopFirst;  // the tunnel is already being stopped when the user quits
    // The stops expected from quitting itself: one for a tunnel coming up, none for one already
    // going down.
    int stops;
  } cases[] = {{"connecting", false, 1}, {"stopping", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Menu t;
    t.load({home}, homeID);
    t.prepareOff(home);
    t.tunnelItem()->trigger();
    t.main.runUntilIdle();
    // The item's start has reached the backend; this is the system's answer that the tunnel is
    // coming up.
    t.setStatus(vpn::NEVPNStatusConnecting);
    if (c.stopFirst) (void)t.model->apply(TunnelEvent::activeConfigChanged(std::nullopt));
    // Taken just before quitting, so that the difference below counts only the stops that quitting
    // causes, not earlier ones.
    const int before = t.backend.stopCalls();
    t.quitItem()->trigger();
    EXPECT_EQ(t.calls, std::vector<std::string>{"quit"});
    EXPECT_EQ(t.stopsAtQuit - before, c.stops) << "the stop comes before the app's quit";
    // Both cases end in the same state, whether the stop came from quitting or was already under
    // way.
    EXPECT_EQ(t.model->state(), tunnel::TunnelState::stopping());
  }
}

TEST(MenuBar, WithoutATrayTheLogSaysSoOnceAndTheIconStaysHidden) {
  // A precondition of the test: with a tray the bar would show its icon and log nothing.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
  Menu t;
  t.load({home}, homeID);
  t.prepareOff(home);
  // Going to connected rebuilds the menu and changes the icon; neither may show the icon or log
  // the line a second time.
  t.bringUp(home);
  EXPECT_FALSE(t.bar->inTray());
  EXPECT_FALSE(t.bar->trayIcon().isVisible());
  EXPECT_EQ(t.menuBarLines(), 1);
  for (const auto& line : t.systemLog->lines()) {
    if (line.category == "menu-bar") {
      EXPECT_EQ(line.line, "no system tray on this desktop; the window stays the only way in");
    }
  }
}

// The built-in artwork: two distinct monochrome glyphs in the symbolic icons' one colour, which the
// desktop recolours for its panel.
TEST(MenuBar, TheIconsAreMonochromeAndDistinct) {
  const QImage plain = renderedFile(QStringLiteral(TRELK_ICONS_DIR "/net.trelk.proxy-symbolic.svg"), 64);
  const QImage connected =
      renderedFile(QStringLiteral(TRELK_ICONS_DIR "/net.trelk.proxy-connected-symbolic.svg"), 64);
  EXPECT_NE(plain, connected);
  std::filesystem::create_directories(TRELK_SCREENSHOT_DIR);
  EXPECT_TRUE(plain.save(QStringLiteral(TRELK_SCREENSHOT_DIR "/tray-icon.png")));
  EXPECT_TRUE(connected.save(QStringLiteral(TRELK_SCREENSHOT_DIR "/tray-icon-connected.png")));
  // The app's icon is written out to be looked at; the colour checks below cover the two tray
  // glyphs.
  EXPECT_TRUE(renderedFile(QStringLiteral(TRELK_ICONS_DIR "/net.trelk.proxy.svg"), 128)
                  .save(QStringLiteral(TRELK_SCREENSHOT_DIR "/app-icon.png")));
  for (const QImage& image : {plain, connected}) {
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // Pixels that nothing was drawn on have no colour to check and do not count as part of the
        // glyph.
        if (pixel.alpha() == 0) continue;
        ++drawn;
        // Anti-aliased edges carry the colour at a lower opacity.
        if (pixel.alpha() == 255) {
          // The mask drops the alpha byte, leaving red, green and blue to compare.
          EXPECT_EQ(pixel.rgb() & 0xffffff, 0x2e3436u) << x << "," << y;
        }
      }
    }
    // At least a quarter of the picture has to be covered: more than 1024 of its 4096 pixels, soft
    // edges included.
    EXPECT_GT(drawn, 64 * 64 / 4) << "a glyph that reads at panel size";
  }
  // `icon()` asks the icon theme first and falls back to the built-in resource; whichever answers
  // must draw the same pixels as the artwork's file.
  EXPECT_EQ(rendered(MenuBar::icon(false)),
            rendered(QIcon(QStringLiteral(TRELK_ICONS_DIR "/net.trelk.proxy-symbolic.svg"))));
  EXPECT_EQ(rendered(MenuBar::icon(true)),
            rendered(QIcon(QStringLiteral(TRELK_ICONS_DIR "/net.trelk.proxy-connected-symbolic.svg"))));
}

TEST(MenuBar, TheBuildExtractsTheMenusTexts) {
  QFile file(QStringLiteral(TRELK_UI_STRINGS));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << TRELK_UI_STRINGS;
  QDomDocument document;
  ASSERT_TRUE(document.setContent(&file));
  QStringList texts;
  const QDomNodeList contexts = document.elementsByTagName(QStringLiteral("context"));
  for (int i = 0; i < contexts.count(); ++i) {
    const QDomElement context = contexts.at(i).toElement();
    // Other classes have contexts of their own in the same file. This one has to carry exactly the
    // name that the menu passes to `translate`, or its texts would not be found.
    if (context.firstChildElement(QStringLiteral("name")).text() != "MenuBar") continue;
    const QDomNodeList messages = context.elementsByTagName(QStringLiteral("source"));
    for (int j = 0; j < messages.count(); ++j) texts.append(messages.at(j).toElement().text());
  }
  // Sorted, so that the order of the messages in the file does not matter. "Trelk proxy" is used
  // for the heading, the tooltip and the accessible name, but is listed once.
  texts.sort();
  EXPECT_EQ(texts,
            (QStringList{"Check for Updates\u2026", "Open Trelk proxy", "Quit Trelk proxy", "Trelk proxy"}));
}

}  // namespace
}  // namespace trelk::ui

// Menus are widgets: an offscreen widget application.
int main(int argc, char** argv) {
  // Set before the QApplication is made, because its constructor chooses the platform; set later
  // it would have no effect, and the tests would need a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
