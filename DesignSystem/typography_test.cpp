#include <gtest/gtest.h>

#include "DesignSystem/testing/screen.h"
#include "DesignSystem/typography.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>

// Runs on the machine's fonts, and again on each font set of testing/fonts (FONTCONFIG_FILE), which
// names in TRELK_TEST_MONO_FAMILY the family that its monospaced fonts must come from.
namespace trelk::design::testing {
namespace {

double advance(const QFont& font, char letter) {
  return QFontMetricsF(font).horizontalAdvance(QLatin1Char(letter));
}

TEST(Typography, SixFontsAtTheTableSizesTheMonospacedOnesReallyMonospaced) {
  // The family the monospaced fonts must come from: the font set's, else the desktop's fixed-width
  // family where that is monospaced (where it is not, only the advances tell).
  const QFont desktopFixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  QString monoFamily = qEnvironmentVariable("TRELK_TEST_MONO_FAMILY");
  if (monoFamily.isEmpty() && advance(desktopFixed, 'i') == advance(desktopFixed, 'W'))
    monoFamily = QFontInfo(desktopFixed).family();
  const QString general = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();

  const struct {
    const char* name;
    QFont font;
    int pixelSize;
    QFont::Weight weight;
    bool monospaced;
  } cases[] = {
      {"button", Typography::button(), 15, QFont::DemiBold, false},
      {"body", Typography::body(), 14, QFont::Normal, false},
      {"callout", Typography::callout(), 13, QFont::Normal, false},
      {"caption", Typography::caption(), 12, QFont::Normal, false},
      {"monoCallout", Typography::monoCallout(), 13, QFont::Normal, true},
      {"monoCaption", Typography::monoCaption(), 12, QFont::Normal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.font.pixelSize(), c.pixelSize);
    EXPECT_EQ(c.font.weight(), c.weight);
    if (c.monospaced) {
      if (!monoFamily.isEmpty()) {
        EXPECT_EQ(QFontInfo(c.font).family().toStdString(), monoFamily.toStdString());
      }
      EXPECT_EQ(advance(c.font, 'i'), advance(c.font, 'W'));
    } else {
      EXPECT_EQ(c.font.family().toStdString(), general.toStdString());
    }
  }
}

// What the screens draw: a run of narrow letters is as wide as a run of wide ones (between bars, so
// that the letters' overhang at the ends does not count).
TEST(Typography, MonospacedTextIsDrawnWithEvenAdvances) {
  Screen screen(QStringLiteral(R"(
import QtQuick
import DesignSystem
Column {
    Text { objectName: "calloutNarrow"; text: "|iiiiiiii|"; font: Typography.monoCallout }
    Text { objectName: "calloutWide"; text: "|WWWWWWWW|"; font: Typography.monoCallout }
    Text { objectName: "captionNarrow"; text: "|iiiiiiii|"; font: Typography.monoCaption }
    Text { objectName: "captionWide"; text: "|WWWWWWWW|"; font: Typography.monoCaption }
}
)"));
  for (const char* font : {"callout", "caption"}) {
    SCOPED_TRACE(font);
    QQuickItem* narrow = screen.item(QString::fromLatin1(font) + QStringLiteral("Narrow"));
    QQuickItem* wide = screen.item(QString::fromLatin1(font) + QStringLiteral("Wide"));
    ASSERT_TRUE(narrow && wide);
    EXPECT_GT(narrow->implicitWidth(), 0);
    EXPECT_EQ(narrow->implicitWidth(), wide->implicitWidth());
  }
}

}  // namespace
}  // namespace trelk::design::testing
