// What the screens' tests read besides the harness: an item as a screen reader sees it, the colour a
// role resolves to, and Qt's text types printed as text in a failure.
#pragma once

#include <ostream>

#include <QAccessible>
#include <QColor>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QString>
#include <QStringList>

#include "DesignSystem/role_color.h"

namespace trelk::ui::testing {

// The accessibility interface of an item, as a screen reader reads it.
inline QAccessibleInterface* accessible(QQuickItem* item) {
  QAccessible::setActive(true);
  return QAccessible::queryAccessibleInterface(item);
}

// Whether the item is kept out of what a screen reader announces.
inline bool ignoredByAccessibility(QQuickItem* item) {
  QQmlExpression ignored(qmlContext(item), item, QStringLiteral("Accessible.ignored"));
  return ignored.evaluate().toBool();
}

inline QColor resolved(design::RoleName name, design::ColorScheme scheme) {
  return design::role(name).resolve(scheme);
}

}  // namespace trelk::ui::testing

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) {
  *out << '{';
  for (qsizetype i = 0; i < list.size(); ++i) *out << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
  *out << '}';
}
