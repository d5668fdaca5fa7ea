/*
 * Renders a plain and an emphasized SurfaceCard on one page and checks both their colours and
 * their layout. The colour test samples a grabbed image in each scheme and compares it with the
 * resolved roles; the layout test measures the items themselves. Both find their items by the
 * object names in the page text, so the names there and in the tests must match.
 */
#include <gtest/gtest.h>

#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"

namespace trelk::design::testing {
namespace {

// The column is inset by 16 on each side, hence the 32 taken from the width and added to the
// height.
const QString cardsPage = QStringLiteral(R"(
import QtQuick
import DesignSystem
Rectangle {
    color: Role.canvas
    implicitHeight: column.implicitHeight + 32
    Column {
        id: column
        x: 16; y: 16; width: parent.width - 32
        spacing: 16
        SurfaceCard {
            objectName: "plain"
            width: parent.width
            Text { objectName: "plainText"; text: "Plain"; font: Typography.body; color: Role.textPrimary }
        }
        SurfaceCard {
            objectName: "emphasized"
            emphasized: true
            width: parent.width
            Text { text: "Emphasized"; font: Typography.callout; color: Role.textPrimary }
        }
    }
}
)");

QColor resolved(RoleName name, ColorScheme scheme) { return role(name).resolve(scheme); }

TEST(SurfaceCard, PlainHasABorderAndEmphasizedIsTintedWithout) {
  Screen screen(cardsPage);
  QQuickItem* plain = screen.item("plain");
  QQuickItem* emphasized = screen.item("emphasized");
  ASSERT_TRUE(plain && emphasized);
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen.setScheme(scheme);
    const QImage image = screen.grab();
    // Taken from the plain card but used for both; the y is relative to whichever card is sampled.
    const double middle = plain->height() / 2;
    // Inside, the fill; on the edge, half of the 1-point line (inside) on the fill.
    EXPECT_TRUE(near(pixelAt(image, plain, {200, middle}), resolved(RoleName::surface, scheme)));
    // The tolerance of 40 leaves room for the blended edge. In dark, a blue of 61 in the fill and
    // 107 in the border mix to 84, which is 23 from the border.
    EXPECT_TRUE(near(pixelAt(image, plain, {0, middle}), resolved(RoleName::border, scheme), 40))
        << pixelAt(image, plain, {0, middle}).name().toStdString();
    EXPECT_TRUE(near(pixelAt(image, emphasized, {200, middle}), resolved(RoleName::tintSurface, scheme)));
    EXPECT_TRUE(near(pixelAt(image, emphasized, {0, middle}), resolved(RoleName::tintSurface, scheme)))
        << "no outline on an emphasized card";
  }
}

TEST(SurfaceCard, NarrowContentStillGetsAFullWidthCardWithContentAtTheLeadingEdge) {
  Screen screen(cardsPage);
  QQuickItem* plain = screen.item("plain");
  QQuickItem* text = screen.item("plainText");
  ASSERT_TRUE(plain && text);
  EXPECT_DOUBLE_EQ(plain->width(), Screen::width - 32);
  EXPECT_LT(text->width(), plain->width() / 2);
  // The text's origin in the card's coordinates is the card's padding, 16 each way.
  const QPointF textOrigin = text->mapToItem(plain, QPointF(0, 0));
  EXPECT_DOUBLE_EQ(textOrigin.x(), 16);
  EXPECT_DOUBLE_EQ(textOrigin.y(), 16);
  EXPECT_DOUBLE_EQ(plain->height(), text->height() + 32);
  screen.saveScreenshots("surface-card");
}

}  // namespace
}  // namespace trelk::design::testing
