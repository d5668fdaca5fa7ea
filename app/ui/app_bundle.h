// What the screens show of the app's information property list (`AppBundle.version`): the version
// and the build number, each the dash where the list has no text for it.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace trelk::ui {

class AppBundle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString buildNumber READ buildNumber CONSTANT)

 public:
  static QString version();
  static QString buildNumber();
};

}  // namespace trelk::ui
