// What the page tests share: an opener that records the addresses asked for, the role colours, a
// click at any point of an item and where an item lies in another.
#pragma once

#include <vector>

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

}  // namespace trelk::ui::testing
