/*
 * Tests the symbol table against the installed icons, then the QML item that draws them. The table
 * tests walk the entries and need no window; the drawing tests load a page in a Screen and look at
 * its pixels or save it as pictures. Entries added to the table are picked up by the loops without
 * a change here.
 */
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "DesignSystem/role_color.h"
#include "DesignSystem/symbols.h"
#include "DesignSystem/testing/screen.h"

namespace trelk::design::testing {
namespace {

// Every symbol resolves to an Adwaita icon that is installed and draws something.
TEST(Symbols, EachResolvesToAnInstalledIcon) {
  for (const SymbolEntry& entry : symbolTable()) {
    const QIcon icon = symbolIcon(entry.symbol);
    EXPECT_FALSE(icon.isNull()) << entry.symbol << " -> " << entry.iconName;
    // A null icon has no name or picture to check, so the loop goes on and reports the remaining
    // symbols too.
    if (icon.isNull()) continue;
    EXPECT_EQ(icon.name().toStdString(), entry.iconName);
    const QImage image = icon.pixmap(24, 24).toImage();
    ASSERT_FALSE(image.isNull()) << entry.symbol;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
      // The comparison adds 1 for a pixel more than half opaque and 0 otherwise.
      for (int x = 0; x < image.width(); ++x) opaque += image.pixelColor(x, y).alpha() > 128;
    }
    EXPECT_GT(opaque, 10) << entry.symbol << " draws nothing";
  }
  EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

// insert reports false in its second part when the icon name is already in the set, compared by
// its text.
TEST(Symbols, NoTwoSymbolsShareAnIcon) {
  std::set<std::string_view> icons;
  for (const SymbolEntry& entry : symbolTable()) {
    EXPECT_TRUE(icons.insert(entry.iconName).second) << entry.iconName;
  }
}

TEST(SymbolImage, DrawsTheSymbolInItsColour) {
  Screen screen(QStringLiteral(R"(
import QtQuick
import DesignSystem
Rectangle {
    color: "white"
    implicitHeight: 40
    SymbolImage { objectName: "globe"; name: "globe"; color: Role.tint; width: 32; height: 32 }
}
)"));
  QQuickItem* globe = screen.item("globe");
  ASSERT_NE(globe, nullptr);
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen.setScheme(scheme);
    const QImage image = screen.grab();
    const QColor tint = role(RoleName::tint).resolve(scheme);
    // Pixels close to the tint count as tinted and those close to white are passed over. Of the
    // rest, only clearly coloured ones with a hue over 20 degrees away count as other; at low
    // saturation the hue says little.
    int tinted = 0, other = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // Adding 0.5 aims at the pixel's centre, so x = 3 samples 3.5 and lands in pixel 3.
        const QColor c = pixelAt(image, globe, {x + 0.5, y + 0.5});
        if (near(c, tint, 3)) {
          ++tinted;
        } else if (!near(c, QColor("white"), 3)) {
          // Anti-aliased edges lie between the two.
          other += std::abs(c.hue() - tint.hue()) > 20 && c.saturation() > 40;
        }
      }
    }
    EXPECT_GT(tinted, 30);
    EXPECT_EQ(other, 0) << "no colour but the tint";
  }
}

// A sheet of every symbol beside its name, for review.
TEST(SymbolImage, SheetOfEverySymbol) {
  QString page = QStringLiteral(
      "import QtQuick\nimport DesignSystem\nRectangle {\n color: Role.canvas\n implicitHeight: grid.height + "
      "16\n"
      " Grid {\n  id: grid; x: 8; y: 8; columns: 2; columnSpacing: 8; rowSpacing: 6\n");
  // Each entry adds two cells to a grid of two columns, so a symbol and its name share a row.
  // Twenty rows of 20 with gaps of 6 make 514, and the page adds 16.
  for (const SymbolEntry& entry : symbolTable()) {
    const QString name =
        QString::fromLatin1(entry.symbol.data(), static_cast<qsizetype>(entry.symbol.size()));
    page +=
        QStringLiteral(
            "  SymbolImage { objectName: \"%1\"; name: \"%1\"; color: Role.tint; width: 20; height: 20 }\n"
            "  Text { text: \"%1\"; color: Role.textPrimary; font: Typography.caption; height: 20;"
            " verticalAlignment: Text.AlignVCenter }\n")
            .arg(name);
  }
  Screen screen(page + QStringLiteral(" }\n}\n"));
  // Screen::item reports the missing name itself, so a failure here tells which symbol it was.
  for (const SymbolEntry& entry : symbolTable()) {
    EXPECT_NE(
        screen.item(QString::fromLatin1(entry.symbol.data(), static_cast<qsizetype>(entry.symbol.size()))),
        nullptr);
  }
  screen.saveScreenshots("symbols");
}

}  // namespace
}  // namespace trelk::design::testing
