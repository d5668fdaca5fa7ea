/*
 * Keeps the one scheme of the process and hands the same object to C++ and QML.
 */
#include "DesignSystem/appearance.h"

#include <QJSEngine>

namespace trelk::design {

Appearance& Appearance::instance() {
  static Appearance* const appearance = new Appearance;
  return *appearance;
}

Appearance* Appearance::create(QQmlEngine*, QJSEngine*) {
  Appearance* appearance = &instance();
  // Without this the engine would own, and later delete, the object C++ still uses.
  QJSEngine::setObjectOwnership(appearance, QJSEngine::CppOwnership);
  return appearance;
}

void Appearance::setScheme(ColorScheme scheme) {
  if (scheme == scheme_) return;
  scheme_ = scheme;
  emit changed();
}

}  // namespace trelk::design
