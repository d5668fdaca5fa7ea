// The model as QML sees it: a thin QObject over the plain C++ model. Each observed member has a change
// signal raised only when the model reports that member changed; every value derived for the screens
// (the tunnel button, the selected profile, the profile rows, the failure detail) is derived afresh
// and notifies only when what it shows really changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "model/trelk_model.h"
#include "model/tunnel_button.h"
#include "runtime/executor.h"
#include "ui/profile_rows.h"

namespace trelk::ui {

class ModelObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around its model")
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString tunnelTitle READ tunnelTitle NOTIFY tunnelButtonChanged)
  Q_PROPERTY(bool tunnelDestructive READ tunnelDestructive NOTIFY tunnelButtonChanged)
  Q_PROPERTY(bool tunnelEnabled READ tunnelEnabled NOTIFY tunnelButtonChanged)
  // The failure's detail while the tunnel failed and the detail says more than the headline; else empty.
  Q_PROPERTY(QString failureDetail READ failureDetail NOTIFY failureDetailChanged)
  // The library's profiles in its order, as rows keyed by the profile (see ProfileRows and row()).
  Q_PROPERTY(ProfileRows* profiles READ profiles CONSTANT)
  // The identifier selected on this device, as stored (it may name no profile); empty when none.
  Q_PROPERTY(QString selectedProfileID READ selectedProfileID NOTIFY selectedProfileIDChanged)
  // The selected profile that the library holds, as its row with its "lastCheck" (a map of "address",
  // "country", "countryCode" and "checkedAt") when it has one; empty when none.
  Q_PROPERTY(QVariantMap selectedProfile READ selectedProfile NOTIFY selectedProfileChanged)

 public:
  // The check's reply runs as a task on `main`, the executor the model runs on.
  ModelObject(std::shared_ptr<model::TrelkModel> model, runtime::Executor& main, QObject* parent = nullptr);
  ~ModelObject() override;

  QString errorMessage() const;
  QString tunnelTitle() const { return title_; }
  bool tunnelDestructive() const { return button_.emphasis == model::TunnelButton::Emphasis::destructive; }
  bool tunnelEnabled() const { return button_.isEnabled; }
  QString failureDetail() const { return failureDetail_; }
  ProfileRows* profiles() { return &profiles_; }
  QString selectedProfileID() const { return selectedProfileID_; }
  QVariantMap selectedProfile() const { return selectedProfile_; }

  // Checks the profile's proxy through the model, which records a result on the profile, and then
  // calls `checkFinished(state, message)` on `receiver` while it still exists, with the check state
  // to show: "success", "idle" (nothing to check, or the proxy changed meanwhile) or "error" with the
  // error's user text.
  Q_INVOKABLE void checkProxy(const QString& profileID, QObject* receiver);

  // A profile as the screens show it: "profileID", "name", "hasProxy", "headline" (host and port as
  // stored) and "description" (the redacted proxy), the last two empty without a proxy.
  static QVariantMap row(const profiles::Profile& profile);

 signals:
  void libraryChanged();
  void deviceStateChanged();
  void stateChanged();
  void clockTickChanged();
  void errorMessageChanged();
  void conflictChanged();
  void activeProfileIDChanged();
  void tunnelButtonChanged();
  void failureDetailChanged();
  void selectedProfileIDChanged();
  void selectedProfileChanged();

 private:
  void memberChanged(model::Member member);
  // The button and its title at the model's clock; true when either differs from before.
  bool deriveButton();
  // The profile rows and the selection; each changed value notifies.
  void deriveLibrary();
  void deriveFailure();

  std::shared_ptr<model::TrelkModel> model_;
  runtime::Executor& main_;
  std::uint64_t observer_ = 0;
  model::TunnelButton button_;
  QString title_;
  QString failureDetail_;
  ProfileRows profiles_;
  QString selectedProfileID_;
  QVariantMap selectedProfile_;
};

}  // namespace trelk::ui
