// What the page tests share: an opener that records the addresses asked for, the role colours, a
// click at any point of an item, where an item lies in another, and the insets of list rows.
#pragma once

#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QQuickItem>
#include <QTest>
#include <QUrl>

#include "DesignSystem/role_color.h"
#include "DesignSystem/testing/screen.h"
#include "ui/url_opener.h"

namespace trelk::ui::testing {

class RecordingOpener final : public UrlOpener {
 public:
  void open(const QUrl& url) override { opened.push_back(url); }
  std::vector<QUrl> opened;
};

inline QColor resolved(design::RoleName name, design::ColorScheme scheme) {
  return design::role(name).resolve(scheme);
}

inline void clickAt(design::testing::Screen& screen, const QQuickItem* item, QPointF at) {
  QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, item->mapToScene(at).toPoint());
}

// Where `item` lies in `under`'s coordinates.
inline QRectF placeIn(const QQuickItem* item, const QQuickItem* under) {
  return item->mapRectToItem(under, QRectF(0, 0, item->width(), item->height()));
}

// The rows' insets: a row's content starts `top` below the row and ends `bottom` above its end.
struct Inset {
  const char* content;
  double top;
  double bottom;
};
inline void expectInsets(design::testing::Screen& screen, std::initializer_list<Inset> rows) {
  for (const Inset& r : rows) {
    SCOPED_TRACE(r.content);
    QQuickItem* content = screen.item(r.content);
    ASSERT_NE(content, nullptr);
    QQuickItem* row = content->parentItem()->parentItem();
    EXPECT_EQ(content->mapToItem(row, QPointF(0, 0)), QPointF(16, r.top));
    EXPECT_DOUBLE_EQ(content->width(), design::testing::Screen::width - 32);
    EXPECT_DOUBLE_EQ(row->height() - content->height() - r.top, r.bottom);
  }
}

}  // namespace trelk::ui::testing
