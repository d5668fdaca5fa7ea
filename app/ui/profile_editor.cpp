/*
 * Holds the state of a form that creates or edits a profile and tells observers which member
 * changed. Setters go through assign, which stores and notifies just when the value differs;
 * changes to the proxy form pass through editForm first, which works on a copy. Saving, checking,
 * deleting and cancelling are handed to the supplied actions. An address check runs as a coroutine
 * on the main executor and holds the editor weakly, so closing the editor does not wait for it.
 */
#include "ui/profile_editor.h"

#include <algorithm>
#include <utility>

#include "values/text.h"

namespace trelk::ui {

namespace text = values::text;
using profiles::IPCheckState;
using profiles::ProxyConfig;
using profiles::ProxyForm;

// Shared ownership is required: runCheck takes a weak pointer to the editor, which would be empty
// otherwise, and the check's result would be dropped.
std::shared_ptr<ProfileEditor> ProfileEditor::make(runtime::Executor& main,
                                                   std::optional<profiles::Profile> editing,
                                                   ProfileEditorActions actions) {
  return std::make_shared<ProfileEditor>(main, std::move(editing), std::move(actions));
}

// The later initialisers read the member editing_, as the parameter has been moved from. It must
// therefore be declared before unedited_ and draftName_, and unedited_ before form_.
ProfileEditor::ProfileEditor(runtime::Executor& main, std::optional<profiles::Profile> editing,
                             ProfileEditorActions actions)
    : main_(main),
      editing_(std::move(editing)),
      unedited_(editing_ ? editing_->proxy : std::nullopt),
      actions_(std::move(actions)),
      draftName_(editing_ ? editing_->name : std::string()),
      form_(unedited_) {}

void ProfileEditor::setActions(ProfileEditorActions actions) {
  // Observers are told when deleting becomes possible or impossible; other replaced actions take
  // effect silently.
  const bool couldDelete = canDelete();
  actions_ = std::move(actions);
  if (couldDelete != canDelete()) notify(Member::actions);
}

void ProfileEditor::setDraftName(std::string name) { assign(draftName_, std::move(name), Member::draftName); }

void ProfileEditor::setKind(profiles::ProxyKind kind) {
  editForm([kind](ProxyForm& form) { form.draft.kind = kind; });
}

void ProfileEditor::setHost(std::string host) {
  editForm([&host](ProxyForm& form) {
    // An unchanged host must not reach hostChanged, which would take it for an edit.
    if (host == form.draft.host) return;
    std::string old = std::exchange(form.draft.host, host);
    form.hostChanged(old, host);
    // A paste put the parsed host into the draft: the Address field now shows it, a change of its
    // own, which the form recognises as its paste and does not parse again.
    if (form.draft.host != host) form.hostChanged(host, form.draft.host);
  });
}

void ProfileEditor::setPortText(std::string portText) {
  editForm([&portText](ProxyForm& form) { form.portText = std::move(portText); });
}

void ProfileEditor::setUsername(std::string username) {
  editForm([&username](ProxyForm& form) { form.draft.username = std::move(username); });
}

void ProfileEditor::setPassword(std::string password) {
  editForm([&password](ProxyForm& form) { form.draft.password = std::move(password); });
}

void ProfileEditor::setFocusedField(std::optional<ProfileField> field) {
  assign(focusedField_, field, Member::focusedField);
}

// The kind is left out: choosing one in an otherwise blank form does not count as entering a
// proxy.
bool ProfileEditor::hasProxyInput() const {
  return !text::isBlank(form_.draft.host) || !text::isBlank(form_.portText) ||
         !text::isBlank(form_.draft.username) || !text::isBlank(form_.draft.password);
}

// Compares the name untrimmed, unlike canSave: turning "Home" into "Home " is an unsaved change,
// yet there is nothing to save.
bool ProfileEditor::hasUnsavedChanges() const {
  const std::string storedName = editing_ ? editing_->name : std::string();
  return draftName_ != storedName || form_.differs(unedited_);
}

bool ProfileEditor::canSave() const {
  const std::string name = text::trimmingWhitespaceAndNewlines(draftName_);
  if (name.empty()) return false;
  if (hasProxyInput() && !form_.isValid()) return false;
  if (!editing_) return true;
  if (name != editing_->name) return true;
  const std::optional<ProxyConfig> proposed = hasProxyInput() ? std::optional(form_.config()) : std::nullopt;
  // Clearing all the fields of a stored proxy proposes none, which differs from the stored one, so
  // the removal can be saved.
  return proposed != editing_->proxy;
}

ProfileDraft ProfileEditor::draft() const {
  return {editing_, text::trimmingWhitespaceAndNewlines(draftName_),
          hasProxyInput() ? std::optional(form_.config()) : std::nullopt};
}

void ProfileEditor::save() {
  // The save action must be set, as it is called without a test. No error in return clears an
  // earlier one.
  std::optional<std::string> error = actions_.save(draft());
  assign(saveError_, std::move(error), Member::saveError);
}

void ProfileEditor::runCheck() {
  setFocusedField(std::nullopt);
  auto validated = form_.config().validated();
  if (!validated) {
    assign(ipCheckState_, IPCheckState::error(profiles::checkErrorMessage(validated.error())),
           Member::ipCheckState);
    return;
  }
  // Set before the task starts, so that a quick result cannot be overwritten by the checking
  // state.
  assign(ipCheckState_, IPCheckState::checking(), Member::ipCheckState);
  runtime::spawn(main_, check(weak_from_this(), actions_.checkIP, *std::move(validated)));
}

// Takes everything by value, so the coroutine's frame keeps it alive while suspended.
runtime::Task<void> ProfileEditor::check(
    std::weak_ptr<ProfileEditor> editor,
    std::function<runtime::Task<checker::CheckOutcome>(profiles::ProxyConfig)> checkIP,
    profiles::ProxyConfig proxy) {
  checker::CheckOutcome outcome = co_await checkIP(std::move(proxy));
  // Locked after the wait and not before, so a running check does not keep a closed editor alive.
  const std::shared_ptr<ProfileEditor> self = editor.lock();
  if (!self) co_return;
  IPCheckState state = outcome ? IPCheckState::success(*std::move(outcome))
                               : IPCheckState::error(profiles::checkErrorMessage(outcome.error()));
  self->assign(self->ipCheckState_, std::move(state), Member::ipCheckState);
}

void ProfileEditor::requestDelete() { assign(confirmingDelete_, true, Member::confirmingDelete); }

void ProfileEditor::confirmDelete() {
  if (actions_.deleteProfile) actions_.deleteProfile();
  assign(confirmingDelete_, false, Member::confirmingDelete);
}

void ProfileEditor::dismissDelete() { assign(confirmingDelete_, false, Member::confirmingDelete); }

void ProfileEditor::cancel() {
  if (actions_.cancel) actions_.cancel();
}

std::uint64_t ProfileEditor::addObserver(Observer observer) {
  observers_.emplace_back(nextObserver_, std::move(observer));
  return nextObserver_++;
}

void ProfileEditor::removeObserver(std::uint64_t id) {
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void ProfileEditor::notify(Member member) {
  // An observer may remove itself or others while it is told.
  const auto observers = observers_;
  // Because of the copy, an observer removed during this round is still called in it.
  for (const auto& [id, observer] : observers) observer(member);
}

template <class T>
void ProfileEditor::assign(T& field, T value, Member member) {
  if (field == value) return;
  // Stored before notifying, so observers read the new value.
  field = std::move(value);
  notify(member);
}

// A paste into the host can change several fields, yet observers get one notification and never
// see a half-edited form.
void ProfileEditor::editForm(const std::function<void(ProxyForm&)>& edit) {
  ProxyForm edited = form_;
  edit(edited);
  assign(form_, std::move(edited), Member::form);
}

}  // namespace trelk::ui
