#include "DesignSystem/accessibility.h"

#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <QAccessible>
#include <QQuickItem>

namespace trelk::design {
namespace {

// Qt's interface of an item, which in Qt 6.4 reports an item that takes no input (its own enabled false
// or a disabled ancestor's) like any other. Reported disabled and not focusable, such an item is announced
// dimmed, and voice control does not offer it.
class ItemAccessible final : public QAccessibleQuickItem {
 public:
  using QAccessibleQuickItem::QAccessibleQuickItem;

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) {
      state.disabled = true;
      state.focusable = false;
    }
    return state;
  }

  // Qt lists the press of a button, and the toggle of a check or radio button, once for the role and
  // again for the item's own handler of it; the bridge would offer each twice.
  QStringList actionNames() const override {
    QStringList names = QAccessibleQuickItem::actionNames();
    names.removeDuplicates();
    return names;
  }
};

// Asked with each class name of the object from the most derived one up, before Qt's own factory; it
// answers only where Qt's answers with its plain item interface, which leaves Qt's interfaces of windows
// and of more special items in place, and leaves out items without accessible content as Qt does.
QAccessibleInterface* itemInterface(const QString& className, QObject* object) {
  if (className != QLatin1String("QQuickItem")) return nullptr;
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
  return new ItemAccessible(item);
}

}  // namespace

void installAccessibility() { QAccessible::installFactory(&itemInterface); }

}  // namespace trelk::design
