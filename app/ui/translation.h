// The app's translation: the compiled one for the user's language, installed for the whole
// application at start (also for the texts that the layers below the user interface make), and the
// texts that C++ shows through it.
#pragma once

#include <QLocale>
#include <QString>
#include <QTranslator>

#include "model/tunnel_button.h"
#include "values/date.h"

namespace trelk::ui {

class Translation {
 public:
  // The compiled translations' folder: beside the information property list, where the build puts
  // them and the package installs them.
  static QString installedFolder();

  // Looks in `folder` for trelk-proxy_LANGUAGE.qm for the first of `locale`'s languages that has one
  // and installs it; without one every text stays English.
  explicit Translation(const QLocale& locale = QLocale(), const QString& folder = installedFolder());
  ~Translation();
  Translation(const Translation&) = delete;
  Translation& operator=(const Translation&) = delete;

  bool installed() const { return installed_; }

 private:
  QTranslator translator_;
  bool installed_ = false;
};

// The tunnel button's title at `now`, translated; the running time is its argument.
QString translatedTitle(const model::TunnelButton::Title& title, values::Date now);

}  // namespace trelk::ui
