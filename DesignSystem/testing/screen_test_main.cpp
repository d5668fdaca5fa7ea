// The main of every screen test: an offscreen application with the software scene graph, so the tests
// need no display and no graphics driver, then the GoogleTest cases.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <QGuiApplication>

#include "DesignSystem/accessibility.h"

Q_IMPORT_QML_PLUGIN(DesignSystemPlugin)

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  // The screens are laid out in points; one point is one pixel of a screenshot.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_SCALE_FACTOR", "1");
  QGuiApplication app(argc, argv);
  trelk::design::installAccessibility();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
