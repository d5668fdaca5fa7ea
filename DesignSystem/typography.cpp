#include "DesignSystem/typography.h"

#include <QFontDatabase>

namespace trelk::design {

TextStyleMetrics metrics(TextStyle style) {
  switch (style) {
    case TextStyle::headline:
      return {15, QFont::DemiBold};
    case TextStyle::body:
      return {14, QFont::Normal};
    case TextStyle::callout:
      return {13, QFont::Normal};
    case TextStyle::caption:
      return {12, QFont::Normal};
    case TextStyle::title3:
      return {20, QFont::Normal};
  }
  return {14, QFont::Normal};
}

namespace {

QFont font(QFontDatabase::SystemFont family, TextStyle style) {
  QFont built = QFontDatabase::systemFont(family);
  const TextStyleMetrics m = metrics(style);
  built.setPixelSize(m.pixelSize);
  built.setWeight(m.weight);
  return built;
}

}  // namespace

// Each font is built once, on first use; the families are the desktop's at that moment.
QFont Typography::button() {
  static const QFont f = font(QFontDatabase::GeneralFont, TextStyle::headline);
  return f;
}
QFont Typography::body() {
  static const QFont f = font(QFontDatabase::GeneralFont, TextStyle::body);
  return f;
}
QFont Typography::callout() {
  static const QFont f = font(QFontDatabase::GeneralFont, TextStyle::callout);
  return f;
}
QFont Typography::caption() {
  static const QFont f = font(QFontDatabase::GeneralFont, TextStyle::caption);
  return f;
}
QFont Typography::monoCallout() {
  static const QFont f = font(QFontDatabase::FixedFont, TextStyle::callout);
  return f;
}
QFont Typography::monoCaption() {
  static const QFont f = font(QFontDatabase::FixedFont, TextStyle::caption);
  return f;
}

}  // namespace trelk::design
