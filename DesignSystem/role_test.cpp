/*
 * Checks the role colours at three depths: the value a role resolves to, the pixel a QML item
 * bound to it paints, and the notification that carries a scheme change. One table of expected
 * light and dark values feeds both the direct test and the rendered one, so a changed palette
 * entry has to be changed there too. The rendered test builds its page from the table, then looks
 * up the swatches by role key. The tests share the process-wide Appearance, so each has to cope
 * with or restore its scheme.
 */
#include <gtest/gtest.h>

#include "DesignSystem/appearance.h"
#include "DesignSystem/role.h"
#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"

namespace trelk::design::testing {
namespace {

// The colours are written without alpha. QColor::fromRgb ignores the top byte of a QRgb and yields
// an opaque colour, so 0xF7F8FB compares as red 247, green 248, blue 251, alpha 255.
struct Expected {
  RoleName name;
  QRgb light;
  QRgb dark;
};

const Expected roleColours[] = {
    {RoleName::canvas, 0xF7F8FB, 0x101C38},        {RoleName::surface, 0xFFFFFF, 0x18223D},
    {RoleName::border, 0xD7DBE3, 0x22386B},        {RoleName::textPrimary, 0x14171F, 0xEDEFF4},
    {RoleName::textSecondary, 0x6B7385, 0x8FA6D6}, {RoleName::accent, 0xFFC81E, 0xFFC81E},
    {RoleName::accentPressed, 0xD19E00, 0xFFDE7A}, {RoleName::onAccent, 0x14171F, 0x14171F},
    {RoleName::tint, 0x22386B, 0x8FA6D6},          {RoleName::tintSurface, 0xE8EDF7, 0x22386B},
    {RoleName::tintFill, 0x22386B, 0xFFC81E},      {RoleName::tintFillPressed, 0x101C38, 0xD19E00},
    {RoleName::onTintFill, 0xFFFFFF, 0x14171F},    {RoleName::danger, 0xC8402F, 0xE9897C},
    {RoleName::onDanger, 0xFFFFFF, 0x14171F},      {RoleName::success, 0x1E7D46, 0x5CC389},
};

TEST(Role, EveryRoleResolvesToItsOpaqueColourInEachScheme) {
  for (const Expected& e : roleColours) {
    const RoleColor& colour = role(e.name);
    const QColor light = colour.resolve(ColorScheme::light);
    const QColor dark = colour.resolve(ColorScheme::dark);
    EXPECT_EQ(light, QColor::fromRgb(e.light)) << roleKey(e.name);
    EXPECT_EQ(dark, QColor::fromRgb(e.dark)) << roleKey(e.name);
    EXPECT_EQ(light.alpha(), 255) << roleKey(e.name);
    EXPECT_EQ(dark.alpha(), 255) << roleKey(e.name);
    EXPECT_EQ(colour.resolve(ColorScheme::noPreference), light) << "no preference draws as light";
  }
  // The clear role is tested apart from the table because the loop above demands alpha 255 of its
  // entries.
  EXPECT_EQ(role(RoleName::clear).resolve(ColorScheme::light).alpha(), 0);
  EXPECT_EQ(role(RoleName::clear).resolve(ColorScheme::dark).alpha(), 0);
}

TEST(Role, OpacityMultipliesAlphaAtResolution) {
  const RoleColor& accent = role(RoleName::accent);
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    const QColor half = accent.opacity(0.5).resolve(scheme);
    EXPECT_NEAR(half.alphaF(), 0.5, 0.01);
    // QColor::rgb() reports full alpha whatever the colour holds, so this compares the red, green
    // and blue parts alone.
    EXPECT_EQ(half.rgb(), accent.resolve(scheme).rgb());
    EXPECT_NEAR(accent.opacity(0.5).opacity(0.5).resolve(scheme).alphaF(), 0.25, 0.01);
  }
  // The factors multiply in the unresolved colour, 1 * 0.5 * 0.5 = 0.25, before any scheme is
  // chosen.
  EXPECT_DOUBLE_EQ(accent.opacity(0.5).opacity(0.5).alpha, 0.25);
  EXPECT_EQ(accent.opacity(1).resolve(ColorScheme::dark), accent.resolve(ColorScheme::dark));
  EXPECT_DOUBLE_EQ(accent.opacity(1.5).alpha, 1.5) << "the factor is not clamped";
}

// Seventeen swatches, one per role, each drawn on a white background.
QString swatchPage() {
  QString page = QStringLiteral("import QtQuick\nimport DesignSystem\nColumn {\n");
  for (const Expected& e : roleColours) {
    // The length is passed along with the pointer, so the key need not end in a null character.
    const QString key = QString::fromUtf8(roleKey(e.name).data(), static_cast<int>(roleKey(e.name).size()));
    page +=
        QStringLiteral("  Rectangle { objectName: \"%1\"; width: 40; height: 4; color: Role.%1 }\n").arg(key);
  }
  return page + QStringLiteral("}\n");
}

TEST(Role, OneSwitchOfTheAppearanceRepaintsEveryRole) {
  Screen screen(swatchPage());
  // Light comes twice so that the way back from dark is tested as well.
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark, ColorScheme::light}) {
    screen.setScheme(scheme);
    const QImage image = screen.grab();
    for (const Expected& e : roleColours) {
      const QString key = QString::fromUtf8(roleKey(e.name).data(), static_cast<int>(roleKey(e.name).size()));
      QQuickItem* swatch = screen.item(key);
      ASSERT_NE(swatch, nullptr);
      const QColor expected = QColor::fromRgb(scheme == ColorScheme::dark ? e.dark : e.light);
      // The point is the middle of a 40 by 4 swatch. The pixel proves the repaint; the property
      // below proves that the binding was evaluated again.
      EXPECT_EQ(pixelAt(image, swatch, {20, 2}).rgb(), expected.rgb()) << key.toStdString();
      EXPECT_EQ(swatch->property("color").value<QColor>(), expected) << key.toStdString();
    }
  }
}

// The count of 1 holds only if the scheme is not dark when the test starts.
TEST(Appearance, NotifiesOnlyARealChange) {
  Appearance& appearance = Appearance::instance();
  int notified = 0;
  const auto connection = QObject::connect(&appearance, &Appearance::changed, [&] { ++notified; });
  appearance.setScheme(ColorScheme::dark);
  appearance.setScheme(ColorScheme::dark);
  EXPECT_EQ(notified, 1);
  appearance.setScheme(ColorScheme::light);
  EXPECT_EQ(notified, 2);
  appearance.setScheme(ColorScheme::noPreference);
  // The lambda refers to a local counter while the sender outlives the test, so the connection
  // must end here.
  QObject::disconnect(connection);
  EXPECT_FALSE(appearance.dark());
}

}  // namespace
}  // namespace trelk::design::testing
