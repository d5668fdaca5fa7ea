#include "ui/model_object.h"

namespace trelk::ui {

using model::Member;
using model::TunnelButton;

ModelObject::ModelObject(std::shared_ptr<model::TrelkModel> model, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      button_(model_->state(), model_->tunnelButtonSelection()),
      title_(QString::fromStdString(button_.title.text(model_->clockTick()))) {
  observer_ = model_->addObserver([this](Member member) { memberChanged(member); });
}

ModelObject::~ModelObject() { model_->removeObserver(observer_); }

QString ModelObject::errorMessage() const {
  return QString::fromStdString(model_->errorMessage().value_or(std::string()));
}

void ModelObject::memberChanged(Member member) {
  switch (member) {
    case Member::library:
      emit libraryChanged();
      break;
    case Member::deviceState:
      emit deviceStateChanged();
      break;
    case Member::state:
      emit stateChanged();
      break;
    case Member::clockTick:
      emit clockTickChanged();
      break;
    case Member::errorMessage:
      emit errorMessageChanged();
      return;
    case Member::conflict:
      emit conflictChanged();
      return;
    case Member::activeProfileID:
      emit activeProfileIDChanged();
      break;
  }
  // Every other member is an input of the button.
  if (deriveButton()) emit tunnelButtonChanged();
}

bool ModelObject::deriveButton() {
  TunnelButton button(model_->state(), model_->tunnelButtonSelection());
  QString title = QString::fromStdString(button.title.text(model_->clockTick()));
  if (button == button_ && title == title_) return false;
  button_ = std::move(button);
  title_ = std::move(title);
  return true;
}

}  // namespace trelk::ui
