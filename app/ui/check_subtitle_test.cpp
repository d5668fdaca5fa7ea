#include <chrono>

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <QQuickItem>

#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"
#include "runtime/manual_executor.h"
#include "ui/check_caption.h"
#include "ui/ui_time.h"

Q_IMPORT_QML_PLUGIN(TrelkUiPlugin)

namespace trelk::ui {
namespace {

using design::ColorScheme;
using design::RoleName;
using design::testing::Screen;
using namespace std::chrono_literals;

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

QColor resolved(RoleName name, ColorScheme scheme) { return design::role(name).resolve(scheme); }

class CheckSubtitleTest : public ::testing::Test {
 protected:
  CheckSubtitleTest() { executor.clock().set(std::chrono::system_clock::time_point(1'800'000'000s)); }

  double now() { return values::Date::fromSystemClock(executor.clock().now()).secondsSinceReference(); }

  // A caption for a check that finished `age` seconds ago.
  std::unique_ptr<Screen> show(double age, QString address = QStringLiteral("203.0.113.7")) {
    auto screen = std::make_unique<Screen>(captionPage, QVariantMap{},
                                           [this](QQmlEngine& engine) { UiTime::attach(engine, time); });
    QObject* subtitle = screen->item("subtitle");
    subtitle->setProperty("address", address);
    subtitle->setProperty("country", QStringLiteral("Germany"));
    subtitle->setProperty("countryCode", QStringLiteral("de"));
    subtitle->setProperty("checkedAt", now() - age);
    return screen;
  }
  static CheckCaption& caption(Screen& screen) {
    return *screen.item("subtitle")->property("caption").value<CheckCaption*>();
  }

  runtime::ManualExecutor executor;
  UiTime time{executor, executor.clock()};
};

TEST_F(CheckSubtitleTest, FreshUntilThreeHundredSecondsThenOneRedrawAndNoOther) {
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

  executor.advanceBy(24h);
  EXPECT_EQ(c.drawings(), first + 1) << "one scheduled redraw, no periodic timer";
}

TEST_F(CheckSubtitleTest, AnOldCheckIsDrawnStaleAtOnceAndNeverAgain) {
  auto screen = show(301);
  CheckCaption& c = caption(*screen);
  const int first = c.drawings();
  EXPECT_FALSE(c.fresh());
  executor.advanceBy(24h);
  EXPECT_EQ(c.drawings(), first);
}

TEST_F(CheckSubtitleTest, ACheckInTheFutureStaysFreshUntilItsOwnWindowEnds) {
  auto screen = show(-100);  // the clock was set back
  CheckCaption& c = caption(*screen);
  executor.advanceBy(399s);
  EXPECT_TRUE(c.fresh());
  executor.advanceBy(1s);
  EXPECT_FALSE(c.fresh());
}

TEST_F(CheckSubtitleTest, ANewerCheckStartsTheScheduleAgain) {
  auto screen = show(200);
  CheckCaption& c = caption(*screen);
  executor.advanceBy(50s);
  c.setCheckedAt(now());     // a new check finished now
  executor.advanceBy(100s);  // past the first check's moment
  EXPECT_TRUE(c.fresh());
  executor.advanceBy(200s);
  EXPECT_FALSE(c.fresh());
}

TEST_F(CheckSubtitleTest, DrawsTheCaptionFontAndColoursInBothAppearances) {
  auto screen = show(10);
  QQuickItem* subtitle = screen->item("subtitle");
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen->setScheme(scheme);
    const QString text = subtitle->property("text").toString();
    EXPECT_EQ(subtitle->property("color").value<QColor>(), resolved(RoleName::textSecondary, scheme));
    EXPECT_TRUE(text.contains(resolved(RoleName::success, scheme).name())) << text.toStdString();
    EXPECT_EQ(subtitle->property("lineCount").toInt(), 1);
  }
  screen->saveScreenshots("check-subtitle-fresh");
  executor.advanceBy(300s);
  EXPECT_TRUE(subtitle->property("text").toString().contains(
      resolved(RoleName::textSecondary, ColorScheme::light).name()));
  screen->saveScreenshots("check-subtitle-stale");
}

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
    EXPECT_EQ(text.prefix, c.prefix) << c.country.value_or("-") << "/" << c.code.value_or("-");
    EXPECT_EQ(text.address, c.address);
  }
}

TEST(CaptionText, FreshIsStrictlyBeforeTheEndOfTheWindow) {
  const values::Date at(1000);
  EXPECT_TRUE(isFresh(at, at.advanced(299.999)));
  EXPECT_FALSE(isFresh(at, at.advanced(300)));
  EXPECT_TRUE(isFresh(at, at.advanced(-50)));
}

}  // namespace
}  // namespace trelk::ui
