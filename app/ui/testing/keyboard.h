// For the screens' tests: the way the keyboard's focus goes through a page.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include "DesignSystem/testing/screen.h"

namespace trelk::ui::testing {

// An item's name for a failure message: its own object name, else its nearest named ancestor's.
inline QString nameOf(const QQuickItem* item) {
  for (const QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
    if (!at->objectName().isEmpty()) return at == item ? at->objectName() : at->objectName() + "/child";
  }
  return item ? QStringLiteral("unnamed") : QStringLiteral("none");
}

// The keyboard alone: from where the focus is, Tab gives it to each of `order` in turn, and Shift+Tab
// from the last goes back through them to the first.
inline void expectTabOrder(design::testing::Screen& screen, const std::vector<QQuickItem*>& order) {
  QStringList expected;
  for (const QQuickItem* item : order) expected << nameOf(item);
  auto focused = [&] { return screen.window().activeFocusItem(); };
  QStringList forward;
  QStringList backward;
  bool inOrder = true;
  for (QQuickItem* item : order) {
    QTest::keyClick(&screen.window(), Qt::Key_Tab);
    forward << nameOf(focused());
    inOrder = inOrder && focused() == item;
  }
  for (std::size_t i = order.size() - 1; i > 0; --i) {
    QTest::keyClick(&screen.window(), Qt::Key_Backtab);
    backward.prepend(nameOf(focused()));
    inOrder = inOrder && focused() == order[i - 1];
  }
  backward << expected.last();
  EXPECT_TRUE(inOrder) << "Tab: " << forward.join(", ").toStdString()
                       << "\nShift+Tab: " << backward.join(", ").toStdString()
                       << "\nexpected: " << expected.join(", ").toStdString();
}

}  // namespace trelk::ui::testing
