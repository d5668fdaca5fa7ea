// Colour roles: each a light and a dark colour, resolved against the appearance at drawing time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <QColor>

namespace trelk::design {

// The desktop's colour scheme. Anything that is not dark draws as light.
enum class ColorScheme { noPreference, dark, light };

// A light and a dark colour with an opacity factor applied at resolution.
struct RoleColor {
  QColor light;
  QColor dark;
  double alpha = 1.0;

  // The same colours with `alpha` multiplied by `factor` (not clamped).
  RoleColor opacity(double factor) const { return {light, dark, alpha * factor}; }
  // The colour for `scheme`; an alpha of exactly 1 leaves it untouched.
  QColor resolve(ColorScheme scheme) const;
};

// The roles, in the order of the role table.
enum class RoleName {
  canvas,
  surface,
  border,
  textPrimary,
  textSecondary,
  accent,
  accentPressed,
  onAccent,
  tint,
  tintSurface,
  tintFill,
  tintFillPressed,
  onTintFill,
  danger,
  onDanger,
  success,
  clear,
};

inline constexpr std::size_t roleCount = 17;

// The role's colours; built once, on first use, for the life of the process.
const RoleColor& role(RoleName name);
std::string_view roleKey(RoleName name);

}  // namespace trelk::design
