/*
 * Decides which content the root window shows and carries out its screens' actions on the model
 * and the navigator. The uninstaller, the activation and the disclosure flag each report changes
 * here; content observers are then told without a value and read content() again. appear() starts
 * the background tasks and disappear() stops the library poll and clears the navigation. Actions
 * that can fail return a message to show, or nothing when there is none.
 */
#include "ui/root_view.h"

#include <utility>

namespace trelk::ui {

using navigation::AppDestination;
using navigation::EditConflict;
using uninstall::UninstallState;
using Activation = tunnel::SystemExtensionActivation;

namespace {

// Sleeps first and loads afterwards, so the first load comes one interval after the start. The
// strong reference lasts for a single round, which keeps the poll from holding the model alive
// while it sleeps.
runtime::Task<void> pollLibrary(std::weak_ptr<model::TrelkModel> weak, runtime::Duration interval) {
  while (true) {
    const bool stopped = co_await runtime::cancelled();
    if (stopped) co_return;
    // An interrupted sleep is no error: the check below ends the poll.
    co_await runtime::sleepFor(interval);
    const bool cancelledWhileAsleep = co_await runtime::cancelled();
    if (cancelledWhileAsleep) co_return;
    auto model = weak.lock();
    if (!model) co_return;
    model->loadLibrary();
  }
}

// Holds the activation weakly, so a task that runs after it is gone does nothing.
runtime::Task<void> requestActivation(std::weak_ptr<Activation> weak) {
  if (auto activation = weak.lock()) activation->activate();
  co_return;
}

runtime::Task<void> selectLater(std::weak_ptr<model::TrelkModel> weak, values::Uuid id) {
  if (auto model = weak.lock()) model->selectProfile(id);
  co_return;
}

}  // namespace

// Once the flag is set, further calls neither write nor notify. If storing fails the error is
// returned and the observers hear nothing.
std::expected<void, defaults::DefaultsError> DisclosureFlag::setSeen() {
  if (seen()) return {};
  if (auto stored = suite_.setBoolean(kKey, true); !stored) return stored;
  // Walks a copy of the map, so an observer may add or remove observers while it is being called.
  for (const auto& [id, observer] : std::map(observers_)) observer();
  return {};
}

std::uint64_t DisclosureFlag::addObserver(std::function<void()> observer) {
  observers_.emplace(++nextObserver_, std::move(observer));
  return nextObserver_;
}

// An id that is not registered is ignored.
void DisclosureFlag::removeObserver(std::uint64_t id) { observers_.erase(id); }

RootView::RootView(Services services)
    : main_(services.main),
      model_(std::move(services.model)),
      activation_(std::move(services.activation)),
      uninstaller_(std::move(services.uninstaller)),
      disclosure_(services.disclosure),
      libraryPollInterval_(services.libraryPollInterval) {
  // Other members of the uninstaller may change without affecting which content is shown, so they
  // are filtered out.
  uninstallerObserver_ = uninstaller_->addObserver([this](uninstall::UninstallMember member) {
    if (member == uninstall::UninstallMember::state) contentInputsChanged();
  });
  activationObserver_ = activation_->addObserver([this](Activation::State) { contentInputsChanged(); });
  disclosureObserver_ = disclosure_.addObserver([this] { contentInputsChanged(); });
}

// The observers capture this view, so they are removed before it goes.
RootView::~RootView() {
  poll_.cancel();
  uninstaller_->removeObserver(uninstallerObserver_);
  activation_->removeObserver(activationObserver_);
  disclosure_.removeObserver(disclosureObserver_);
}

// The order of the checks is the priority. An uninstall past its confirming state wins over
// everything else; an unseen disclosure comes before the helper's state, so a first run with an
// inactive helper shows the onboarding. An activation still in progress already counts as main
// content.
RootView::Content RootView::content() const {
  if (uninstaller_->state().kind() != UninstallState::Case::confirming) return Content::uninstall;
  if (!disclosure_.seen()) return Content::onboarding;
  const Activation::State state = activation_->state();
  if (state != Activation::State::activating && state != Activation::State::active) {
    return Content::tunnelHelper;
  }
  return Content::main;
}

std::uint64_t RootView::addContentObserver(std::function<void()> observer) {
  contentObservers_.emplace(++nextContentObserver_, std::move(observer));
  return nextContentObserver_;
}

void RootView::removeContentObserver(std::uint64_t id) { contentObservers_.erase(id); }

void RootView::contentInputsChanged() {
  // The copy lets an observer unregister itself or others during the round.
  for (const auto& [id, observer] : std::map(contentObservers_)) observer();
}

// Repeated calls do nothing until disappear() has run.
void RootView::appear() {
  if (shown_) return;
  shown_ = true;
  // The start-up and the activation run to their end whatever becomes of the window: a cancelled
  // prepare would end every await inside it at once and leave an abandoned load as the model's
  // state. Only the poll ends with the content.
  runtime::spawn(main_, model_->prepare());
  // The one task whose handle is kept, since disappear() and the destructor have to cancel it.
  poll_ = runtime::spawn(main_, pollLibrary(model_, libraryPollInterval_));
  runtime::spawn(main_, requestActivation(activation_));
}

void RootView::disappear() {
  if (!shown_) return;
  shown_ = false;
  poll_.cancel();
  // Forgets the phase, so the first one reported after the next appear() is again a starting point
  // and not a change.
  phase_.reset();
  navigator_->setPath({});
  navigator_->setConflict(std::nullopt);
}

// The first phase after appearing is just remembered. Going from nothing to active refreshes
// nothing, while inactive followed by active does; the same phase twice is no change.
void RootView::setScenePhase(ScenePhase phase) {
  if (!shown_) return;
  const std::optional<ScenePhase> old = std::exchange(phase_, phase);
  if (old && *old != phase) scenePhaseChanged(*old, phase);
}

// Catches up on what may have changed while the application was not active; leaving the active
// phase needs no work.
void RootView::scenePhaseChanged(ScenePhase, ScenePhase now) {
  if (now != ScenePhase::active) return;
  model_->readTunnelLog();
  model_->loadLibrary();
  model_->send(tunnel::TunnelEvent::resync());
}

void RootView::toggle() { runtime::spawn(main_, model_->tunnelButtonTapped()); }

void RootView::selectProfile(const values::Uuid& id) { runtime::spawn(main_, selectLater(model_, id)); }

// Returns nothing on success. The observers have been told by then, so the content may already
// have moved on.
std::optional<std::string> RootView::acceptDisclosure() {
  auto stored = disclosure_.setSeen();
  if (!stored) return stored.error().message;
  return std::nullopt;
}

void RootView::openProfiles() { navigator_->push(AppDestination::profiles()); }

void RootView::openProfileSettings() {
  // The selected id may match no profile in the library, and then no editor opens.
  if (const profiles::Profile* selected =
          model_->library().profile(model_->deviceState().selectedProfileID)) {
    navigator_->openEditor(selected->id);
  }
}

void RootView::openAccount() { navigator_->push(AppDestination::account()); }

// Empty when the selected id is not in the library, so a stale selection does not count as listed.
std::optional<values::Uuid> RootView::listedSelection() const {
  const profiles::Profile* selected = model_->library().profile(model_->deviceState().selectedProfileID);
  if (selected == nullptr) return std::nullopt;
  return selected->id;
}

void RootView::selectFromList(const values::Uuid& id) {
  navigator_->popToRoot();
  // Choosing the profile that is already selected just closes the list, without selecting it
  // again.
  if (listedSelection() == id) return;
  selectProfile(id);
}

void RootView::newProfile() { navigator_->push(AppDestination::newProfile()); }

void RootView::refresh() { model_->loadLibrary(); }

// Gives null once the library has no profile with this id.
const profiles::Profile* RootView::editedProfile(const values::Uuid& id) const {
  return model_->library().profile(id);
}

// The id decides the kind of editor: with one, saving updates that profile and deletion is
// offered; without one, saving creates a profile and the delete action stays unset. The actions
// capture this view and must not be called after it is gone.
ProfileEditorActions RootView::editorActions(std::optional<values::Uuid> id) {
  ProfileEditorActions actions;
  actions.checkIP = [this](profiles::ProxyConfig proxy) {
    return model_->proxyChecker()->check(std::move(proxy));
  };
  actions.cancel = [this] { cancelEditor(); };
  if (id) {
    actions.save = [this](const ProfileDraft& draft) { return saveEditedProfile(draft); };
    actions.deleteProfile = [this, id = *id] { deleteProfile(id); };
  } else {
    actions.save = [this](const ProfileDraft& draft) { return saveNewProfile(draft); };
  }
  return actions;
}

// Copies the message before clearing it, so each error is handed out once.
std::optional<std::string> RootView::takeErrorMessage() {
  std::optional<std::string> message = model_->errorMessage();
  model_->setErrorMessage(std::nullopt);
  return message;
}

// An empty result means that there is nothing to show in the editor, not that the save succeeded:
// a conflict also returns empty, because it is passed to the navigator instead.
std::optional<std::string> RootView::saveEditedProfile(const ProfileDraft& draft) {
  if (!draft.snapshot) return std::nullopt;
  if (model_->saveEditedProfile(*draft.snapshot, draft.name, draft.proxy)) {
    navigator_->closeEditor();
    return std::nullopt;
  }
  if (!model_->conflict()) return takeErrorMessage();
  // Starts from the snapshot so that the draft keeps the profile's id and other fields, with just
  // the name and proxy replaced.
  profiles::Profile edited = *draft.snapshot;
  edited.name = draft.name;
  edited.proxy = draft.proxy;
  navigator_->closeEditor();
  navigator_->setConflict(EditConflict{*model_->conflict(), std::move(edited)});
  return std::nullopt;
}

std::optional<std::string> RootView::saveNewProfile(const ProfileDraft& draft) {
  const std::optional<profiles::Profile> stored = model_->saveNewProfile(draft.name, draft.proxy);
  // The editor stays open on failure, so what was typed is not lost.
  if (!stored) return takeErrorMessage();
  navigator_->popToRoot();
  // Uses the id of the stored record, as the draft has none to select by.
  selectProfile(stored->id);
  return std::nullopt;
}

void RootView::deleteProfile(const values::Uuid& id) {
  model_->deleteProfile(id);
  navigator_->popToRoot();
}

void RootView::cancelEditor() { navigator_->closeEditor(); }

void RootView::overwriteConflict() {
  // Copied before both conflicts are cleared, since the save below needs it. Clearing comes before
  // the save so that a new conflict raised by it is not wiped out.
  const std::optional<EditConflict> pending = navigator_->conflict();
  model_->setConflict(std::nullopt);
  navigator_->setConflict(std::nullopt);
  if (!pending) {
    model_->loadLibrary();
    return;
  }
  // The draft's name and proxy on the newer record, checked against that record's revision.
  model_->saveEditedProfile(pending->conflict.storedProfile(), pending->draft.name, pending->draft.proxy);
}

// Drops the draft and loads the library again, so the stored version is the one that remains.
void RootView::discardConflict() {
  model_->setConflict(std::nullopt);
  navigator_->setConflict(std::nullopt);
  model_->loadLibrary();
}

// Clears the navigator's copy alone; the model's own conflict is cleared by overwriting or
// discarding.
void RootView::conflictDismissed() { navigator_->setConflict(std::nullopt); }

}  // namespace trelk::ui
