/*
 * Holds the palette and turns a role name into a colour for one scheme. `role` indexes the built
 * table by the enumerator's value; `resolve` then picks the light or dark colour and applies the
 * opacity. The rows must therefore stay in the order of RoleName.
 */
#include "DesignSystem/role_color.h"

namespace trelk::design {

namespace {

struct RoleEntry {
  std::string_view key;
  QRgb light;
  QRgb dark;
};

// Opaque sRGB colours; `clear` is the one fully transparent role.
constexpr std::array<RoleEntry, roleCount> roleTable{{
    {"canvas", 0xF7F8FB, 0x101C38},
    {"surface", 0xFFFFFF, 0x18223D},
    {"border", 0xD7DBE3, 0x22386B},
    {"textPrimary", 0x14171F, 0xEDEFF4},
    {"textSecondary", 0x6B7385, 0x8FA6D6},
    {"accent", 0xFFC81E, 0xFFC81E},
    {"accentPressed", 0xD19E00, 0xFFDE7A},
    {"onAccent", 0x14171F, 0x14171F},
    {"tint", 0x22386B, 0x8FA6D6},
    {"tintSurface", 0xE8EDF7, 0x22386B},
    {"tintFill", 0x22386B, 0xFFC81E},
    {"tintFillPressed", 0x101C38, 0xD19E00},
    {"onTintFill", 0xFFFFFF, 0x14171F},
    {"danger", 0xC8402F, 0xE9897C},
    {"onDanger", 0xFFFFFF, 0x14171F},
    {"success", 0x1E7D46, 0x5CC389},
    {"clear", 0, 0},
}};

}  // namespace

QColor RoleColor::resolve(ColorScheme scheme) const {
  QColor color = scheme == ColorScheme::dark ? dark : light;
  // Multiplies the colour's own alpha, so a transparent role stays transparent: 0 * 0.8 = 0.
  if (alpha != 1.0) color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

const RoleColor& role(RoleName name) {
  static const std::array<RoleColor, roleCount> roles = [] {
    std::array<RoleColor, roleCount> built;
    for (std::size_t i = 0; i < roleCount; ++i) {
      // Chosen by key, because `fromRgb` would turn this row's 0 into opaque black.
      const bool transparent = roleTable[i].key == "clear";
      built[i] = transparent
                     ? RoleColor{QColor(Qt::transparent), QColor(Qt::transparent)}
                     : RoleColor{QColor::fromRgb(roleTable[i].light), QColor::fromRgb(roleTable[i].dark)};
    }
    return built;
  }();
  return roles[static_cast<std::size_t>(name)];
}

// The view points at a string literal, so it stays valid for the life of the process.
std::string_view roleKey(RoleName name) { return roleTable[static_cast<std::size_t>(name)].key; }

}  // namespace trelk::design
