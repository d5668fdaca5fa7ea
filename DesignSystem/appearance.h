// The appearance the whole process draws in: one colour scheme, switched at once for every role.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "DesignSystem/role_color.h"

class QJSEngine;
class QQmlEngine;

namespace trelk::design {

class Appearance : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY changed)

 public:
  static Appearance& instance();
  static Appearance* create(QQmlEngine*, QJSEngine*);

  ColorScheme scheme() const { return scheme_; }
  bool dark() const { return scheme_ == ColorScheme::dark; }
  // Notifies only when the scheme really changes.
  void setScheme(ColorScheme scheme);

  QColor resolve(const RoleColor& color) const { return color.resolve(scheme_); }

 signals:
  void changed();

 private:
  Appearance() = default;
  ColorScheme scheme_ = ColorScheme::noPreference;
};

}  // namespace trelk::design
