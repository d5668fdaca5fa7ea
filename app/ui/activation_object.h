// The tunnel helper's activation as QML sees it: its state, which notifies only when the activation
// reports a real change, and the retry that submits a new activation.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "tunnel/system_extension_activation.h"

namespace trelk::ui {

class ActivationObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around its activation")
  Q_PROPERTY(State state READ state NOTIFY stateChanged)
  Q_PROPERTY(QString userName READ userName CONSTANT)

 public:
  // The activation's states in its order; QML names them with a capital (ActivationObject.Failed).
  enum State { Activating, NeedsApproval, NeedsApplicationsFolder, NeedsReboot, Active, Failed };
  Q_ENUM(State)

  explicit ActivationObject(std::shared_ptr<tunnel::SystemExtensionActivation> activation,
                            QObject* parent = nullptr);
  ~ActivationObject() override;

  State state() const;
  // The account that the helper has to let in: the one this app runs as.
  static QString userName();

  Q_INVOKABLE void activate();

 signals:
  void stateChanged();

 private:
  std::shared_ptr<tunnel::SystemExtensionActivation> activation_;
  int observer_ = 0;
};

}  // namespace trelk::ui
