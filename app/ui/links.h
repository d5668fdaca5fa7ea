// The addresses the screens open, for QML (`Links.support`), and the one call that opens them through
// the opener attached to the engine. The maker's pages and the helper's guide are build settings; a
// guide given as a relative address lies beside the app's installed data.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QUrl>

class QJSEngine;
class QQmlEngine;

namespace trelk::ui {

class Links : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QUrl privacyPolicy READ privacyPolicy CONSTANT)
  Q_PROPERTY(QUrl terms READ terms CONSTANT)
  Q_PROPERTY(QUrl support READ support CONSTANT)
  Q_PROPERTY(QUrl community READ community CONSTANT)
  Q_PROPERTY(QUrl helperGuide READ helperGuide CONSTANT)
  Q_PROPERTY(QUrl softwareCentre READ softwareCentre CONSTANT)

 public:
  explicit Links(const QQmlEngine* engine) : engine_(engine) {}
  static Links* create(QQmlEngine* engine, QJSEngine*) { return new Links(engine); }

  static QUrl privacyPolicy();
  static QUrl terms();
  static QUrl support();
  static QUrl community();
  // The build setting resolved against the folder of the app's information property list, where
  // the guide is installed with it.
  static QUrl helperGuide();
  // The update feed that the updater reads (a build setting).
  static QUrl updateFeed();
  // The app's page in the desktop's software centre, named by its bundle identifier.
  static QUrl softwareCentre();

  Q_INVOKABLE void open(const QUrl& url) const;

 private:
  const QQmlEngine* engine_;
};

}  // namespace trelk::ui
