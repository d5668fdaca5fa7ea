/*
 * Loads QML text into a real window and lets tests find items, send input, read the accessibility
 * tree and sample pixels. The constructor does the loading and waits until the window is exposed
 * and active; the other members work on the root item and window it leaves behind. Problems are
 * reported as test failures that do not stop the test, so callers still check the pointers they
 * get. The colour scheme is the process-wide Appearance, switched through setScheme and reset by
 * the destructor.
 */
#include "DesignSystem/testing/screen.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>

#include "DesignSystem/appearance.h"
#include "DesignSystem/symbols.h"

namespace trelk::design::testing {

Screen::Screen(const QString& qml, const QVariantMap& properties,
               const std::function<void(QQmlEngine&)>& prepare) {
  // The modules are compiled into the test binary as resources.
  engine_.addImportPath(QStringLiteral("qrc:/"));
  // Connected before anything is loaded, so warnings from the first evaluation are collected too.
  QObject::connect(&engine_, &QQmlEngine::warnings, [this](const QList<QQmlError>& errors) {
    for (const QQmlError& error : errors) warnings_.append(error.toString());
  });
  // The hook runs before the component is compiled, so what it adds to the engine is there for the
  // page's first bindings.
  if (prepare) prepare(engine_);
  QQmlComponent component(&engine_);
  component.setData(qml.toUtf8(), QUrl(QStringLiteral("qrc:/screen-under-test.qml")));
  if (!component.isReady()) {
    ADD_FAILURE() << component.errorString().toStdString();
    return;
  }
  QObject* created = component.createWithInitialProperties(properties);
  if (!created) {
    ADD_FAILURE() << component.errorString().toStdString();
    return;
  }
  root_ = qobject_cast<QQuickItem*>(created);
  if (!root_) {
    // The object has not been handed to anyone yet, so it is deleted here.
    delete created;
    ADD_FAILURE() << "the component's root is not an item";
    return;
  }
  // Keeps the QML engine's garbage collector from deleting the root; the destructor does it
  // instead.
  QQmlEngine::setObjectOwnership(root_, QQmlEngine::CppOwnership);
  // The visual parent puts the item in the window's scene but does not own it.
  root_->setParentItem(window_.contentItem());
  root_->setWidth(width);
  // With the root as context object, the connection ends when the root is deleted.
  QObject::connect(root_, &QQuickItem::implicitHeightChanged, root_, [this] { fitWindow(); });
  fitWindow();
  window_.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  // Window shortcuts and keyboard input go to the active window.
  window_.requestActivate();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window_));
}

// The root goes first, while the engine and the window it uses still exist. Resetting the scheme
// keeps one test's choice from reaching the next.
Screen::~Screen() {
  delete root_;
  Appearance::instance().setScheme(ColorScheme::noPreference);
}

void Screen::fitWindow() {
  // Rounds up so that a fractional last row is not cut off, and keeps at least one pixel: 40.2
  // gives 41 and 0 gives 1.
  const int height = std::max(1, static_cast<int>(std::ceil(root_->implicitHeight())));
  root_->setHeight(height);
  window_.resize(width, height);
}

// Searches depth first: a child, then everything below it, then its next sibling. The first match
// wins when names repeat, and the starting item itself is not compared.
QQuickItem* findItem(const QQuickItem* under, const QString& objectName) {
  if (!under) return nullptr;
  for (QQuickItem* child : under->childItems()) {
    if (child->objectName() == objectName) return child;
    if (QQuickItem* found = findItem(child, objectName)) return found;
  }
  return nullptr;
}

namespace {
void walk(QAccessibleInterface* parent, std::vector<AccessibleNode>& nodes) {
  for (int i = 0; i < parent->childCount(); ++i) {
    QAccessibleInterface* child = parent->child(i);
    // An invisible node is skipped together with everything below it.
    if (!child || child->state().invisible) continue;
    nodes.push_back({child->role(), child->text(QAccessible::Name), child->text(QAccessible::Description),
                     child->object()});
    walk(child, nodes);
  }
}
}  // namespace

std::vector<AccessibleNode> accessibleTree(QQuickWindow& window) {
  // Switched on explicitly, since a test run has no assistive tool to do so.
  QAccessible::setActive(true);
  std::vector<AccessibleNode> nodes;
  if (QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window)) walk(root, nodes);
  return nodes;
}

// Lists each node's name before its description and leaves out empty ones, in the order of the
// tree.
QStringList readOut(QQuickWindow& window) {
  QStringList texts;
  for (const AccessibleNode& node : accessibleTree(window)) {
    if (!node.name.isEmpty()) texts.append(node.name);
    if (!node.description.isEmpty()) texts.append(node.description);
  }
  return texts;
}

void expectReadOut(QQuickWindow& window, const QStringList& texts) {
  const QStringList read = readOut(window);
  // The texts must match in number and order as well as wording.
  EXPECT_TRUE(read == texts) << "read:\n  " << read.join(QStringLiteral("\n  ")).toStdString()
                             << "\nexpected:\n  " << texts.join(QStringLiteral("\n  ")).toStdString();
  for (const AccessibleNode& node : accessibleTree(window)) {
    EXPECT_EQ(qobject_cast<SymbolImage*>(node.object), nullptr)
        << "a symbol is read as \"" << node.name.toStdString() << '"';
  }
}

