// The model as QML sees it: a thin QObject over the plain C++ model. Each observed member has a change
// signal raised only when the model reports that member changed; the tunnel button's fields are
// derived afresh and notify only when the button the user sees really changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "model/trelk_model.h"
#include "model/tunnel_button.h"

namespace trelk::ui {

class ModelObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around its model")
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString tunnelTitle READ tunnelTitle NOTIFY tunnelButtonChanged)
  Q_PROPERTY(bool tunnelDestructive READ tunnelDestructive NOTIFY tunnelButtonChanged)
  Q_PROPERTY(bool tunnelEnabled READ tunnelEnabled NOTIFY tunnelButtonChanged)

 public:
  explicit ModelObject(std::shared_ptr<model::TrelkModel> model, QObject* parent = nullptr);
  ~ModelObject() override;

  QString errorMessage() const;
  QString tunnelTitle() const { return title_; }
  bool tunnelDestructive() const { return button_.emphasis == model::TunnelButton::Emphasis::destructive; }
  bool tunnelEnabled() const { return button_.isEnabled; }

 signals:
  void libraryChanged();
  void deviceStateChanged();
  void stateChanged();
  void clockTickChanged();
  void errorMessageChanged();
  void conflictChanged();
  void activeProfileIDChanged();
  void tunnelButtonChanged();

 private:
  void memberChanged(model::Member member);
  // The button and its title at the model's clock; true when either differs from before.
  bool deriveButton();

  std::shared_ptr<model::TrelkModel> model_;
  std::uint64_t observer_ = 0;
  model::TunnelButton button_;
  QString title_;
};

}  // namespace trelk::ui
