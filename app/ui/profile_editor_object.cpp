#include "ui/profile_editor_object.h"

#include <variant>

namespace trelk::ui {

using Member = ProfileEditor::Member;
using profiles::IPCheckState;

ProfileEditorObject::ProfileEditorObject(std::shared_ptr<ProfileEditor> editor, QObject* parent)
    : QObject(parent), editor_(std::move(editor)), shown_(derive()) {
  observer_ = editor_->addObserver([this](Member member) { memberChanged(member); });
}

ProfileEditorObject::~ProfileEditorObject() { editor_->removeObserver(observer_); }

void ProfileEditorObject::setKind(int kind) {
  if (kind < 0 || kind >= static_cast<int>(profiles::allProxyKinds.size())) return;
  editor_->setKind(profiles::allProxyKinds[static_cast<std::size_t>(kind)]);
}

int ProfileEditorObject::focusedField() const {
  const auto& field = editor_->focusedField();
  return field ? static_cast<int>(*field) : -1;
}

void ProfileEditorObject::setFocusedField(int field) {
  if (field < static_cast<int>(ProfileField::name) || field > static_cast<int>(ProfileField::password)) {
    editor_->setFocusedField(std::nullopt);
    return;
  }
  editor_->setFocusedField(static_cast<ProfileField>(field));
}

ProfileEditorObject::CheckState ProfileEditorObject::checkState() const {
  return static_cast<CheckState>(editor_->ipCheckState().value.index());
}

QString ProfileEditorObject::checkError() const {
  const auto* error = std::get_if<IPCheckState::Error>(&editor_->ipCheckState().value);
  return error ? QString::fromStdString(error->message) : QString();
}

const profiles::ProxyCheckResult* ProfileEditorObject::result() const {
  const auto* success = std::get_if<IPCheckState::Success>(&editor_->ipCheckState().value);
  return success ? &success->result : nullptr;
}

bool ProfileEditorObject::resultHasIp() const {
  const auto* r = result();
  return r && r->ip;
}

QString ProfileEditorObject::resultAddress() const {
  const auto* r = result();
  return r && r->ip ? QString::fromStdString(r->ip->address) : QString();
}

QString ProfileEditorObject::resultLocation() const {
  const auto* r = result();
  return r && r->ip ? QString::fromStdString(r->ip->locationText().value_or(std::string())) : QString();
}

QString ProfileEditorObject::resultNetwork() const {
  const auto* r = result();
  return r && r->ip ? QString::fromStdString(r->ip->networkText().value_or(std::string())) : QString();
}

QVariant ProfileEditorObject::resultUdp() const {
  const auto* r = result();
  return r && r->udp ? QVariant(*r->udp) : QVariant();
}

ProfileEditorObject::Shown ProfileEditorObject::derive() const {
  const profiles::ProxyForm& form = editor_->form();
  const auto error = form.validationError();
  return {
      .kind = static_cast<int>(form.draft.kind),
      .host = QString::fromStdString(form.draft.host),
      .portText = QString::fromStdString(form.portText),
      .username = QString::fromStdString(form.draft.username),
      .password = QString::fromStdString(form.draft.password),
      .hasUnsavedChanges = editor_->hasUnsavedChanges(),
      .canSave = editor_->canSave(),
      .formValid = form.isValid(),
      .validationMessage = error ? QString::fromStdString(error->description()) : QString(),
  };
}

void ProfileEditorObject::memberChanged(Member member) {
  switch (member) {
    case Member::draftName:
      emit draftNameChanged();
      break;
    case Member::saveError:
      emit saveErrorChanged();
      break;
    case Member::confirmingDelete:
      emit confirmingDeleteChanged();
      break;
    case Member::focusedField:
      emit focusedFieldChanged();
      break;
    case Member::ipCheckState:
      emit checkStateChanged();
      break;
    case Member::actions:
      emit canDeleteChanged();
      break;
    case Member::form:
      break;
  }
  const Shown before = std::exchange(shown_, derive());
  if (shown_.kind != before.kind) emit kindChanged();
  if (shown_.host != before.host) emit hostChanged();
  if (shown_.portText != before.portText) emit portTextChanged();
  if (shown_.username != before.username) emit usernameChanged();
  if (shown_.password != before.password) emit passwordChanged();
  if (shown_.hasUnsavedChanges != before.hasUnsavedChanges) emit hasUnsavedChangesChanged();
  if (shown_.canSave != before.canSave) emit canSaveChanged();
  if (shown_.formValid != before.formValid) emit formValidChanged();
  if (shown_.validationMessage != before.validationMessage) emit validationMessageChanged();
}

}  // namespace trelk::ui
