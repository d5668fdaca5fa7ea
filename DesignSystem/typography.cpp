#include "DesignSystem/typography.h"

#include <QFontDatabase>
#include <QFontMetricsF>

#include <algorithm>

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

QFont sized(QFont built, TextStyle style) {
  const TextStyleMetrics m = metrics(style);
  built.setPixelSize(m.pixelSize);
  built.setWeight(m.weight);
  return built;
}

// Whether the font's narrowest and widest letters advance alike. What fontconfig says of a family is
// not enough: it leaves the spacing of some monospaced families unset (QFontInfo::fixedPitch() then
// says no), and a desktop may name a proportional family as its fixed-width one.
bool advancesEvenly(const QFont& font) {
  const QFontMetricsF m(font);
  return m.horizontalAdvance(QLatin1Char('i')) == m.horizontalAdvance(QLatin1Char('W'));
}

// The desktop's fixed-width font where it is monospaced, else the first Latin family that is: those
// that fontconfig marks as monospaced before those that only their widths show. (The Latin test
// keeps out symbol families whose missing letters would be measured in a fallback family.)
QFont chooseMonospaced() {
  const QFont desktop = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (advancesEvenly(desktop)) return desktop;
  QStringList families = QFontDatabase::families(QFontDatabase::Latin);
  std::stable_partition(families.begin(), families.end(),
                        [](const QString& family) { return QFontDatabase::isFixedPitch(family); });
  for (const QString& family : families) {
    QFont candidate(family);
    candidate.setStyleHint(QFont::TypeWriter);
    if (advancesEvenly(candidate)) return candidate;
  }
  return desktop;
}

QFont general() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont); }

// Chosen once for both monospaced fonts.
const QFont& monospaced() {
  static const QFont f = chooseMonospaced();
  return f;
}

}  // namespace

// Each font is built once, on first use, from the desktop's families at that moment.
QFont Typography::button() {
  static const QFont f = sized(general(), TextStyle::headline);
  return f;
}
QFont Typography::body() {
  static const QFont f = sized(general(), TextStyle::body);
  return f;
}
QFont Typography::callout() {
  static const QFont f = sized(general(), TextStyle::callout);
  return f;
}
QFont Typography::caption() {
  static const QFont f = sized(general(), TextStyle::caption);
  return f;
}
QFont Typography::monoCallout() {
  static const QFont f = sized(monospaced(), TextStyle::callout);
  return f;
}
QFont Typography::monoCaption() {
  static const QFont f = sized(monospaced(), TextStyle::caption);
  return f;
}

}  // namespace trelk::design
