// The main window's content without the toolkit: which of its four contents the window shows, the
// three tasks that live while the content is shown, what the window becoming active again does, and
// every action that the screens hand on to the model and the navigator.
//
// Main thread only. The root view owns its navigator; the model, the activation and the uninstaller
// are the application's, shared with the rest of it. Actions that await an operation start a task
// that nothing keeps and return at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "defaults/defaults.h"
#include "model/trelk_model.h"
#include "navigation/navigator.h"
#include "runtime/executor.h"
#include "runtime/task.h"
#include "tunnel/system_extension_activation.h"
#include "ui/profile_editor.h"
#include "uninstall/uninstaller.h"

namespace trelk::ui {

// Whether the data disclosure was accepted, kept under "onboarding.dataDisclosureSeen" in the app
// group's settings (false while nothing is stored there).
class DisclosureFlag {
 public:
  static constexpr std::string_view kKey = "onboarding.dataDisclosureSeen";

  explicit DisclosureFlag(defaults::UserDefaults& suite) : suite_(suite) {}

  bool seen() const { return suite_.boolean(kKey).value_or(false); }
  // Stores true at once; the observers hear of it when the stored value changed. A settings file that
  // cannot be written keeps the flag unset and gives its error.
  std::expected<void, defaults::DefaultsError> setSeen();

  std::uint64_t addObserver(std::function<void()> observer);
  void removeObserver(std::uint64_t id);

 private:
  defaults::UserDefaults& suite_;
  std::map<std::uint64_t, std::function<void()>> observers_;
  std::uint64_t nextObserver_ = 0;
};

// The phase of the window: active while it is the active window, inactive while shown behind
// another, background while hidden.
enum class ScenePhase { active, inactive, background };

class RootView {
 public:
  // The window's contents in their order of precedence.
  enum class Content { uninstall, onboarding, tunnelHelper, main };

  struct Services {
    runtime::Executor& main;
    std::shared_ptr<model::TrelkModel> model;
    std::shared_ptr<tunnel::SystemExtensionActivation> activation;
    std::shared_ptr<uninstall::Uninstaller> uninstaller;
    DisclosureFlag& disclosure;
    runtime::Duration libraryPollInterval = std::chrono::seconds(15);
  };

  explicit RootView(Services services);
  RootView(const RootView&) = delete;
  RootView& operator=(const RootView&) = delete;
  // Cancels the tasks while they run.
  ~RootView();

  const std::shared_ptr<model::TrelkModel>& model() const { return model_; }
  const std::shared_ptr<tunnel::SystemExtensionActivation>& activation() const { return activation_; }
  const std::shared_ptr<uninstall::Uninstaller>& uninstaller() const { return uninstaller_; }
  const std::shared_ptr<navigation::Navigator>& navigator() const { return navigator_; }
  runtime::Executor& executor() const { return main_; }

  // Routing: the first rule that holds.
  Content content() const;
  // Called whenever an input of content() may have changed (the uninstaller's state, the
  // activation's state, the disclosure flag); gives an id for removeContentObserver.
  std::uint64_t addContentObserver(std::function<void()> observer);
  void removeContentObserver(std::uint64_t id);

  // The window's content appeared: the start-up, library poll and activation tasks start. A second
  // call while shown changes nothing.
  void appear();
  // The content went (the window closed): the poll is cancelled (the start-up and the activation
  // run to their end), and the navigation state ends with the content, so that the window opens
  // again on the home screen without a pending conflict.
  void disappear();
  bool isShown() const { return shown_; }

  // The window's phase. The first phase after the content appeared triggers nothing; becoming active
  // from another phase reads the tunnel log, reloads the library and resyncs the tunnel state.
  void setScenePhase(ScenePhase phase);

  // The other contents' actions.
  // The disclosure's Continue: absent when the acceptance is stored, else the error text that the
  // page shows under its button, where it stays.
  std::optional<std::string> acceptDisclosure();
  void retryActivation() { activation_->activate(); }

  // The home screen's actions.
  void toggle();
  void selectProfile(const values::Uuid& id);
  void openProfiles();
  void openProfileSettings();
  void openAccount();
  // The home screen's check awaits TrelkModel::checkProxy itself (ModelObject::checkProxy).

  // The profile list's actions and the selection it marks.
  std::optional<values::Uuid> listedSelection() const;
  void selectFromList(const values::Uuid& id);
  void newProfile();
  void refresh();

  // The profile that an editProfile page edits, none when the library does not hold it.
  const profiles::Profile* editedProfile(const values::Uuid& id) const;
  // The editor's callbacks: for a stored profile (with delete) or, without an identifier, a new one.
  ProfileEditorActions editorActions(std::optional<values::Uuid> id);
  std::optional<std::string> saveEditedProfile(const ProfileDraft& draft);
  std::optional<std::string> saveNewProfile(const ProfileDraft& draft);
  void deleteProfile(const values::Uuid& id);
  void cancelEditor();

  // The edit-conflict alert: its two buttons and its closing in any way.
  void overwriteConflict();
  void discardConflict();
  void conflictDismissed();

 private:
  void contentInputsChanged();
  void scenePhaseChanged(ScenePhase old, ScenePhase now);
  // The model's error text, taken away from the home screen.
  std::optional<std::string> takeErrorMessage();

  runtime::Executor& main_;
  std::shared_ptr<model::TrelkModel> model_;
  std::shared_ptr<tunnel::SystemExtensionActivation> activation_;
  std::shared_ptr<uninstall::Uninstaller> uninstaller_;
  DisclosureFlag& disclosure_;
  runtime::Duration libraryPollInterval_;
  std::shared_ptr<navigation::Navigator> navigator_ = std::make_shared<navigation::Navigator>();

  bool shown_ = false;
  std::optional<ScenePhase> phase_;
  runtime::TaskHandle poll_;

  std::uint64_t uninstallerObserver_ = 0;
  int activationObserver_ = 0;
  std::uint64_t disclosureObserver_ = 0;
  std::map<std::uint64_t, std::function<void()>> contentObservers_;
  std::uint64_t nextContentObserver_ = 0;
};

}  // namespace trelk::ui
