#include <string>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QAnimationDriver>
#include <QFile>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "DesignSystem/action_appearance.h"
#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"

namespace trelk::design::testing {
namespace {

QString gallery() {
  QFile file(QStringLiteral(TRELK_GALLERY_QML));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromUtf8(file.readAll());
}

QColor resolved(RoleName name, ColorScheme scheme) { return role(name).resolve(scheme); }

// The action buttons of the gallery against the kind table and the state table: what the fill, the
// text and the whole button resolve to, and the pixel that is drawn on the canvas.
TEST(Gallery, ActionButtonsShowTheirKindAndStateInBothAppearances) {
  Screen screen(gallery());
  const struct {
    const char* name;
    ActionAppearance::Kind kind;
    RoleName text;
    RoleColor fill;
    RoleColor pressed;
  } kinds[] = {
      {"primary", ActionAppearance::Primary, RoleName::onAccent, role(RoleName::accent),
       role(RoleName::accentPressed)},
      {"secondary", ActionAppearance::Secondary, RoleName::tint, role(RoleName::clear),
       role(RoleName::tintSurface)},
      {"destructive", ActionAppearance::Destructive, RoleName::onDanger, role(RoleName::danger),
       role(RoleName::danger).opacity(0.8)},
      {"tinted", ActionAppearance::Tinted, RoleName::onTintFill, role(RoleName::tintFill),
       role(RoleName::tintFillPressed)},
  };
  const struct {
    const char* state;
    bool pressed;
    double opacity;
  } states[] = {{"normal", false, 1.0}, {"pressed", true, 1.0}, {"disabled", false, 0.4}};

  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen.setScheme(scheme);
    const QImage image = screen.grab();
    const QColor canvas = resolved(RoleName::canvas, scheme);
    for (const auto& k : kinds) {
      for (const auto& s : states) {
        const QString name = QStringLiteral("%1-%2").arg(k.name, s.state);
        SCOPED_TRACE(name.toStdString() + (scheme == ColorScheme::dark ? " dark" : " light"));
        QQuickItem* button = screen.item(name);
        ASSERT_NE(button, nullptr);
        const QColor fill = (s.pressed ? k.pressed : k.fill).resolve(scheme);
        EXPECT_DOUBLE_EQ(button->opacity(), s.opacity);
        EXPECT_EQ(button->property("enabled").toBool(), s.opacity == 1.0);
        EXPECT_EQ(findItem(button, "title")->property("color").value<QColor>(), resolved(k.text, scheme));
        EXPECT_EQ(findItem(button, "fill")->property("fillColor").value<QColor>().rgba(), fill.rgba());
        // Inside the fill, clear of the outline and the title.
        const QColor drawn = pixelAt(image, button, {6, button->height() / 2});
        EXPECT_TRUE(near(drawn, blend(fill, s.opacity, canvas), 3))
            << drawn.name().toStdString() << " expected "
            << blend(fill, s.opacity, canvas).name().toStdString();
        // Only the secondary kind draws an outline: 1.5 points of the border role.
        const bool outlined = k.kind == ActionAppearance::Secondary;
        QQuickItem* shape = findItem(button, "fill");
        EXPECT_DOUBLE_EQ(shape->property("strokeWidth").toDouble(), outlined ? 1.5 : 0.0);
        if (outlined) {
          EXPECT_EQ(shape->property("strokeColor").value<QColor>(), resolved(RoleName::border, scheme));
        }
        // On the left column, which starts on a whole pixel, the edge shows it.
        if (QByteArray(s.state) == "normal") {
          const QColor edge = pixelAt(image, button, {0.2, button->height() / 2});
          EXPECT_EQ(near(edge, blend(fill, s.opacity, canvas), 6), !outlined) << edge.name().toStdString();
        }
      }
    }
  }
  screen.saveScreenshots("gallery");
}

TEST(Gallery, ALongTitleWrapsAndTheButtonGrowsWithinItsContainer) {
  Screen screen(gallery());
  QQuickItem* wrapping = screen.item("wrapping");
  QQuickItem* single = screen.item("primary-normal");
  ASSERT_TRUE(wrapping && single);
  EXPECT_DOUBLE_EQ(wrapping->width(), Screen::width - 32);
  QObject* title = findItem(wrapping, "title");
  EXPECT_GE(title->property("lineCount").toInt(), 2);
  EXPECT_GT(wrapping->height(), single->height() + 10);
  EXPECT_DOUBLE_EQ(single->height(), findItem(single, "title")->implicitHeight() + 24);
}

TEST(Gallery, CheckButtonsFollowTheirStateTable) {
  Screen screen(gallery());
  const struct {
    const char* name;
    bool spinner;
    bool reacts;
    double opacity;
    bool ring;
  } cases[] = {
      {"check-idle", false, true, 1.0, true},        {"check-disabled", false, false, 0.4, true},
      {"check-checking", true, false, 1.0, true},    {"check-checking-disabled", true, false, 1.0, true},
      {"check-unbordered", false, true, 1.0, false},
  };
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen.setScheme(scheme);
    const QImage image = screen.grab();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      QQuickItem* check = screen.item(c.name);
      ASSERT_NE(check, nullptr);
      EXPECT_DOUBLE_EQ(check->width(), 48);
      EXPECT_DOUBLE_EQ(check->opacity(), c.opacity);
      EXPECT_EQ(findItem(check, "spinner")->isVisible(), c.spinner);
      EXPECT_EQ(findItem(check, "globe")->isVisible(), !c.spinner);
      EXPECT_EQ(findItem(check, "checkRing")->isVisible(), c.ring);
      EXPECT_EQ(findItem(check, "globe")->property("color").value<QColor>(),
                resolved(RoleName::tint, scheme));
      // The surface circle is drawn with or without the ring.
      const QColor surface = resolved(RoleName::surface, scheme);
      const QColor canvas = resolved(RoleName::canvas, scheme);
      EXPECT_TRUE(near(pixelAt(image, check, {8, 24}), blend(surface, c.opacity, canvas), 3));

      QSignalSpy clicked(check, SIGNAL(clicked()));
      screen.click(check);
      EXPECT_EQ(clicked.count(), c.reacts ? 1 : 0);
    }
  }
}

