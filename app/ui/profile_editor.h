// The profile editor's state and rules, without the toolkit: the name and proxy fields as typed, the
// editor's own proxy check, the delete confirmation and the last save error. It never touches storage
// or the model; what saving, checking, deleting and cancelling do is given to it as callbacks.
//
// Main thread only. The editor lives in a shared pointer; its check task holds it weakly, so a check
// that ends after the page has gone drops its result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checker/core_checker.h"
#include "profiles/check_result.h"
#include "profiles/profile.h"
#include "profiles/proxy_form.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace trelk::ui {

// The five text fields, in their order on the page: which one has the keyboard focus.
enum class ProfileField { name, address, port, login, password };

// What a save hands on: the profile as it was when the page opened (none for a new one), the trimmed
// name, and the proxy when any proxy field holds something.
struct ProfileDraft {
  std::optional<profiles::Profile> snapshot;
  std::string name;
  std::optional<profiles::ProxyConfig> proxy;

  friend bool operator==(const ProfileDraft&, const ProfileDraft&) = default;
};

struct ProfileEditorActions {
  // Gives the text to show under the buttons when the save failed, none when it succeeded.
  std::function<std::optional<std::string>(const ProfileDraft&)> save;
  // Checks a validated proxy; stores nothing.
  std::function<runtime::Task<checker::CheckOutcome>(profiles::ProxyConfig)> checkIP;
  // Empty for a new profile, which cannot be deleted.
  std::function<void()> deleteProfile;
  std::function<void()> cancel;
};

class ProfileEditor : public std::enable_shared_from_this<ProfileEditor> {
 public:
  // The members a change notification names.
  enum class Member { draftName, form, ipCheckState, confirmingDelete, focusedField, saveError, actions };
  using Observer = std::function<void(Member)>;

  // `editing` is the stored profile, none for a new one. Checks run as tasks on `main`.
  static std::shared_ptr<ProfileEditor> make(runtime::Executor& main,
                                             std::optional<profiles::Profile> editing,
                                             ProfileEditorActions actions);
  ProfileEditor(runtime::Executor& main, std::optional<profiles::Profile> editing,
                ProfileEditorActions actions);
  ProfileEditor(const ProfileEditor&) = delete;
  ProfileEditor& operator=(const ProfileEditor&) = delete;

  // The callbacks of the newest build of the page; the fields keep what was typed.
  void setActions(ProfileEditorActions actions);
  bool canDelete() const { return static_cast<bool>(actions_.deleteProfile); }

  // The profile as it was when the page opened; never changed.
  const std::optional<profiles::Profile>& editingProfile() const { return editing_; }
  bool isNew() const { return !editing_.has_value(); }

  const std::string& draftName() const { return draftName_; }
  void setDraftName(std::string name);

  const profiles::ProxyForm& form() const { return form_; }
  void setKind(profiles::ProxyKind kind);
  // Every change of the Address text goes through the form's paste handling. A paste that the form
  // spreads over the fields writes the parsed host back into Address, which is a second change.
  void setHost(std::string host);
  void setPortText(std::string text);
  void setUsername(std::string username);
  void setPassword(std::string password);

  const profiles::IPCheckState& ipCheckState() const { return ipCheckState_; }
  bool confirmingDelete() const { return confirmingDelete_; }
  const std::optional<ProfileField>& focusedField() const { return focusedField_; }
  void setFocusedField(std::optional<ProfileField> field);
  const std::optional<std::string>& saveError() const { return saveError_; }

  // Derived afresh at every reading.
  //
  // Any of host, port text, login and password not blank; the kind alone is no proxy input.
  bool hasProxyInput() const;
  // The untrimmed name and the raw form against the profile as opened.
  bool hasUnsavedChanges() const;
  // The trimmed name and the normalized proxy against the stored ones.
  bool canSave() const;
  ProfileDraft draft() const;

  // Create or Save: hands the draft to the save callback and keeps its answer as the save error.
  void save();
  // Clears the focus, then shows the validation error or starts a check of the form's proxy.
  void runCheck();
  void requestDelete();
  // The confirmation's Delete: the delete callback, when there is one, and the confirmation closes.
  void confirmDelete();
  // The confirmation's Cancel: it closes and nothing else happens.
  void dismissDelete();
  void cancel();

  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t id);

 private:
  void notify(Member member);
  template <class T>
  void assign(T& field, T value, Member member);
  // Applies an edit to the form and notifies when the form really changed.
  void editForm(const std::function<void(profiles::ProxyForm&)>& edit);
  static runtime::Task<void> check(
      std::weak_ptr<ProfileEditor> editor,
      std::function<runtime::Task<checker::CheckOutcome>(profiles::ProxyConfig)> checkIP,
      profiles::ProxyConfig proxy);

  runtime::Executor& main_;
  const std::optional<profiles::Profile> editing_;
  const profiles::ProxyForm unedited_;
  ProfileEditorActions actions_;
  std::string draftName_;
  profiles::ProxyForm form_;
  profiles::IPCheckState ipCheckState_ = profiles::IPCheckState::idle();
  bool confirmingDelete_ = false;
  std::optional<ProfileField> focusedField_;
  std::optional<std::string> saveError_;
  std::vector<std::pair<std::uint64_t, Observer>> observers_;
  std::uint64_t nextObserver_ = 1;
};

}  // namespace trelk::ui
