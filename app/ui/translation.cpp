#include "ui/translation.h"

#include <QCoreApplication>

#include "bundle/info_plist.h"
#include "model/texts.h"

namespace trelk::ui {

QString Translation::installedFolder() {
  return QString::fromStdString((bundle::infoPlistPath().parent_path() / "translations").string());
}

Translation::Translation(const QLocale& locale, const QString& folder) {
  installed_ = translator_.load(locale, QStringLiteral("trelk-proxy"), QStringLiteral("_"), folder) &&
               QCoreApplication::installTranslator(&translator_);
}

Translation::~Translation() {
  if (installed_) QCoreApplication::removeTranslator(&translator_);
}

QString translatedTitle(const model::TunnelButton::Title& title, values::Date now) {
  QString text = QCoreApplication::translate(model::texts::tunnelButtonContext, title.key().data());
  if (title.kind() == model::TunnelButton::Title::Case::connected) {
    text = text.arg(QString::fromStdString(title.elapsed(now)));
  }
  return text;
}

}  // namespace trelk::ui
