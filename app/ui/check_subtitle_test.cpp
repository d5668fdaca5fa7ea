/*
 * Loads the subtitle in a QML page, moves a manual clock and checks what the caption draws and
 * when. The fixture attaches that clock to the page's engine, so the caption's timer runs only as
 * a test advances the executor. Drawing counts show that one redraw is scheduled and none follows
 * it. Further tests check colours, layout, hostile-looking text and truncation on the page, while
 * the last two call the plain functions without QML.
 */
#include <chrono>

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <QFont>
#include <QQuickItem>

#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"
#include "runtime/manual_executor.h"
#include "ui/check_caption.h"
#include "ui/testing/outside_text.h"
#include "ui/ui_time.h"

// A statically linked QML module has to be imported by hand, or `import TrelkUi` in the page below
// finds nothing.
Q_IMPORT_QML_PLUGIN(TrelkUiPlugin)

namespace trelk::ui {
namespace {

using design::ColorScheme;
using design::RoleName;
using design::testing::Screen;
using namespace std::chrono_literals;

// The object name is how the tests find the item. The fixed width of 368 gives the truncation test
// a known line to overflow.
const QString captionPage = QStringLiteral(R"(
import QtQuick
import DesignSystem
import TrelkUi
Rectangle {
    color: Role.surface
    implicitHeight: 40
    property alias subtitle: subtitle
    CheckSubtitle {
        id: subtitle
        objectName: "subtitle"
        x: 16; y: 12; width: 368
    }
}
)");

// Resolves for a named scheme instead of the current appearance, so an expected colour doesn't
// depend on the scheme being shown.
QColor resolved(RoleName name, ColorScheme scheme) { return design::role(name).resolve(scheme); }

class CheckSubtitleTest : public ::testing::Test {
 protected:
  // A fixed start makes each age and moment repeatable, whatever the real time is.
  CheckSubtitleTest() { executor.clock().set(std::chrono::system_clock::time_point(1'800'000'000s)); }

  // In the same unit and from the same reference date as `checkedAt`, so an age can be subtracted
  // from it directly.
  double now() { return values::Date::fromSystemClock(executor.clock().now()).secondsSinceReference(); }

  // A caption for a check that finished `age` seconds ago.
  std::unique_ptr<Screen> show(double age, QString address = QStringLiteral("203.0.113.7")) {
    // Without an attached UiTime the caption would read the real clock and schedule no timer, and
    // advancing the executor would change nothing.
    auto screen = std::make_unique<Screen>(captionPage, QVariantMap{}, [this](QQmlEngine& engine) {
      UiTime::attach(engine, time);
      engine.setNetworkAccessManagerFactory(&network);
    });
    QObject* subtitle = screen->item("subtitle");
    subtitle->setProperty("address", address);
    subtitle->setProperty("country", QStringLiteral("Germany"));
    subtitle->setProperty("countryCode", QStringLiteral("de"));
    // A negative age puts the check in the future. Changing these properties can itself draw the
    // caption, so tests take the drawing count after this point as their baseline instead of
    // expecting a fixed number.
    subtitle->setProperty("checkedAt", now() - age);
    return screen;
  }
  static CheckCaption& caption(Screen& screen) {
    return *screen.item("subtitle")->property("caption").value<CheckCaption*>();
  }

  // Screens are locals of the tests and go before these members, so a caption can still cancel its
  // timer on a living executor. `time` is built from the executor and has to follow it.
  runtime::ManualExecutor executor;
  UiTime time{executor, executor.clock()};
  testing::RecordingNetworkAccess network;
};

TEST_F(CheckSubtitleTest, FreshUntilThreeHundredSecondsThenOneRedrawAndNoOther) {
  // An age of 299 leaves one second of the 300-second window, so the timer is due in 1000 ms: 999
  // ms stay just short of it and one more reaches it.
  auto screen = show(299);
  CheckCaption& c = caption(*screen);
  const int first = c.drawings();
  EXPECT_TRUE(c.fresh());
  EXPECT_EQ(c.addressColor(), resolved(RoleName::success, ColorScheme::light));

  executor.advanceBy(999ms);
  EXPECT_TRUE(c.fresh());
  EXPECT_EQ(c.drawings(), first) << "nothing ticks while the caption is fresh";

  executor.advanceBy(1ms);  // exactly 300 seconds after the check
  EXPECT_FALSE(c.fresh());
  EXPECT_EQ(c.drawings(), first + 1);
  EXPECT_EQ(c.addressColor(), resolved(RoleName::textSecondary, ColorScheme::light));

  // A stale drawing schedules no timer, so even a day brings no further one.
  executor.advanceBy(24h);
  EXPECT_EQ(c.drawings(), first + 1) << "one scheduled redraw, no periodic timer";
}

TEST_F(CheckSubtitleTest, AnOldCheckIsDrawnStaleAtOnceAndNeverAgain) {
  // Already past the window when drawn, so no timer is set at all.
  auto screen = show(301);
  CheckCaption& c = caption(*screen);
  const int first = c.drawings();
  EXPECT_FALSE(c.fresh());
  executor.advanceBy(24h);
  EXPECT_EQ(c.drawings(), first);
}

TEST_F(CheckSubtitleTest, ACheckInTheFutureStaysFreshUntilItsOwnWindowEnds) {
  // The check lies 100 seconds ahead and its window ends 300 after that, so the timer is due in
  // 400 seconds: still fresh at 399, stale at 400.
  auto screen = show(-100);  // the clock was set back
  CheckCaption& c = caption(*screen);
  executor.advanceBy(399s);
  EXPECT_TRUE(c.fresh());
  executor.advanceBy(1s);
  EXPECT_FALSE(c.fresh());
}

TEST_F(CheckSubtitleTest, ANewerCheckStartsTheScheduleAgain) {
  // The first check would go stale 100 seconds from here. The new one, set at 50, moves that to
  // 350. The test looks at 150, where a leftover timer or old date would show, and then at 350.
  auto screen = show(200);
  CheckCaption& c = caption(*screen);
  executor.advanceBy(50s);
  c.setCheckedAt(now());     // a new check finished now
  executor.advanceBy(100s);  // past the first check's moment
  EXPECT_TRUE(c.fresh());
  executor.advanceBy(200s);
  EXPECT_FALSE(c.fresh());
}

// The stale moment is a wall-clock date, the timer runs on the continuous clock: when the two part, the
// address still turns grey at the moment the wall clock reaches, never later.
TEST_F(CheckSubtitleTest, AWallClockSetBackOrRunningSlowStillEndsFreshnessAtItsMoment) {
  auto screen = show(200);  // fresh for 100 more seconds
  CheckCaption& c = caption(*screen);
  // The pending timer is still due after 100 seconds, but the wall clock now needs 160 to reach
  // the stale moment. The early firing finds the caption fresh and schedules the remaining 60,
  // which the steps of 59 and 1 then check.
  executor.clock().set(executor.clock().now() - 60s);  // set back a minute
  executor.advanceBy(100s);
  EXPECT_TRUE(c.fresh()) << "the wall clock says 260 seconds";
  executor.advanceBy(59s);
  EXPECT_TRUE(c.fresh());
  executor.advanceBy(1s);
  EXPECT_FALSE(c.fresh()) << "300 seconds by the wall clock";

  // A wall clock that runs slow: each second of the continuous clock brings it half a second on.
  c.setCheckedAt(now());
  // Each round moves the wall clock on by 0.5 seconds net, so 600 rounds make exactly the 300
  // needed. The first timer fires about halfway through the window, and each later one covers what
  // is then left, so the waits shrink towards the stale moment.
  for (int i = 0; i < 600 && c.fresh(); ++i) {
    executor.clock().set(executor.clock().now() - 500ms);
    executor.advanceBy(1s);
  }
  EXPECT_FALSE(c.fresh());
  EXPECT_NEAR(now() - c.checkedAt(), 300, 0.5) << "stale once 300 seconds passed on the wall clock";
  // The repeated rescheduling has to end with the stale drawing.
  const int drawings = c.drawings();
  executor.advanceBy(24h);
  EXPECT_EQ(c.drawings(), drawings) << "and nothing runs after that";
}

TEST_F(CheckSubtitleTest, DrawsTheCaptionFontAndColoursInBothAppearances) {
  auto screen = show(10);
  QQuickItem* subtitle = screen->item("subtitle");
  QQuickItem* prefix = screen->item("captionPrefix");
  QQuickItem* address = screen->item("captionAddress");
  ASSERT_TRUE(prefix && address);
  // The lower-case code "de" still gives the flag, which is made of the two regional indicator
  // letters D and E.
  EXPECT_EQ(subtitle->property("text").toString(),
            QString::fromUtf8("\U0001F1E9\U0001F1EA Germany \u00B7 203.0.113.7"));
  EXPECT_EQ(prefix->property("text").toString(), QString::fromUtf8("\U0001F1E9\U0001F1EA Germany \u00B7 "));
  EXPECT_EQ(address->property("text").toString(), "203.0.113.7");
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    // The colours are roles, so a switch of scheme has to reach both parts without any change to
    // the check.
    screen->setScheme(scheme);
    EXPECT_EQ(prefix->property("color").value<QColor>(), resolved(RoleName::textSecondary, scheme));
    EXPECT_EQ(address->property("color").value<QColor>(), resolved(RoleName::success, scheme));
    for (QQuickItem* part : {prefix, address}) {
      EXPECT_EQ(part->property("lineCount").toInt(), 1);
      EXPECT_EQ(part->property("font").value<QFont>(), prefix->property("font").value<QFont>());
    }
    // One line: the address directly after the prefix.
    EXPECT_DOUBLE_EQ(address->x(), prefix->width());
    EXPECT_DOUBLE_EQ(address->y(), prefix->y());
  }
  screen->saveScreenshots("check-subtitle-fresh");
  // The check was 10 seconds old at the start, so its window ends on the way, after 290.
  executor.advanceBy(300s);
  EXPECT_EQ(address->property("color").value<QColor>(),
            resolved(RoleName::textSecondary, ColorScheme::light));
  screen->saveScreenshots("check-subtitle-stale");
}

// The caption's texts come from the address services: drawn as they are, a tab and an "&" included, and
// an image they name is never fetched. One line holds one of them in full.
TEST_F(CheckSubtitleTest, TheServicesTextsAreDrawnAsTheyAre) {
  // Markup is tried in each of the two texts in turn, since each is drawn by its own item and
  // could interpret it separately.
  const struct {
    const char* name;
    QString country;
    QString address;
  } cases[] = {
      {"country", testing::markup("country"), QStringLiteral("203.0.113.7")},
      {"address", QStringLiteral("R&D\tLab"), testing::markup("address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = show(10, c.address);
    // Replaces the "Germany" that show() sets. The country code stays, so the flag is still
    // expected in front of the markup.
    screen->item("subtitle")->setProperty("country", c.country);
    QQuickItem* prefix = screen->item("captionPrefix");
    QQuickItem* address = screen->item("captionAddress");
    EXPECT_EQ(prefix->property("text").toString(),
              QString::fromUtf8("\U0001F1E9\U0001F1EA ") + c.country + QString::fromUtf8(" \u00B7 "));
    EXPECT_EQ(address->property("text").toString(), c.address);
    for (QQuickItem* part : {prefix, address}) {
      testing::expectDrawnAsIs(*screen, part);
    }
    screen->saveScreenshots(std::string("check-subtitle-outside-") + c.name);
    // Requests are joined into one string so that a failure prints what was asked for. An empty
    // string means that no request was made.
    EXPECT_EQ(network.requestsUntilNow(screen->engine()).join(QLatin1Char(' ')).toStdString(), "")
        << "no text asked for its image";
  }
}

// A caption too long for its line is cut short at its end, as one text would be.
TEST_F(CheckSubtitleTest, ALongCaptionIsCutShortAtItsEnd) {
  // Prefix and address together exceed the line while the prefix alone fits. The prefix keeps its
  // natural width and the address takes the rest, ending at the item's right edge.
  auto screen = show(10, QStringLiteral("2001:db8:1234:5678:9abc:def0:1234:5678"));
  screen->item("subtitle")->setProperty("country", QStringLiteral("The United Kingdom of Great Britain"));
  QQuickItem* prefix = screen->item("captionPrefix");
  QQuickItem* address = screen->item("captionAddress");
  EXPECT_DOUBLE_EQ(prefix->width(), prefix->implicitWidth()) << "the prefix whole";
  EXPECT_TRUE(address->isVisible());
  EXPECT_TRUE(address->property("truncated").toBool());
  EXPECT_DOUBLE_EQ(address->x() + address->width(), screen->item("subtitle")->width());

  // Now the prefix alone is wider than the line: it takes the full width and is itself cut, and
  // the address is hidden instead of being squeezed to nothing.
  screen->item("subtitle")->setProperty("country", QString(80, QLatin1Char('W')));
  EXPECT_TRUE(prefix->property("truncated").toBool());
  EXPECT_DOUBLE_EQ(prefix->width(), screen->item("subtitle")->width());
  EXPECT_FALSE(address->isVisible()) << "no room is left for the address";
  screen->saveScreenshots("check-subtitle-cut-short");
}

// The middle dot belongs to the prefix and appears only between two non-empty parts. The rows
// leave out each part in turn, and the blank country shows that whitespace counts as no country.
TEST(CaptionText, PrefixAndAddressByTheFlagAndCountryRules) {
  const std::string de = "\U0001F1E9\U0001F1EA";
  const struct {
    std::optional<std::string> country;
    std::optional<std::string> code;
    std::string address;
    std::string prefix;
  } cases[] = {
      {"Germany", "DE", "203.0.113.7", de + " Germany \u00B7 "},
      {"Germany", "de", "203.0.113.7", de + " Germany \u00B7 "},  // lower case gives the same flag
      {"Germany", "D", "203.0.113.7", "Germany \u00B7 "},         // one letter: no flag
      {"Germany", "DEU", "203.0.113.7", "Germany \u00B7 "},       // three letters: no flag
      {"Germany", "D1", "203.0.113.7", "Germany \u00B7 "},        // a digit: no flag
      {std::nullopt, "DE", "203.0.113.7", de + " \u00B7 "},
      {" \n \n", std::nullopt, "203.0.113.7", ""},  // blank country, no code: the address alone
      {std::nullopt, std::nullopt, "203.0.113.7", ""},
      {"Germany", "DE", "", de + " Germany"},  // no address: the prefix alone, no middle dot
  };
  for (const auto& c : cases) {
    profiles::IPInfoResult info;
    info.address = c.address;
    info.country = c.country;
    info.countryCode = c.code;
    const CaptionText text = captionText(info, true);
    // A missing country or code prints as "-", so the failing row can be told from one with an
    // empty text.
    EXPECT_EQ(text.prefix, c.prefix) << c.country.value_or("-") << "/" << c.code.value_or("-");
    EXPECT_EQ(text.address, c.address);
  }
}

TEST(CaptionText, FreshIsStrictlyBeforeTheEndOfTheWindow) {
  const values::Date at(1000);
  EXPECT_TRUE(isFresh(at, at.advanced(299.999)));
  EXPECT_FALSE(isFresh(at, at.advanced(300)));
  // A check 50 seconds in the future is fresh: there is no lower bound on its age.
  EXPECT_TRUE(isFresh(at, at.advanced(-50)));
}

}  // namespace
}  // namespace trelk::ui
