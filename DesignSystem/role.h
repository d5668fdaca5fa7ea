// The colour roles for QML (`Role.canvas`): every property follows the appearance, and one
// switch between light and dark notifies all of them at once.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

#include "DesignSystem/appearance.h"
#include "DesignSystem/role_color.h"

namespace trelk::design {

// Stores no colours: each getter resolves its role against the shared appearance when read, and
// bindings catch up when `changed` makes them read again. A new role needs a property and getter
// here, a RoleName enumerator, a table row at the same position and a higher roleCount.
class Role : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor canvas READ canvas NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
  Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor accentPressed READ accentPressed NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor tint READ tint NOTIFY changed)
  Q_PROPERTY(QColor tintSurface READ tintSurface NOTIFY changed)
  Q_PROPERTY(QColor tintFill READ tintFill NOTIFY changed)
  Q_PROPERTY(QColor tintFillPressed READ tintFillPressed NOTIFY changed)
  Q_PROPERTY(QColor onTintFill READ onTintFill NOTIFY changed)
  Q_PROPERTY(QColor danger READ danger NOTIFY changed)
  Q_PROPERTY(QColor onDanger READ onDanger NOTIFY changed)
  Q_PROPERTY(QColor success READ success NOTIFY changed)
  Q_PROPERTY(QColor clear READ clear NOTIFY changed)

 public:
  // Takes no arguments because the QML engine constructs the singleton itself; the connection ends
  // with this object, while the appearance lives on.
  Role();

  QColor canvas() const { return resolve(RoleName::canvas); }
  QColor surface() const { return resolve(RoleName::surface); }
  QColor border() const { return resolve(RoleName::border); }
  QColor textPrimary() const { return resolve(RoleName::textPrimary); }
  QColor textSecondary() const { return resolve(RoleName::textSecondary); }
  // The same #FFC81E in both schemes, while its pressed variant differs between them.
  QColor accent() const { return resolve(RoleName::accent); }
  QColor accentPressed() const { return resolve(RoleName::accentPressed); }
  QColor onAccent() const { return resolve(RoleName::onAccent); }
  QColor tint() const { return resolve(RoleName::tint); }
  QColor tintSurface() const { return resolve(RoleName::tintSurface); }
  // Equals `tint` in light (#22386B) but `accent` in dark (#FFC81E), so content on it takes
  // `onTintFill`, which turns from white to near-black.
  QColor tintFill() const { return resolve(RoleName::tintFill); }
  QColor tintFillPressed() const { return resolve(RoleName::tintFillPressed); }
  QColor onTintFill() const { return resolve(RoleName::onTintFill); }
  QColor danger() const { return resolve(RoleName::danger); }
  QColor onDanger() const { return resolve(RoleName::onDanger); }
  QColor success() const { return resolve(RoleName::success); }
  // Transparent in both schemes, so a switch leaves it as it is.
  QColor clear() const { return resolve(RoleName::clear); }

 signals:
  void changed();

 private:
  // Static, since the scheme lives in Appearance; noPreference gives the light colour.
  static QColor resolve(RoleName name) { return Appearance::instance().resolve(role(name)); }
};

}  // namespace trelk::design