TEST(Gallery, InputFieldCaptionAndFieldStayOnOneLine) {
  Screen screen(gallery());
  QQuickItem* input = screen.item("inputLong");
  QQuickItem* text = screen.item("inputLongText");
  ASSERT_TRUE(input && text);
  QQuickItem* caption = findItem(input, "inputCaption");
  EXPECT_EQ(caption->property("lineCount").toInt(), 1);
  EXPECT_TRUE(caption->property("truncated").toBool());
  EXPECT_LT(text->height(), 2 * caption->height() + 4) << "one line of body text";
  // The field sits 12 in from the box and 10 below its top; the box 4 below the caption.
  QQuickItem* box = findItem(input, "inputBox");
  EXPECT_EQ(text->mapToItem(box, QPointF(0, 0)), QPointF(12, 10));
  EXPECT_DOUBLE_EQ(box->y(), caption->height() + 4);
  EXPECT_DOUBLE_EQ(box->width(), input->width());
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    screen.setScheme(scheme);
    EXPECT_EQ(text->property("color").value<QColor>(), resolved(RoleName::textPrimary, scheme));
    EXPECT_EQ(caption->property("color").value<QColor>(), resolved(RoleName::textSecondary, scheme));
    EXPECT_TRUE(near(screen.pixel(box, {4, box->height() / 2}), resolved(RoleName::surface, scheme)));
  }
}

TEST(Gallery, CardRowsKeepTheirInsetsWithoutBackgroundOrSeparators) {
  Screen screen(gallery());
  const struct {
    int index;
    double top;
    double bottom;
  } rows[] = {{0, 16, 8}, {1, 8, 8}, {2, 8, 24}};
  const QImage image = screen.grab();
  const QColor canvas = resolved(RoleName::canvas, ColorScheme::light);
  for (const auto& r : rows) {
    QQuickItem* row = screen.item(QStringLiteral("cardRow%1").arg(r.index));
    ASSERT_NE(row, nullptr);
    QQuickItem* content = findItem(row, "cardRowContent");
    EXPECT_DOUBLE_EQ(row->width(), Screen::width);
    EXPECT_EQ(content->position(), QPointF(16, r.top));
    EXPECT_DOUBLE_EQ(content->width(), Screen::width - 32);
    EXPECT_DOUBLE_EQ(row->height(), r.top + content->height() + r.bottom);
    // Around the card only the canvas shows: at the sides and across the gaps above and below.
    for (QPointF at : {QPointF(8, row->height() / 2), QPointF(392, row->height() / 2), QPointF(200, 2),
                       QPointF(200, row->height() - 2)}) {
      EXPECT_EQ(pixelAt(image, row, at).rgb(), canvas.rgb()) << r.index << " " << at.x() << "," << at.y();
    }
  }
}

