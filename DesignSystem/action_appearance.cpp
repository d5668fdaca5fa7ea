/*
 * Maps a button kind to colour roles and resolves them against the shared appearance. The static
 * functions return unresolved role colours, so they need no instance; the getters resolve on each
 * read and cache nothing. A change of kind or scheme therefore only has to emit the one signal.
 */
#include "DesignSystem/action_appearance.h"

#include "DesignSystem/appearance.h"

namespace trelk::design {

RoleColor ActionAppearance::foreground(Kind kind) {
  switch (kind) {
    case Primary:
      return role(RoleName::onAccent);
    case Secondary:
      return role(RoleName::tint);
    case Destructive:
      return role(RoleName::onDanger);
    case Tinted:
      return role(RoleName::onTintFill);
  }
  // Reached only by a value outside the enumeration, which falls back to the primary colours.
  return role(RoleName::onAccent);
}

RoleColor ActionAppearance::fill(Kind kind, bool pressed) {
  switch (kind) {
    case Primary:
      return role(pressed ? RoleName::accentPressed : RoleName::accent);
    case Secondary:
      return role(pressed ? RoleName::tintSurface : RoleName::clear);
    case Destructive:
      // Pressed, the danger colour drops to 80% opacity, so the background shows through.
      return pressed ? role(RoleName::danger).opacity(0.8) : role(RoleName::danger);
    case Tinted:
      return role(pressed ? RoleName::tintFillPressed : RoleName::tintFill);
  }
  return role(RoleName::accent);
}

ActionAppearance::ActionAppearance(QObject* parent) : QObject(parent) {
  connect(&Appearance::instance(), &Appearance::changed, this, &ActionAppearance::changed);
}

void ActionAppearance::setKind(Kind kind) {
  if (kind == kind_) return;
  kind_ = kind;
  emit changed();
}

QColor ActionAppearance::foreground() const { return Appearance::instance().resolve(foreground(kind_)); }
QColor ActionAppearance::fill() const { return Appearance::instance().resolve(fill(kind_, false)); }
QColor ActionAppearance::pressedFill() const { return Appearance::instance().resolve(fill(kind_, true)); }

}  // namespace trelk::design
