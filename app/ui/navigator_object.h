// The navigator as QML sees it: the path of the main window's page stack, each page a map with its
// "kind" ("account", "dataDisclosure", "profiles", "editProfile", "newProfile", "uninstall") and, for
// the editor of a profile, its "profileID". The path notifies only when the navigator says it changed,
// and assigning it goes through the navigator's own comparison.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "navigation/navigator.h"

namespace trelk::ui {

class NavigatorObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around its navigator")
  Q_PROPERTY(QVariantList path READ path WRITE setPath NOTIFY pathChanged)
  Q_PROPERTY(bool showingConflict READ showingConflict NOTIFY conflictChanged)

 public:
  explicit NavigatorObject(std::shared_ptr<navigation::Navigator> navigator, QObject* parent = nullptr);
  ~NavigatorObject() override;

  QVariantList path() const;
  // A list that holds anything but pages leaves the path as it is.
  void setPath(const QVariantList& path);
  bool showingConflict() const { return navigator_->isShowingConflict(); }

  // A page without a profile of its own, by its kind.
  Q_INVOKABLE void push(const QString& kind);
  Q_INVOKABLE void openEditor(const QString& profileID);
  Q_INVOKABLE void popToRoot() { navigator_->popToRoot(); }
  Q_INVOKABLE void closeEditor() { navigator_->closeEditor(); }

  static QVariantMap toVariant(const navigation::AppDestination& destination);
  static std::optional<navigation::AppDestination> fromVariant(const QVariant& page);

 signals:
  void pathChanged();
  void conflictChanged();

 private:
  std::shared_ptr<navigation::Navigator> navigator_;
  std::uint64_t observer_ = 0;
};

}  // namespace trelk::ui