// Animation time that moves only when the test says so. Like the toolkit's own driver, it counts from
// its latest start: the animation timer adds that count to the time at which it started the driver.
class SteppedAnimationDriver : public QAnimationDriver {
 public:
  SteppedAnimationDriver() {
    connect(this, &QAnimationDriver::started, this, [this] { elapsed_ = 0; });
  }
  void step(int milliseconds) {
    // Animations that just started join the timer through a queued call.
    QCoreApplication::processEvents();
    elapsed_ += milliseconds;
    advance();
  }
  qint64 elapsed() const override { return elapsed_; }

 private:
  qint64 elapsed_ = 0;
};

// The colour `t` of the way from `from` to `to`, channel by channel.
QColor between(const QColor& from, const QColor& to, double t) {
  auto mix = [t](double a, double b) { return static_cast<float>(a + (b - a) * t); };
  return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                          mix(from.blueF(), to.blueF()));
}

TEST(ActionButton, PressFadesToThePressedFillWithEaseOutOverAFastDuration) {
  SteppedAnimationDriver driver;
  driver.install();
  const struct {
    const char* name;
    ActionAppearance::Kind kind;
  } kinds[] = {{"primary", ActionAppearance::Primary},
               {"secondary", ActionAppearance::Secondary},
               {"destructive", ActionAppearance::Destructive},
               {"tinted", ActionAppearance::Tinted}};
  {
    Screen screen(QStringLiteral(R"(
import QtQuick
import DesignSystem
Rectangle {
    implicitHeight: column.implicitHeight + 32
    color: Role.canvas
    property int runs: 0
    Column {
        id: column
        x: 16; y: 16; width: 368; spacing: 8
        Repeater {
            model: [ActionAppearance.Primary, ActionAppearance.Secondary, ActionAppearance.Destructive,
                    ActionAppearance.Tinted]
            ActionButton {
                required property int modelData
                objectName: "button" + modelData
                text: "Connect"
                kind: modelData
                onClicked: runs++
            }
        }
    }
}
)"));
    int runs = 0;
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
      screen.setScheme(scheme);
      for (const auto& k : kinds) {
        SCOPED_TRACE(std::string(k.name) + (scheme == ColorScheme::dark ? " dark" : " light"));
        QQuickItem* button = screen.item(QStringLiteral("button%1").arg(static_cast<int>(k.kind)));
        ASSERT_NE(button, nullptr);
        auto pressedness = [&] { return button->property("pressedness").toDouble(); };
        // Inside the fill, clear of the outline and the title.
        auto drawn = [&] { return screen.pixel(button, {6, button->height() / 2}); };
        const QColor canvas = resolved(RoleName::canvas, scheme);
        const QColor unpressed = blend(ActionAppearance::fill(k.kind, false).resolve(scheme), 1, canvas);
        const QColor pressed = blend(ActionAppearance::fill(k.kind, true).resolve(scheme), 1, canvas);
        EXPECT_TRUE(near(drawn(), unpressed, 3)) << drawn().name().toStdString();

        screen.press(button);
        EXPECT_EQ(pressedness(), 0.0) << "the fade starts where the fill was";
        driver.step(75);
        // Half the time has passed; an ease-out curve is more than half-way there.
        const double t = pressedness();
        EXPECT_GT(t, 0.55);
        EXPECT_LT(t, 0.95);
        // On the way the button shows the two fills in proportion, never a colour outside them (a
        // transparent fill mixed channel by channel passes through grey).
        EXPECT_TRUE(near(drawn(), between(unpressed, pressed, t), 3))
            << drawn().name().toStdString() << " expected "
            << between(unpressed, pressed, t).name().toStdString();
        driver.step(70);
        EXPECT_LT(pressedness(), 1.0) << "still fading at 145 ms";
        driver.step(10);
        EXPECT_EQ(pressedness(), 1.0) << "done at 150 ms";
        EXPECT_EQ(findItem(button, "fill")->property("fillColor").value<QColor>().rgba(),
                  ActionAppearance::fill(k.kind, true).resolve(scheme).rgba());
        EXPECT_TRUE(near(drawn(), pressed, 3)) << drawn().name().toStdString();

        screen.release(button);
        EXPECT_EQ(screen.root()->property("runs").toInt(), ++runs);
        driver.step(75);
        EXPECT_TRUE(near(drawn(), between(unpressed, pressed, pressedness()), 3)) << "and back the same way";
        driver.step(80);
        EXPECT_TRUE(near(drawn(), unpressed, 3)) << drawn().name().toStdString();
      }
    }

    // Disabled, it ignores a click and is dimmed; enabled again, it is whole at once.
    screen.setScheme(ColorScheme::light);
    QQuickItem* button =
        screen.item(QStringLiteral("button%1").arg(static_cast<int>(ActionAppearance::Primary)));
    button->setEnabled(false);
    screen.click(button);
    EXPECT_EQ(screen.root()->property("runs").toInt(), runs);
    EXPECT_DOUBLE_EQ(button->opacity(), 0.4);
    button->setEnabled(true);
    EXPECT_DOUBLE_EQ(button->opacity(), 1.0);

    // A switch of appearance changes the fill at once: only the pressed state animates.
    screen.setScheme(ColorScheme::dark);
    EXPECT_EQ(findItem(button, "fill")->property("fillColor").value<QColor>().rgb(),
              resolved(RoleName::accent, ColorScheme::dark).rgb());
  }
  driver.uninstall();
}

