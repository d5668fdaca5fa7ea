// The root view as QML sees it: which content the window shows, the adapters of the objects the
// screens read, and every action of the screens, each passed on to the plain root view. RootView.qml
// reports the window's presence and phase here.
//
// The app's entry makes one for the main window from its services and shows createItem's item as the
// window's content; the engine must have the UiTime (and, for tests, a UrlOpener) attached.
#pragma once

#include <functional>
#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "ui/activation_object.h"
#include "ui/model_object.h"
#include "ui/navigator_object.h"
#include "ui/profile_editor_object.h"
#include "ui/root_view.h"
#include "ui/uninstaller_object.h"
#include "ui/updates_object.h"

class QQmlEngine;
class QQuickItem;

namespace trelk::ui {

class RootViewObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around its services")
  Q_PROPERTY(Content content READ content NOTIFY contentChanged)
  Q_PROPERTY(ModelObject* model READ model CONSTANT)
  Q_PROPERTY(NavigatorObject* navigator READ navigator CONSTANT)
  Q_PROPERTY(ActivationObject* activation READ activation CONSTANT)
  Q_PROPERTY(UninstallerObject* uninstaller READ uninstaller CONSTANT)
  // The app's updater, for the window's own update command; none where the window is made without.
  Q_PROPERTY(UpdatesObject* updates READ updates CONSTANT)
  // The selected profile that the library holds, as the profile list marks it; empty when none.
  Q_PROPERTY(QString listedSelection READ listedSelection NOTIFY listedSelectionChanged)
  // The identifiers of the library's profiles: an editor's page is empty while its profile is not
  // among them.
  Q_PROPERTY(QStringList profileIDs READ profileIDs NOTIFY profileIDsChanged)

 public:
  // RootView::Content; QML names them with a capital.
  enum Content { Uninstall, Onboarding, TunnelHelper, Main };
  Q_ENUM(Content)
  // ScenePhase.
  enum Phase { Active, Inactive, Background };
  Q_ENUM(Phase)

  // `quit` ends the app: the uninstall page's last button calls it.
  RootViewObject(RootView::Services services, std::function<void()> quit, UpdatesObject* updates = nullptr,
                 QObject* parent = nullptr);
  ~RootViewObject() override;

  RootView& view() { return view_; }

  // The window's content: RootView.qml with this object as its view, made in `engine`. The caller
  // owns the item and puts it into the window.
  QQuickItem* createItem(QQmlEngine& engine);

  Content content() const { return static_cast<Content>(view_.content()); }
  ModelObject* model() { return &model_; }
  NavigatorObject* navigator() { return &navigator_; }
  ActivationObject* activation() { return &activation_; }
  UninstallerObject* uninstaller() { return &uninstaller_; }
  UpdatesObject* updates() const { return updates_; }
  QString listedSelection() const { return listedSelection_; }
  QStringList profileIDs() const { return profileIDs_; }

  // The window: shown or not, and its phase while shown.
  Q_INVOKABLE void appear() { view_.appear(); }
  Q_INVOKABLE void disappear() { view_.disappear(); }
  Q_INVOKABLE void setScenePhase(int phase);

  // Empty when the acceptance is stored, else the error text that the disclosure shows.
  Q_INVOKABLE QString acceptDisclosure() {
    return QString::fromStdString(view_.acceptDisclosure().value_or(std::string()));
  }
  Q_INVOKABLE void retryActivation() { view_.retryActivation(); }

  Q_INVOKABLE void toggle() { view_.toggle(); }
  Q_INVOKABLE void selectProfile(const QString& profileID);
  Q_INVOKABLE void openProfiles() { view_.openProfiles(); }
  Q_INVOKABLE void openProfileSettings() { view_.openProfileSettings(); }
  Q_INVOKABLE void openAccount() { view_.openAccount(); }

  Q_INVOKABLE void selectFromList(const QString& profileID);
  Q_INVOKABLE void newProfile() { view_.newProfile(); }
  Q_INVOKABLE void refresh() { view_.refresh(); }

  // The editor of an editProfile or newProfile destination ({ kind, profileID }), owned by `page`;
  // null for an editProfile whose profile the library does not hold.
  Q_INVOKABLE ProfileEditorObject* editorFor(const QVariant& destination, QObject* page);

  Q_INVOKABLE void overwriteConflict() { view_.overwriteConflict(); }
  Q_INVOKABLE void discardConflict() { view_.discardConflict(); }
  Q_INVOKABLE void conflictDismissed() { view_.conflictDismissed(); }

  Q_INVOKABLE void quit();

 signals:
  void contentChanged();
  void listedSelectionChanged();
  void profileIDsChanged();

 private:
  void deriveLibrary();

  RootView view_;
  std::function<void()> quit_;
  UpdatesObject* updates_;
  ModelObject model_;
  NavigatorObject navigator_;
  ActivationObject activation_;
  UninstallerObject uninstaller_;
  RootView::Content content_;
  QString listedSelection_;
  QStringList profileIDs_;
  std::uint64_t contentObserver_ = 0;
};

}  // namespace trelk::ui
