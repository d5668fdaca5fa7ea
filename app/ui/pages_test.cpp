/*
 * Loads the tunnel helper, data and account pages from QML and checks what a user would see,
 * press, reach by keyboard or hear from a screen reader. Each test declares a RecordingOpener,
 * hands it to page() for a live Screen, finds items by object name and compares them with tables
 * of expected values. Links end up in the opener's list, so tests can count and compare them. The
 * opener has to outlive the screen, so it is declared first. The colour helpers switch between
 * light and dark and finish in light, which later colour checks rely on.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "DesignSystem/action_appearance.h"
#include "DesignSystem/testing/screen.h"
#include "bundle/info_plist.h"
#include "ui/activation_object.h"
#include "ui/links.h"
#include "ui/testing/keyboard.h"
#include "ui/testing/pages.h"

namespace trelk::ui {
namespace {

using design::ColorScheme;
using design::RoleName;
using design::testing::expectReadOut;
using design::testing::findItem;
using design::testing::near;
using design::testing::Screen;
using testing::clickAt;
using testing::expectInsets;
using testing::placeIn;
using testing::RecordingOpener;
using testing::resolved;

// The process reads the information property list that the build writes, as the installed app reads
// its own, before anything asks for it.
[[maybe_unused]] const bool buildInfoPlist = [] {
  // Runs during static initialisation, before main starts the tests. The constant exists just for
  // this side effect, so nothing reads its value.
  qputenv("TRELK_INFO_PLIST", TRELK_BUILD_INFO_PLIST);
  return true;
}();

// Loops over this array end in dark, so the helpers below set light again afterwards.
constexpr ColorScheme schemes[] = {ColorScheme::light, ColorScheme::dark};

// Wraps the type in a small QML document, with the body inside its braces. The body can declare
// extra properties, which the properties map can then set. The engine hook keeps a reference to
// the opener, so the caller's opener must live as long as the returned screen.
std::unique_ptr<Screen> page(const QString& type, RecordingOpener& opener, const QVariantMap& properties = {},
                             const QString& body = {}) {
  // Both place markers are filled in one call, so a percent sign followed by a digit inside the
  // body is left as it is. With "AccountScreen" and no body, the document is the two imports and
  // an empty AccountScreen.
  return std::make_unique<Screen>(
      QStringLiteral("import QtQuick\nimport TrelkUi\n%1 {\n%2\n}\n").arg(type, body), properties,
      [&opener](QQmlEngine& engine) { UrlOpener::attach(engine, opener); });
}

// A text item's colour is its role's, in light and in dark.
void expectRole(Screen& screen, const QQuickItem* item, RoleName name, const char* property = "color") {
  // The property is read afresh after each switch, so a colour that was set once and does not
  // follow the scheme fails in one of the two rounds.
  for (ColorScheme scheme : schemes) {
    screen.setScheme(scheme);
    EXPECT_EQ(item->property(property).value<QColor>(), resolved(name, scheme))
        << item->objectName().toStdString() << (scheme == ColorScheme::dark ? " dark" : " light");
  }
  // Callers go on to compare with light colours, such as the accent fill of the helper page's
  // buttons, so the screen must not stay in dark.
  screen.setScheme(ColorScheme::light);
}

// The canvas shows beside a card, its surface inside it, in both appearances.
void expectCardOnCanvas(Screen& screen, const QQuickItem* card) {
  // Two points at the card's middle height are sampled, in the card's own coordinates: 8 to the
  // left of its edge, in the page's margin, and 8 inside it. The image is grabbed after the
  // switch, so each round sees its own scheme.
  for (ColorScheme scheme : schemes) {
    screen.setScheme(scheme);
    const QImage image = screen.grab();
    EXPECT_TRUE(design::testing::near(design::testing::pixelAt(image, card, {-8, card->height() / 2}),
                                      resolved(RoleName::canvas, scheme)));
    EXPECT_TRUE(design::testing::near(design::testing::pixelAt(image, card, {8, card->height() / 2}),
                                      resolved(RoleName::surface, scheme)));
  }
  screen.setScheme(ColorScheme::light);
}

// A text that wraps at its width and shows all of it within the card that holds it.
void expectWhole(const QQuickItem* text, const QQuickItem* card) {
  // Three ways of losing text are checked: cut off with an ellipsis, running out of the card at
  // the bottom, and running wider than the item. The half pixel allows for fractional text widths:
  // an item 280 wide passes with content up to 280.5.
  EXPECT_FALSE(text->property("truncated").toBool()) << text->objectName().toStdString();
  EXPECT_LE(placeIn(text, card).bottom(), card->height()) << text->objectName().toStdString();
  EXPECT_LE(text->property("contentWidth").toDouble(), text->width() + 0.5);
}

// --- The tunnel helper page ---

struct HelperCase {
  // Used twice: with its dashes for the screenshot's name, and without them for the test's name.
  const char* name;
  ActivationObject::State state;
  QString title;
  QString explanation;  // empty: none shown
  // Whether the set-up guide's button shows; the retry button is expected in every state.
  bool guide;
};

// The opener is a fixture member, so it outlives the screen that the test body creates.
class HelperScreenTest : public ::testing::TestWithParam<HelperCase> {
 protected:
  RecordingOpener opener;
};

// One body serves all states: the parts that depend on the state, the explanation and the guide,
// are expected or ruled out by the case's fields.
TEST_P(HelperScreenTest, ShowsItsStateAndItsButtons) {
  const HelperCase& c = GetParam();
  // The user name matters in the approval case, whose explanation puts it into the usermod
  // command. The state goes in as an int, the form in which the later test also changes it.
  auto screen = page(QStringLiteral("SystemExtensionScreen"), opener,
                     {{"activationState", int(c.state)}, {"userName", QStringLiteral("alice")}});
  EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join("\n").toStdString();
  EXPECT_EQ(screen->root()->property("title").toString(), "Tunnel helper");

  QQuickItem* card = screen->item("messageCard");
  QQuickItem* title = screen->item("messageTitle");
  QQuickItem* text = screen->item("messageText");
  QQuickItem* guide = screen->item("openGuide");
  QQuickItem* retry = screen->item("tryAgain");
  ASSERT_TRUE(card && title && text && guide && retry);
  EXPECT_EQ(title->property("text").toString(), c.title);
  // Checked in both directions: a state without an explanation must hide the text item, which
  // still exists and is found by name.
  EXPECT_EQ(text->isVisible(), !c.explanation.isEmpty());
  if (!c.explanation.isEmpty()) {
    EXPECT_EQ(text->property("text").toString(), c.explanation);
    expectWhole(text, card);
    expectRole(*screen, text, RoleName::textSecondary);
  }
  expectRole(*screen, title, RoleName::textPrimary);
  expectCardOnCanvas(*screen, card);
  expectInsets(*screen, {{"messageCard", 16, 8}});

  EXPECT_EQ(guide->isVisible(), c.guide);
  EXPECT_TRUE(retry->isVisible());
  EXPECT_EQ(retry->property("text").toString(), "Try again");
  // A hidden guide button is checked as well, since its kind and fill do not depend on being
  // visible. The fill is compared in light, where the helpers above left the screen.
  for (QQuickItem* button : {guide, retry}) {
    EXPECT_EQ(button->property("kind").toInt(), design::ActionAppearance::Primary);
    EXPECT_EQ(findItem(button, "fill")->property("fillColor").value<QColor>(),
              resolved(RoleName::accent, ColorScheme::light));
  }
  if (c.guide) {
    EXPECT_EQ(guide->property("text").toString(), "Open set-up guide");
    EXPECT_LT(guide->y() + guide->height(), retry->y()) << "the guide above the retry";
  }
  // The buttons stand under the list, 16 from the sides and 8 from the bottom.
  EXPECT_DOUBLE_EQ(placeIn(retry, screen->root()).bottom(), screen->root()->height() - 8);
  EXPECT_DOUBLE_EQ(placeIn(retry, screen->root()).left(), 16);
  // At least 8 and not exactly 8, because the button is held to the bottom of the page while the
  // card's height follows its text.
  EXPECT_GE(placeIn(retry, screen->root()).top(), placeIn(card, screen->root()).bottom() + 8);
  // A screen reader reads the card, then the buttons.
  QStringList read{c.title};
  // The expected list grows with what is visible: four entries for needs-approval, three for
  // needs-restart and two, the title and "Try again", for active. A hidden item that is still read
  // out makes the comparison fail.
  if (!c.explanation.isEmpty()) read.append(c.explanation);
  if (c.guide) read.append("Open set-up guide");
  read.append("Try again");
  expectReadOut(screen->window(), read);
  screen->saveScreenshots(std::string("helper-") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    States, HelperScreenTest,
    ::testing::Values(
        HelperCase{
            "needs-approval", ActivationObject::NeedsApproval, "Allow the tunnel helper",
            "Trelk proxy routes traffic through a tunnel helper, which an administrator lets in once: "
            "start it with sudo systemctl enable --now trelk-tunneld and add your account to its group "
            "with sudo usermod -aG trelk alice, then log out and in again.",
            true},
        HelperCase{
            "needs-package", ActivationObject::NeedsApplicationsFolder, "Install the Trelk proxy package",
            "The tunnel helper is installed only with the trelk-proxy package. Install the package, open "
            "Trelk proxy from your apps and try again.",
            false},
        HelperCase{"needs-restart", ActivationObject::NeedsReboot, "Restart your computer",
                   "The system will finish setting up the tunnel helper after a restart.", false},
        HelperCase{
            "failed", ActivationObject::Failed, "The tunnel helper didn't start",
            "The system couldn't start the tunnel helper Trelk proxy needs to connect. Try again. If it "
            "keeps failing, reinstall Trelk proxy.",
            false},
        // The root view never shows these two, but they still draw.
        HelperCase{"activating", ActivationObject::Activating, "The tunnel helper didn't start", {}, false},
        HelperCase{"active", ActivationObject::Active, "The tunnel helper didn't start", {}, false}),
    [](const auto& info) {
      // GoogleTest takes just letters, digits and underscores in a parameter's name, so
      // "needs-approval" becomes "needsapproval". Names must stay unique once the dashes are gone.
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

TEST(HelperScreen, TheKeyboardReachesBothButtonsInReadingOrder) {
  RecordingOpener opener;
  // Of the six states in the table above, approval is the one that shows the guide, so it is the
  // one with two buttons to reach.
  auto screen = page(QStringLiteral("SystemExtensionScreen"), opener,
                     {{"activationState", int(ActivationObject::NeedsApproval)}});
  testing::expectTabOrder(*screen, {screen->item("openGuide"), screen->item("tryAgain")});
  screen->saveScreenshots("helper-focused-guide");
}

TEST(HelperScreen, TheGuideOpensTheInstalledPageAndTheRetryOnlyRetries) {
  RecordingOpener opener;
  auto screen = page(QStringLiteral("SystemExtensionScreen"), opener,
                     {{"activationState", int(ActivationObject::NeedsApproval)}});
  // The signal is named as a string and looked up at run time, because the root's type comes from
  // QML and offers no C++ member to point to here.
  QSignalSpy retried(screen->root(), SIGNAL(retry()));

  screen->click(screen->item("openGuide"));
  // Stops the test here when nothing was opened, as the next line reads the first entry.
  ASSERT_EQ(opener.opened.size(), 1u);
  const QUrl guide = opener.opened[0];
  EXPECT_EQ(guide, Links::helperGuide());
  ASSERT_TRUE(guide.isLocalFile()) << guide.toString().toStdString();
  // The guide must lie in the same directory as the property list: a list in /build/data gives
  // /build/data/tunnel-helper.html. Comparing paths rather than strings ignores doubled
  // separators.
  EXPECT_EQ(std::filesystem::path(guide.toLocalFile().toStdString()),
            std::filesystem::path(TRELK_BUILD_INFO_PLIST).parent_path() / "tunnel-helper.html")
      << "beside the app's data";
  // A well-formed address is not enough; the build must also have put the page there.
  EXPECT_TRUE(std::filesystem::is_regular_file(guide.toLocalFile().toStdString()));
  // Each button is checked for the other's effect too: the guide must not retry, and the retry
  // must leave the opener's count at one.
  EXPECT_EQ(retried.count(), 0);

  screen->click(screen->item("tryAgain"));
  EXPECT_EQ(retried.count(), 1);
  EXPECT_EQ(opener.opened.size(), 1u) << "the retry opens nothing";
}

// Changes the state of a live page instead of building a new one, so it covers bindings that a
// fresh page would not exercise.
TEST(HelperScreen, LeavingApprovalForRestartRemovesTheGuideAndReplacesTheMessage) {
  RecordingOpener opener;
  auto screen = page(QStringLiteral("SystemExtensionScreen"), opener,
                     {{"activationState", int(ActivationObject::NeedsApproval)}});
  QQuickItem* guide = screen->item("openGuide");
  QQuickItem* retry = screen->item("tryAgain");
  // Taken before the change, as the height to compare with afterwards.
  const double withGuide = screen->root()->implicitHeight();
  ASSERT_TRUE(guide->isVisible());

  screen->root()->setProperty("activationState", int(ActivationObject::NeedsReboot));
  screen->grab();  // lays the bar out again
  EXPECT_FALSE(guide->isVisible());
  EXPECT_EQ(screen->item("messageTitle")->property("text").toString(), "Restart your computer");
  EXPECT_EQ(screen->item("messageText")->property("text").toString(),
            "The system will finish setting up the tunnel helper after a restart.");
  // A guide that was merely invisible but kept its space would leave the height unchanged. The
  // retry button must also stay 8 from the bottom once the space above it closes.
  EXPECT_LT(screen->root()->implicitHeight(), withGuide);
  EXPECT_DOUBLE_EQ(placeIn(retry, screen->root()).bottom(), screen->root()->height() - 8);
}

// --- The data page ---

struct DisclosureCardCase {
  // The card's object name, by which the tests find it and which labels a failure in its round.
  const char* card;
  const char* symbol;
  QString title;
  QString text;
};

// The order matters: it is the order down the page and the order of reading, and the tests below
// walk the array to check both.
const DisclosureCardCase disclosureCards[] = {
    {"keyringCard", "key", "Kept in your keyring",
     "Proxy addresses, usernames and passwords are kept in your desktop's keyring, encrypted with your login "
     "password, on this computer only. The tunnel helper keeps a copy of the connected proxy's settings that "
     "only "
     "the system administrator can read."},
    {"trackingCard", "eye.slash", "No analytics or tracking",
     "No ads, no analytics. Besides your proxy, the app talks to three kinds of outside services: four "
     "public "
     "address services, asked through your proxy when you check it and each time you connect, to find the "
     "address your traffic leaves from; a public DNS resolver, asked through your proxy while connected, for "
     "the lookups the app doesn't answer itself; and our update server, when the app checks for updates. We "
     "don't collect contact info, identifiers, usage data or diagnostics."},
    {"updatesCard", "arrow.down.circle", "Checks for updates",
     "Trelk proxy checks whether a new version is out, automatically only if you allow it. Nothing about "
     "this "
     "computer or your proxies is sent."},
    {"trafficCard", "arrow.left.arrow.right", "Traffic goes to your proxy",
     "While connected, your traffic goes through the proxy you set up and never through our servers. The app "
     "doesn't keep a history of the sites you visit."},
};

// Gives the page an action that can be counted. With withContinue false the action is null, which
// is how the page is told to show no button; with true, each call adds one to continues. Tests set
// withContinue through page()'s properties and read continues back from the root.
const QString disclosureBody = QStringLiteral(R"(
    property bool withContinue: false
    property int continues: 0
    continueAction: withContinue ? function() { continues++ } : null
)");

TEST(DisclosureScreen, IntroductionAndFourCardsInOrderWithTheirInsets) {
  RecordingOpener opener;
  // No properties are given, so withContinue keeps its default of false and the page is tested
  // without the button.
  auto screen = page(QStringLiteral("DataDisclosureScreen"), opener, {}, disclosureBody);
  EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join("\n").toStdString();
  EXPECT_EQ(screen->root()->property("title").toString(), "Your data");

  QQuickItem* intro = screen->item("introduction");
  ASSERT_NE(intro, nullptr);
  EXPECT_EQ(
      intro->property("text").toString(),
      "Trelk proxy works without an account and doesn't collect anything. Here is what happens to what you "
      "enter.");
  expectRole(*screen, intro, RoleName::textSecondary);

  // The bottom edge of the item before. Each card must start strictly below it and then moves it
  // down, so a swapped pair or an overlap fails.
  double below = placeIn(intro, screen->root()).bottom();
  std::optional<double> textColumn;
  for (const DisclosureCardCase& c : disclosureCards) {
    SCOPED_TRACE(c.card);
    QQuickItem* card = screen->item(c.card);
    ASSERT_NE(card, nullptr);
    // Searched for inside the card and not on the whole page, because each card has parts with
    // these same names.
    QQuickItem* symbol = findItem(card, "cardSymbol");
    QQuickItem* title = findItem(card, "cardTitle");
    QQuickItem* text = findItem(card, "cardText");
    ASSERT_TRUE(symbol && title && text);
    EXPECT_GT(placeIn(card, screen->root()).top(), below) << "in order";
    below = placeIn(card, screen->root()).bottom();
    EXPECT_EQ(symbol->property("name").toString(), c.symbol);
    EXPECT_EQ(title->property("text").toString(), c.title);
    EXPECT_EQ(text->property("text").toString(), c.text);
    expectWhole(text, card);
    expectRole(*screen, symbol, RoleName::tint);
    expectRole(*screen, title, RoleName::textPrimary);
    expectRole(*screen, text, RoleName::textSecondary);
    expectCardOnCanvas(*screen, card);
    // Every card's text column starts at the same place: 22 for the symbol and 12 after it.
    const double column = placeIn(title, card).left();
    // The 16 is the card's own padding before the symbol, which makes 50 from the card's left edge
    // to its title.
    EXPECT_DOUBLE_EQ(column, 16 + 22 + 12);
    if (textColumn) {
      EXPECT_DOUBLE_EQ(column, *textColumn);
    }
    textColumn = column;
  }
  // The 24 under the last card is the same distance that the Continue test adds to find the end of
  // the list.
  expectInsets(*screen, {{"introduction", 16, 8},
                         {"keyringCard", 8, 8},
                         {"trackingCard", 8, 8},
                         {"updatesCard", 8, 8},
                         {"trafficCard", 8, 24}});
}

// A screen reader reads the introduction, each card's title and text and then Continue, with the error
// of Continue before it; the cards' symbols are not read.
TEST(DisclosureScreen, AScreenReaderReadsEveryCardInOrder) {
  for (const bool withContinue : {true, false}) {
    SCOPED_TRACE(withContinue ? "with Continue" : "without");
    RecordingOpener opener;
    auto screen = page(QStringLiteral("DataDisclosureScreen"), opener, {{"withContinue", withContinue}},
                       disclosureBody);
    QStringList read{screen->item("introduction")->property("text").toString()};
    // One introduction and two texts for each of the four cards make nine entries. Continue makes
    // ten, and the error put before it eleven.
    for (const DisclosureCardCase& c : disclosureCards) read << c.title << c.text;
    // Without the action the reading must end at the last card, so a hidden button that is still
    // announced fails here. There is no error to check in this round.
    if (!withContinue) {
      expectReadOut(screen->window(), read);
      continue;
    }
    expectReadOut(screen->window(), read + QStringList{"Continue"});
    // Set on the page already on screen, so the error has to appear in its place before the
    // button, not at the end.
    screen->root()->setProperty("continueError", QStringLiteral("Couldn't save the settings."));
    expectReadOut(screen->window(), read + QStringList{"Couldn't save the settings.", "Continue"});
  }
}

// The cards are read, not pressed: Tab goes straight to Continue.
TEST(DisclosureScreen, TheKeyboardReachesContinue) {
  RecordingOpener opener;
  auto screen =
      page(QStringLiteral("DataDisclosureScreen"), opener, {{"withContinue", true}}, disclosureBody);
  // A list of one item also shows that no card takes the focus on the way.
  testing::expectTabOrder(*screen, {screen->item("continueButton")});
  // The key goes to whichever item has the focus, so this depends on the check above leaving it on
  // Continue.
  QTest::keyClick(&screen->window(), Qt::Key_Return);
  EXPECT_EQ(screen->root()->property("continues").toInt(), 1);
  screen->saveScreenshots("disclosure-focused-continue");
}

TEST(DisclosureScreen, ContinueOnlyWhenGivenAndEachPressCallsItOnce) {
  for (const bool withContinue : {true, false}) {
    SCOPED_TRACE(withContinue ? "with Continue" : "without");
    RecordingOpener opener;
    auto screen = page(QStringLiteral("DataDisclosureScreen"), opener, {{"withContinue", withContinue}},
                       disclosureBody);
    // The button is found in both rounds; without an action it exists but is hidden.
    QQuickItem* button = screen->item("continueButton");
    QQuickItem* last = screen->item("trafficCard");
    ASSERT_TRUE(button && last);
    EXPECT_EQ(button->isVisible(), withContinue);
    // Where the scrolled content ends: the last card's bottom and the 24 under it. Continue must
    // start at or below this line, and without it the page must end exactly here.
    const double listEnd = placeIn(last, screen->root()).bottom() + 24;
    if (withContinue) {
      EXPECT_EQ(button->property("text").toString(), "Continue");
      EXPECT_GE(placeIn(button, screen->root()).top(), listEnd);
      EXPECT_DOUBLE_EQ(placeIn(button, screen->root()).bottom(), screen->root()->height() - 8);
      screen->click(button);
      EXPECT_EQ(screen->root()->property("continues").toInt(), 1);
      // The second press shows that the button stays usable after the first. The counter goes 1, 2
      // and then 3 for the press through accessibility, so a press that counts twice is caught at
      // its own step.
      screen->click(button);
      EXPECT_EQ(screen->root()->property("continues").toInt(), 2);
      screen->pressAccessibly(button);
      EXPECT_EQ(screen->root()->property("continues").toInt(), 3) << "a press through accessibility";
    } else {
      EXPECT_DOUBLE_EQ(screen->root()->height(), listEnd) << "nothing takes the button's place";
    }
    EXPECT_TRUE(opener.opened.empty());
    screen->saveScreenshots(withContinue ? "disclosure-continue" : "disclosure");
  }
}

// --- The account page ---

struct VersionCase {
  const char* name;
  const char* plist;
  QString text;
};

TEST(AccountScreen, TheVersionTextWithItsDashes) {
  // Version and build are replaced by a dash independently of each other. A value of the wrong
  // type counts as absent: the number 1.4 gives a dash, while the text "1.4" is shown.
  const VersionCase cases[] = {
      {"both", R"({"CFBundleShortVersionString": "1.4", "CFBundleVersion": "27"})", "1.4 (27)"},
      {"no build", R"({"CFBundleShortVersionString": "1.4"})", "1.4 (\u2014)"},
      {"neither", R"({})", "\u2014 (\u2014)"},
      {"not texts", R"({"CFBundleShortVersionString": 1.4, "CFBundleVersion": 27})", "\u2014 (\u2014)"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Even the empty object must parse, since a list without either key is valid input here and
    // not a failure.
    const auto plist = bundle::InfoPlist::parse(c.plist);
    ASSERT_TRUE(plist.has_value());
    RecordingOpener opener;
    auto screen = page(QStringLiteral("AccountScreen"), opener,
                       {{"version", QString::fromStdString(plist->appVersion())},
                        {"buildNumber", QString::fromStdString(plist->appBuildNumber())}});
    QQuickItem* text = screen->item("versionText");
    QQuickItem* label = screen->item("versionLabel");
    ASSERT_TRUE(text && label);
    EXPECT_EQ(text->property("text").toString(), c.text);
    EXPECT_EQ(label->property("text").toString(), "Version");
    // The card is 32 narrower than the page, and its padding takes another 16: on a page 400 wide
    // the text would end at 352 within the card.
    EXPECT_DOUBLE_EQ(placeIn(text, screen->item("versionCard")).right(), Screen::width - 32 - 16)
        << "at the trailing edge";
  }
}

TEST(AccountScreen, ByDefaultTheVersionOfTheAppsOwnList) {
  // The same file that the environment variable names at start-up. The expected text is built from
  // it, so the test holds for any version the build writes.
  const auto plist = bundle::InfoPlist::load(TRELK_BUILD_INFO_PLIST);
  ASSERT_TRUE(plist.has_value());
  RecordingOpener opener;
  auto screen = page(QStringLiteral("AccountScreen"), opener);
  EXPECT_EQ(screen->item("versionText")->property("text").toString(),
            QString::fromStdString(plist->appVersion() + " (" + plist->appBuildNumber() + ")"));
}

TEST(AccountScreen, CardsRowsAndTheirColours) {
  RecordingOpener opener;
  // A fixed version keeps the picture saved at the end independent of the build's own version.
  auto screen = page(QStringLiteral("AccountScreen"), opener,
                     {{"version", QStringLiteral("1.4")}, {"buildNumber", QStringLiteral("27")}});
  EXPECT_TRUE(screen->warnings().isEmpty()) << screen->warnings().join("\n").toStdString();
  EXPECT_EQ(screen->root()->property("title").toString(), "Account");
  expectInsets(*screen, {{"versionCard", 16, 8}, {"linksCard", 8, 8}, {"uninstallCard", 8, 24}});
  expectRole(*screen, screen->item("versionLabel"), RoleName::textPrimary);
  expectRole(*screen, screen->item("versionText"), RoleName::textSecondary);
  for (const char* card : {"versionCard", "linksCard", "uninstallCard"}) {
    expectCardOnCanvas(*screen, screen->item(card));
  }

  // Listed in page order, which the loop checks. Title and symbol have separate tones because they
  // differ in ordinary rows; in the uninstall row both are the danger colour.
  const struct {
    const char* row;
    const char* symbol;
    QString title;
    RoleName tone;
    RoleName symbolTone;
  } rows[] = {
      {"yourDataRow", "lock.shield", "Your data", RoleName::textPrimary, RoleName::tint},
      {"privacyRow", "hand.raised", "Privacy policy", RoleName::textPrimary, RoleName::tint},
      {"termsRow", "doc.text", "Terms of service", RoleName::textPrimary, RoleName::tint},
      {"supportRow", "envelope", "Support", RoleName::textPrimary, RoleName::tint},
      {"communityRow", "paperplane", "Telegram group", RoleName::textPrimary, RoleName::tint},
      {"uninstallRow", "trash", "Uninstall Trelk proxy\u2026", RoleName::danger, RoleName::danger},
  };
  double below = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    QQuickItem* row = screen->item(r.row);
    ASSERT_NE(row, nullptr);
    QQuickItem* symbol = findItem(row, "rowSymbol");
    QQuickItem* title = findItem(row, "rowTitle");
    EXPECT_GT(placeIn(row, screen->root()).top(), below) << "in order";
    below = placeIn(row, screen->root()).bottom();
    EXPECT_EQ(symbol->property("name").toString(), r.symbol);
    EXPECT_EQ(title->property("text").toString(), r.title);
    EXPECT_DOUBLE_EQ(placeIn(title, row).left(), 22 + 12) << "titles line up whatever the symbol";
    // The 64 is 16 of page margin and 16 of card padding on each side. A narrower row would leave
    // part of the card that does not react to a click.
    EXPECT_DOUBLE_EQ(row->width(), Screen::width - 64) << "the row spans the card";
    expectRole(*screen, title, r.tone);
    expectRole(*screen, symbol, r.symbolTone);
  }
  screen->saveScreenshots("account");
}

TEST(AccountScreen, ExternalLinksOpenTheirAddressAndNavigationRowsAskForTheirPage) {
  const struct {
    const char* row;
    QUrl url;  // empty: a navigation row
    // The signal a navigation row must send, or null for a row that opens a link.
    const char* signal;
  } rows[] = {
      {"yourDataRow", {}, SIGNAL(showDataDisclosure())},
      {"privacyRow", Links::privacyPolicy(), nullptr},
      {"termsRow", Links::terms(), nullptr},
      {"supportRow", Links::support(), nullptr},
      {"communityRow", Links::community(), nullptr},
      {"uninstallRow", {}, SIGNAL(showUninstall())},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    // A new opener and page for each row, so that the counts start at zero and one row's effects
    // cannot hide another's.
    RecordingOpener opener;
    auto screen = page(QStringLiteral("AccountScreen"), opener);
    // Both signals are watched for every row, so a row that sends the other one's signal, or a
    // link that also navigates, is caught.
    QSignalSpy data(screen->root(), SIGNAL(showDataDisclosure()));
    QSignalSpy uninstall(screen->root(), SIGNAL(showUninstall()));
    QQuickItem* row = screen->item(r.row);
    ASSERT_NE(row, nullptr);
    // The empty space at the row's trailing end takes the click too, and a press through
    // accessibility is a click.
    clickAt(*screen, row, {row->width() - 4, row->height() / 2});
    screen->pressAccessibly(row);
    if (r.url.isEmpty()) {
      EXPECT_TRUE(opener.opened.empty());
      // Two are expected from the row's own signal, one for the click and one for the accessible
      // press, and none from the other. Going through QByteArray compares the text of the names
      // and not their pointers.
      EXPECT_EQ(data.count(), QByteArray(r.signal) == SIGNAL(showDataDisclosure()) ? 2 : 0);
      EXPECT_EQ(uninstall.count(), QByteArray(r.signal) == SIGNAL(showUninstall()) ? 2 : 0);
    } else {
      ASSERT_EQ(opener.opened.size(), 2u);
      EXPECT_EQ(opener.opened[0], r.url);
      EXPECT_EQ(opener.opened[1], r.url);
      EXPECT_EQ(r.url.scheme(), "https");
      EXPECT_EQ(data.count() + uninstall.count(), 0) << "the page stays";
    }
    // The count adds links and both signals together, so the same function serves both kinds of
    // row, whichever effect a press has.
    screen->expectPressedOnlyWhileEnabled(
        row, [&] { return static_cast<int>(opener.opened.size()) + data.count() + uninstall.count(); });
  }
}

// The keyboard alone: Tab goes through the rows in reading order and back with Shift+Tab, the row that
// has the focus is ringed in the tint, and Space, Return and Enter press it.
TEST(AccountScreen, TheKeyboardReachesEveryRowInOrderAndShowsWhereItIs) {
  RecordingOpener opener;
  auto screen = page(QStringLiteral("AccountScreen"), opener);
  QSignalSpy data(screen->root(), SIGNAL(showDataDisclosure()));
  const QStringList order{"yourDataRow", "privacyRow",   "termsRow",
                          "supportRow",  "communityRow", "uninstallRow"};
  // Gives an empty name when nothing has the focus, so a lost focus shows up as a gap in the list
  // rather than a null access.
  auto focused = [&] {
    QQuickItem* item = screen->window().activeFocusItem();
    return item ? item->objectName() : QString();
  };
  QStringList forward;
  for (int i = 0; i < order.size(); ++i) {
    QTest::keyClick(&screen->window(), Qt::Key_Tab);
    forward << focused();
  }
  EXPECT_EQ(forward, order);
  QStringList backward;
  // Starts at 1 because the focus is already on the last row: five steps back lead from the sixth
  // row to the first. Prepending keeps the names in reading order, so they can be compared with
  // the first five.
  for (int i = 1; i < order.size(); ++i) {
    QTest::keyClick(&screen->window(), Qt::Key_Backtab);
    backward.prepend(focused());
  }
  EXPECT_EQ(backward, order.mid(0, order.size() - 1));
  // The ring and the key presses below are about this row, so the test stops if the focus is
  // elsewhere.
  ASSERT_EQ(focused(), "yourDataRow");

  QQuickItem* row = screen->item("yourDataRow");
  QQuickItem* ring = findItem(row, "focusRing");
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->isVisible());
  EXPECT_FALSE(findItem(screen->item("privacyRow"), "focusRing")->isVisible()) << "only the focused row";
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen->setScheme(scheme);
    // The ring's left edge, at the row's middle height.
    EXPECT_TRUE(near(screen->pixel(ring, {1, ring->height() / 2}), resolved(RoleName::tint, scheme), 8))
        << (scheme == ColorScheme::dark ? "dark" : "light");
  }
  screen->saveScreenshots("account-focused-row");

  // Three keys and three signals: each key must press the row, and the focus must stay on it after
  // each press.
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&screen->window(), key);
  EXPECT_EQ(data.count(), 3);
  // The click also triggers the row's link, which the recording opener takes in place of a
  // browser.
  screen->click(screen->item("termsRow"));
  EXPECT_FALSE(findItem(screen->item("termsRow"), "focusRing")->isVisible()) << "a click shows no ring";
}

TEST(AccountScreen, RowsAnnounceTheirTitleAsButtons) {
  RecordingOpener opener;
  auto screen = page(QStringLiteral("AccountScreen"), opener);
  for (const char* name : {"yourDataRow", "privacyRow", "uninstallRow"}) {
    QQuickItem* row = screen->item(name);
    // The interface belongs to Qt's accessibility cache, so the test must not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(accessible, nullptr) << name;
    EXPECT_EQ(accessible->role(), QAccessible::Button) << name;
    // Compared with the title on screen, so what is announced cannot drift from what is shown.
    EXPECT_EQ(accessible->text(QAccessible::Name), findItem(row, "rowTitle")->property("text").toString());
  }
}

TEST(AccountScreen, AScreenReaderReadsTheVersionAndEveryRowInOrder) {
  RecordingOpener opener;
  auto screen = page(QStringLiteral("AccountScreen"), opener,
                     {{"version", QStringLiteral("1.4")}, {"buildNumber", QStringLiteral("27")}});
  // Version and build are one entry, "1.4 (27)", not two. The rows' symbols must add nothing to
  // the list.
  expectReadOut(screen->window(), {"Version", "1.4 (27)", "Your data", "Privacy policy", "Terms of service",
                                   "Support", "Telegram group", "Uninstall Trelk proxy\u2026"});
}

}  // namespace
}  // namespace trelk::ui
