// The six fonts of the design system at the sizes of one table of text styles: four from the
// desktop's general family, two from a monospaced one (the desktop's fixed-width family where its
// letters really advance alike).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QObject>

namespace trelk::design {

enum class TextStyle { headline, body, callout, caption, title3 };

// Pixel size and weight of a text style (one point is one pixel of the 400-point window).
struct TextStyleMetrics {
  int pixelSize;
  QFont::Weight weight;
};
TextStyleMetrics metrics(TextStyle style);

class Typography : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QFont button READ button CONSTANT)
  Q_PROPERTY(QFont body READ body CONSTANT)
  Q_PROPERTY(QFont callout READ callout CONSTANT)
  Q_PROPERTY(QFont caption READ caption CONSTANT)
  Q_PROPERTY(QFont monoCallout READ monoCallout CONSTANT)
  Q_PROPERTY(QFont monoCaption READ monoCaption CONSTANT)
  // The size at which symbols stand beside a third-level title (the check button's globe).
  Q_PROPERTY(int title3Size READ title3Size CONSTANT)

 public:
  static QFont button();
  static QFont body();
  static QFont callout();
  static QFont caption();
  static QFont monoCallout();
  static QFont monoCaption();
  static int title3Size() { return metrics(TextStyle::title3).pixelSize; }
};

}  // namespace trelk::design