// A missing item is reported here and null is still returned.
QQuickItem* Screen::item(const QString& objectName) const {
  QQuickItem* found = findItem(root_, objectName);
  if (!found) ADD_FAILURE() << "no item named " << objectName.toStdString();
  return found;
}

void Screen::setScheme(ColorScheme scheme) {
  Appearance::instance().setScheme(scheme);
  // Handles pending events so that work queued by the change is done before the caller looks.
  QCoreApplication::processEvents();
}

QImage Screen::grab() { return window_.grabWindow(); }

// Takes a new picture of the window on each call; to sample many points, grab once and use
// pixelAt.
QColor Screen::pixel(const QQuickItem* item, QPointF at) { return pixelAt(grab(), item, at); }

QColor pixelAt(const QImage& image, const QQuickItem* item, QPointF at) {
  // Pixel (x, y) covers [x, x + 1) by [y, y + 1).
  const QPointF scene = item->mapToScene(at);
  return image.pixelColor(static_cast<int>(std::floor(scene.x())), static_cast<int>(std::floor(scene.y())));
}

namespace {
QPoint centreOf(const QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}
}  // namespace

// Leaves the button down, so the pressed state can be examined before release is called.
void Screen::press(const QQuickItem* item) {
  QTest::mousePress(&window_, Qt::LeftButton, {}, centreOf(item));
}
void Screen::release(const QQuickItem* item) {
  QTest::mouseRelease(&window_, Qt::LeftButton, {}, centreOf(item));
}
void Screen::click(const QQuickItem* item) {
  QTest::mouseClick(&window_, Qt::LeftButton, {}, centreOf(item));
}

void Screen::pressAccessibly(QQuickItem* item) {
  actAccessibly(item, QAccessibleActionInterface::pressAction());
}

void Screen::actAccessibly(QQuickItem* item, const QString& action) {
  QAccessible::setActive(true);
  QAccessibleInterface* a11y = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
  QAccessibleActionInterface* actions = a11y ? a11y->actionInterface() : nullptr;
  // A missing item, interface or action ends in the same failure, and nothing is performed.
  if (!actions || !actions->actionNames().contains(action)) {
    ADD_FAILURE() << "no " << action.toStdString() << " action on "
                  << (item ? item->objectName().toStdString() : "a missing item");
    return;
  }
  actions->doAction(action);
  QCoreApplication::processEvents();
}

// The callback returns a running count of presses, so only the difference from the start matters.
// The steps build on each other: press while enabled, disable, press again, enable.
void Screen::expectPressedOnlyWhileEnabled(QQuickItem* control, const std::function<int()>& presses) {
  ASSERT_NE(control, nullptr);
  SCOPED_TRACE(control->objectName().toStdString());
  QAccessible::setActive(true);
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(control);
  ASSERT_NE(a11y, nullptr);
  const int before = presses();
  EXPECT_FALSE(a11y->state().disabled);
  ASSERT_NE(a11y->actionInterface(), nullptr);
  QStringList actions = a11y->actionInterface()->actionNames();
  // removeDuplicates returns how many entries it removed from this copy, so 0 means there was no
  // repeat.
  EXPECT_EQ(actions.removeDuplicates(), 0)
      << "each action is offered once: " << a11y->actionInterface()->actionNames().join(", ").toStdString();
  pressAccessibly(control);
  EXPECT_EQ(presses(), before + 1) << "an enabled control takes the press";
  control->setEnabled(false);
  EXPECT_TRUE(a11y->state().disabled);
  EXPECT_FALSE(a11y->state().focusable);
  // The control must still offer its press action while disabled, or actAccessibly reports a
  // failure. The count must stay at before + 1.
  pressAccessibly(control);
  EXPECT_EQ(presses(), before + 1) << "a disabled control ignores the press";
  control->setEnabled(true);
  EXPECT_FALSE(a11y->state().disabled);
}

// Writes one picture per scheme, so "symbols" gives symbols-light.png and symbols-dark.png. It
// ends in light whatever the scheme was before.
void Screen::saveScreenshots(const std::string& name) {
  const std::filesystem::path folder = TRELK_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  for (const auto& [scheme, suffix] : {std::pair{ColorScheme::light, "light"}, {ColorScheme::dark, "dark"}}) {
    setScheme(scheme);
    const std::filesystem::path file = folder / (name + "-" + suffix + ".png");
    EXPECT_TRUE(grab().save(QString::fromStdString(file.string()))) << file;
  }
  setScheme(ColorScheme::light);
}

// Mixes each channel by the top colour's alpha times the opacity: opaque white at 0.25 over black
// gives 0.25. The result is opaque, and the alpha of the lower colour is ignored.
QColor blend(const QColor& over, double opacity, const QColor& under) {
  const double a = over.alphaF() * opacity;
  auto mix = [a](double top, double bottom) { return top * a + bottom * (1 - a); };
  return QColor::fromRgbF(static_cast<float>(mix(over.redF(), under.redF())),
                          static_cast<float>(mix(over.greenF(), under.greenF())),
                          static_cast<float>(mix(over.blueF(), under.blueF())));
}

// The limit is inclusive and applies to each channel on its own, alpha included: with a tolerance
// of 3, 100 matches 103 but not 104.
bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace trelk::design::testing
