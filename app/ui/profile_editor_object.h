// The profile editor as QML sees it: a thin QObject over the plain editor state. The page binds its
// fields to the writable properties and calls the invokable actions; each property notifies only when
// the value it gives really changed.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

#include "ui/profile_editor.h"

namespace trelk::ui {

class ProfileEditorObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app makes it around an editor")
  Q_PROPERTY(bool isNew READ isNew CONSTANT)
  Q_PROPERTY(bool canDelete READ canDelete NOTIFY canDeleteChanged)
  Q_PROPERTY(QString draftName READ draftName WRITE setDraftName NOTIFY draftNameChanged)
  // The index of the kind in picker order: SOCKS5, HTTP, HTTPS.
  Q_PROPERTY(int kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(QString host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY portTextChanged)
  Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(bool hasUnsavedChanges READ hasUnsavedChanges NOTIFY hasUnsavedChangesChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY canSaveChanged)
  Q_PROPERTY(bool formValid READ formValid NOTIFY formValidChanged)
  // The form's validation error as text, empty when there is none.
  Q_PROPERTY(QString validationMessage READ validationMessage NOTIFY validationMessageChanged)
  Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)
  Q_PROPERTY(bool hasSaveError READ hasSaveError NOTIFY saveErrorChanged)
  Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY confirmingDeleteChanged)
  // The index of the focused field in page order (Name, Address, Port, Login, Password), -1 for none.
  Q_PROPERTY(int focusedField READ focusedField WRITE setFocusedField NOTIFY focusedFieldChanged)
  Q_PROPERTY(CheckState checkState READ checkState NOTIFY checkStateChanged)
  // The failed check's message; empty unless the state is Error.
  Q_PROPERTY(QString checkError READ checkError NOTIFY checkStateChanged)
  // The successful check's values; empty texts where the result has none.
  Q_PROPERTY(bool resultHasIp READ resultHasIp NOTIFY checkStateChanged)
  Q_PROPERTY(QString resultAddress READ resultAddress NOTIFY checkStateChanged)
  Q_PROPERTY(QString resultLocation READ resultLocation NOTIFY checkStateChanged)
  Q_PROPERTY(QString resultNetwork READ resultNetwork NOTIFY checkStateChanged)
  // Whether the proxy carries UDP: true, false, or undefined when the check did not find out.
  Q_PROPERTY(QVariant resultUdp READ resultUdp NOTIFY checkStateChanged)

 public:
  enum CheckState { Idle, Checking, Success, Error };
  Q_ENUM(CheckState)

  explicit ProfileEditorObject(std::shared_ptr<ProfileEditor> editor, QObject* parent = nullptr);
  ~ProfileEditorObject() override;

  ProfileEditor& editor() const { return *editor_; }

  bool isNew() const { return editor_->isNew(); }
  bool canDelete() const { return editor_->canDelete(); }
  QString draftName() const { return QString::fromStdString(editor_->draftName()); }
  void setDraftName(const QString& name) { editor_->setDraftName(name.toStdString()); }
  int kind() const { return shown_.kind; }
  void setKind(int kind);
  QString host() const { return shown_.host; }
  void setHost(const QString& host) { editor_->setHost(host.toStdString()); }
  QString portText() const { return shown_.portText; }
  void setPortText(const QString& text) { editor_->setPortText(text.toStdString()); }
  QString username() const { return shown_.username; }
  void setUsername(const QString& username) { editor_->setUsername(username.toStdString()); }
  QString password() const { return shown_.password; }
  void setPassword(const QString& password) { editor_->setPassword(password.toStdString()); }
  bool hasUnsavedChanges() const { return shown_.hasUnsavedChanges; }
  bool canSave() const { return shown_.canSave; }
  bool formValid() const { return shown_.formValid; }
  QString validationMessage() const { return shown_.validationMessage; }
  QString saveError() const { return QString::fromStdString(editor_->saveError().value_or(std::string())); }
  bool hasSaveError() const { return editor_->saveError().has_value(); }
  bool confirmingDelete() const { return editor_->confirmingDelete(); }
  int focusedField() const;
  void setFocusedField(int field);
  CheckState checkState() const;
  QString checkError() const;
  bool resultHasIp() const;
  QString resultAddress() const;
  QString resultLocation() const;
  QString resultNetwork() const;
  QVariant resultUdp() const;

  Q_INVOKABLE void save() { editor_->save(); }
  Q_INVOKABLE void runCheck() { editor_->runCheck(); }
  Q_INVOKABLE void requestDelete() { editor_->requestDelete(); }
  Q_INVOKABLE void confirmDelete() { editor_->confirmDelete(); }
  Q_INVOKABLE void dismissDelete() { editor_->dismissDelete(); }
  Q_INVOKABLE void cancel() { editor_->cancel(); }

 signals:
  void canDeleteChanged();
  void draftNameChanged();
  void kindChanged();
  void hostChanged();
  void portTextChanged();
  void usernameChanged();
  void passwordChanged();
  void hasUnsavedChangesChanged();
  void canSaveChanged();
  void formValidChanged();
  void validationMessageChanged();
  void saveErrorChanged();
  void confirmingDeleteChanged();
  void focusedFieldChanged();
  void checkStateChanged();

 private:
  // The form's fields and the values derived from the whole state, as last announced; the editor
  // tells which of its members changed, not which of these.
  struct Shown {
    int kind = 0;
    QString host, portText, username, password;
    bool hasUnsavedChanges = false, canSave = false, formValid = false;
    QString validationMessage;
  };
  Shown derive() const;
  void memberChanged(ProfileEditor::Member member);
  const profiles::ProxyCheckResult* result() const;

  std::shared_ptr<ProfileEditor> editor_;
  std::uint64_t observer_ = 0;
  Shown shown_;
};

}  // namespace trelk::ui
