// The colours of an action button by kind, resolved against the appearance, for any content that should
// look like one (the button's own style uses it).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

#include "DesignSystem/role_color.h"

namespace trelk::design {

class ActionAppearance : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(QColor fill READ fill NOTIFY changed)
  Q_PROPERTY(QColor pressedFill READ pressedFill NOTIFY changed)
  Q_PROPERTY(bool hasOutline READ hasOutline NOTIFY changed)

 public:
  // QML names enumerators with a capital: ActionAppearance.Primary.
  enum Kind { Primary, Secondary, Destructive, Tinted };
  Q_ENUM(Kind)

  static RoleColor foreground(Kind kind);
  static RoleColor fill(Kind kind, bool pressed);
  static bool hasOutline(Kind kind) { return kind == Secondary; }

  explicit ActionAppearance(QObject* parent = nullptr);

  Kind kind() const { return kind_; }
  void setKind(Kind kind);
  QColor foreground() const;
  QColor fill() const;
  QColor pressedFill() const;
  bool hasOutline() const { return hasOutline(kind_); }

 signals:
  void changed();

 private:
  Kind kind_ = Primary;
};

}  // namespace trelk::design
