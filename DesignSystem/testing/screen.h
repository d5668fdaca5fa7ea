// Screen tests: one QML component on an offscreen window 400 points wide, drawn by the software scene
// graph. A test gives the component its inputs, finds items by objectName, reads what is drawn, presses
// and clicks with Qt Test, and saves screenshots into the build folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAccessible>

#include <QColor>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QVariantMap>

#include "DesignSystem/role_color.h"

namespace trelk::design::testing {

class Screen {
 public:
  static constexpr int width = 400;

  // `qml`: a QML document (its imports included) whose root item is shown; `properties` are set on the
  // root item as it is created, as a screen's inputs.
  // `prepare` runs on the engine before the component is made (to attach what its components find).
  explicit Screen(const QString& qml, const QVariantMap& properties = {},
                  const std::function<void(QQmlEngine&)>& prepare = {});
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  QQmlEngine& engine() { return engine_; }
  QQuickWindow& window() { return window_; }
  QQuickItem* root() const { return root_; }
  // The item with this objectName under the root; fails the test when there is none.
  QQuickItem* item(const QString& objectName) const;

  // Switches the process's appearance and lets the window draw in it.
  void setScheme(ColorScheme scheme);

  // The window as drawn now, and one pixel of it at a point in `item`'s coordinates.
  QImage grab();
  QColor pixel(const QQuickItem* item, QPointF at);

  // Pointer input at the centre of `item`.
  void press(const QQuickItem* item);
  void release(const QQuickItem* item);
  void click(const QQuickItem* item);
  // The item's press action, invoked as the desktop's accessibility bridge does for a screen reader or
  // voice control; fails the test when the item offers none.
  void pressAccessibly(QQuickItem* item);
  // Any of its actions the same way (a check box's toggle, which the bridge offers first).
  void actAccessibly(QQuickItem* item, const QString& action);
  // A control through the accessibility interface, enabled and then disabled by its own enabled:
  // enabled, it offers each action once, is not reported disabled and a press is counted by `presses`;
  // disabled, it is reported disabled and a press does nothing. It is left enabled.
  void expectPressedOnlyWhileEnabled(QQuickItem* control, const std::function<int()>& presses);

  // Draws the window in light and in dark and writes screenshots/NAME-light.png and NAME-dark.png;
  // leaves the appearance light.
  void saveScreenshots(const std::string& name);

  // Warnings that QML printed while this screen lived (binding errors, missing properties).
  const QStringList& warnings() const { return warnings_; }

 private:
  void fitWindow();

  QQmlEngine engine_;
  QQuickWindow window_;
  QQuickItem* root_ = nullptr;
  QStringList warnings_;
};

// One item of a window's accessibility tree, as a screen reader meets it.
struct AccessibleNode {
  QAccessible::Role role;
  QString name;
  QString description;
  QObject* object;
};
// The window's accessibility tree walked as a screen reader reads a page: depth first, each item's
// children in their order, an item reported invisible left out with all it holds.
std::vector<AccessibleNode> accessibleTree(QQuickWindow& window);
// The texts read in that walk: each item's name, then its description, the empty ones left out.
QStringList readOut(QQuickWindow& window);
// That a screen reader reads these texts of the window in this order and nothing else, and meets no
// symbol on the way.
void expectReadOut(QQuickWindow& window, const QStringList& texts);

// The item with this objectName in the visual tree under `under` (delegates of repeaters and views
// included, which are not QObject children of their parent), or null.
QQuickItem* findItem(const QQuickItem* under, const QString& objectName);

// The pixel of `image` (a grab of the window) under a point in `item`'s coordinates.
QColor pixelAt(const QImage& image, const QQuickItem* item, QPointF at);
// Blends `over`, drawn at `opacity`, onto an opaque `under`: what a pixel shows.
QColor blend(const QColor& over, double opacity, const QColor& under);
// Whether two colours differ by at most `tolerance` in every channel (anti-aliasing and rounding).
bool near(const QColor& a, const QColor& b, int tolerance = 2);

}  // namespace trelk::design::testing
