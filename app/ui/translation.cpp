/*
 * Loads a compiled translation, installs it in Qt and points the lower layers' translator hook at
 * the same lookup, for as long as the Translation object lives.
 */
#include "ui/translation.h"

#include <QCoreApplication>

#include "bundle/info_plist.h"
#include "model/texts.h"
#include "values/localized.h"

namespace trelk::ui {

namespace {

std::string translate(const char* context, const char* english) {
  return QCoreApplication::translate(context, english).toStdString();
}

}  // namespace

QString Translation::installedFolder() {
  return QString::fromStdString((bundle::infoPlistPath().parent_path() / "translations").string());
}

Translation::Translation(const QLocale& locale, const QString& folder) {
  // Installing is tried only after a successful load, so installed_ means both worked.
  installed_ = translator_.load(locale, QStringLiteral("trelk-proxy"), QStringLiteral("_"), folder) &&
               QCoreApplication::installTranslator(&translator_);
  // The layers below the user interface make their texts through it as well.
  if (installed_) values::setTranslator(&translate);
}

Translation::~Translation() {
  // Without this, an object that loaded nothing would clear a hook that another one had set.
  if (!installed_) return;
  values::setTranslator(nullptr);
  QCoreApplication::removeTranslator(&translator_);
}

QString translatedTitle(const model::TunnelButton::Title& title, values::Date now) {
  QString text = QCoreApplication::translate(model::texts::tunnelButtonContext, title.key().data());
  // "Disconnect (%1)" is the title with a placeholder to fill.
  if (title.kind() == model::TunnelButton::Title::Case::connected) {
    text = text.arg(QString::fromStdString(title.elapsed(now)));
  }
  return text;
}

}  // namespace trelk::ui