// A screen reader or voice control presses through the action the desktop bridge calls: it clicks the
// control, and a control that refuses a click, by its own state or by where it stands, refuses it too and
// is reported disabled.
TEST(Controls, TheAccessiblePressActionClicksAsAClickDoes) {
  Screen screen(QStringLiteral(R"(
import QtQuick
import DesignSystem
Column {
    width: 400
    property int actions: 0
    property int checks: 0
    property int heldChecks: 0
    property bool actionEnabled: true
    property bool checking: false
    property bool holderEnabled: true
    ActionButton { objectName: "action"; text: "Continue"; enabled: actionEnabled; onClicked: actions++ }
    CheckButton { objectName: "check"; label: "Check proxy"; isChecking: checking; onClicked: checks++ }
    Item {
        width: 48
        height: 48
        enabled: holderEnabled
        CheckButton { objectName: "heldCheck"; label: "Check proxy"; onClicked: heldChecks++ }
    }
}
)"));
  QObject* root = screen.root();
  const struct {
    const char* item;
    const char* control;
    const char* count;
    const char* refusing;
    QVariant refuses;
  } cases[] = {{"action", nullptr, "actions", "actionEnabled", false},
               {"check", "checkControl", "checks", "checking", true},
               {"heldCheck", "checkControl", "heldChecks", "holderEnabled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    QQuickItem* control = screen.item(c.item);
    if (control && c.control) control = findItem(control, c.control);
    ASSERT_NE(control, nullptr);
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(a11y, nullptr);
    screen.pressAccessibly(control);
    EXPECT_EQ(root->property(c.count).toInt(), 1);
    EXPECT_FALSE(a11y->state().disabled);
    root->setProperty(c.refusing, c.refuses);
    screen.pressAccessibly(control);
    EXPECT_EQ(root->property(c.count).toInt(), 1) << "a refusing control ignores the press";
    EXPECT_TRUE(a11y->state().disabled) << "and says that it does";
  }
}

// The keyboard: Tab reaches each button in order and rings it in the tint in both appearances, Space,
// Return and Enter click it, and a click by the pointer shows no ring.
TEST(Controls, TheKeyboardFocusIsRingedAndSpaceReturnAndEnterClick) {
  Screen screen(QStringLiteral(R"(
import QtQuick
import DesignSystem
Rectangle {
    implicitHeight: column.implicitHeight + 32
    color: Role.canvas
    property int actions: 0
    property int checks: 0
    Column {
        id: column
        x: 16; y: 16; width: 368; spacing: 16
        ActionButton { objectName: "action"; text: "Continue"; onClicked: actions++ }
        CheckButton { label: "Check proxy"; onClicked: checks++ }
    }
}
)"));
  const struct {
    const char* item;
    const char* count;
  } cases[] = {{"action", "actions"}, {"checkControl", "checks"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    QQuickItem* control = screen.item(c.item);
    ASSERT_NE(control, nullptr);
    QTest::keyClick(&screen.window(), Qt::Key_Tab);
    ASSERT_TRUE(control->hasActiveFocus());
    QQuickItem* ring = findItem(control, QStringLiteral("focusRing"));
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->isVisible());
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
      screen.setScheme(scheme);
      // The ring's top edge at the control's middle.
      EXPECT_TRUE(near(screen.pixel(ring, {ring->width() / 2, 1}), resolved(RoleName::tint, scheme), 8))
          << (scheme == ColorScheme::dark ? "dark" : "light");
    }
    screen.saveScreenshots(std::string("focused-") + c.item);
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&screen.window(), key);
    EXPECT_EQ(screen.root()->property(c.count).toInt(), 3);
  }
  screen.click(screen.item("action"));
  EXPECT_FALSE(findItem(screen.item("action"), QStringLiteral("focusRing"))->isVisible());
}
}  // namespace
}  // namespace trelk::design::testing
