#include <gtest/gtest.h>

#include "DesignSystem/testing/screen.h"

namespace trelk::design::testing {
namespace {

const QString shapePage = QStringLiteral(R"(
import QtQuick
import DesignSystem
Rectangle {
    color: "white"
    implicitHeight: 140
    ContinuousRectangle {
        objectName: "shape"
        x: 100; y: 20; width: 200; height: 100
        radius: 22
        fillColor: "#C8402F"
        strokeColor: "#22386B"
        strokeWidth: shapeStroke
    }
    property real shapeStroke: 0
}
)");

TEST(ContinuousRectangle, FillsTheBodyAndEdgesButNotTheCorners) {
  Screen screen(shapePage);
  QQuickItem* shape = screen.item("shape");
  ASSERT_NE(shape, nullptr);
  const QColor fill("#C8402F");
  const QColor white("white");
  struct Case {
    QPointF at;
    QColor expected;
  } cases[] = {
      {{100, 50}, fill},   // centre
      {{100, 0.5}, fill},  // the middle of the top edge is straight
      {{0.5, 50}, fill},   // and so is the middle of the left edge
      {{1, 1}, white},     // the corner point itself is cut away
      {{199, 99}, white},  // every corner is
      {{4, 96}, white},    // close along the diagonal too
      {{8, 8}, fill},      // inside the curve
  };
  const QImage image = screen.grab();
  for (const Case& c : cases) {
    const QColor drawn = pixelAt(image, shape, c.at);
    EXPECT_TRUE(near(drawn, c.expected, 8))
        << c.at.x() << "," << c.at.y() << " " << drawn.name().toStdString();
  }
  screen.saveScreenshots("continuous-rectangle");
}

TEST(ContinuousRectangle, StrokeRunsCentredOnTheEdge) {
  Screen screen(shapePage, {{"shapeStroke", 4}});
  QQuickItem* shape = screen.item("shape");
  ASSERT_NE(shape, nullptr);
  const QImage image = screen.grab();
  auto at = [&](double x, double y) { return pixelAt(image, shape, {x, y}); };
  EXPECT_TRUE(near(at(100, -1.5), QColor("#22386B"), 8)) << "half of the line lies outside";
  EXPECT_TRUE(near(at(100, 1.5), QColor("#22386B"), 8)) << "half inside";
  EXPECT_TRUE(near(at(100, 3.5), QColor("#C8402F"), 8)) << "the fill starts after it";
  EXPECT_TRUE(near(at(100, -3.5), QColor("white"), 8));
}

}  // namespace
}  // namespace trelk::design::testing
