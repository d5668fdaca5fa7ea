/*
 * Puts a shared uninstaller behind a Qt object: a static function turns a state into the values
 * the page shows, and an observer turns the uninstaller's member changes into Qt signals. Nothing
 * is cached here, so a property read after a signal asks the uninstaller again.
 */
#include "ui/uninstaller_object.h"

namespace trelk::ui {

using uninstall::UninstallMember;
using uninstall::UninstallState;
using uninstall::UninstallStep;

// face() casts between these enums by number, so a reordering on either side has to stop the build
// instead of showing the wrong phase or step.
static_assert(UninstallerObject::Working == static_cast<int>(UninstallState::Case::working));
static_assert(UninstallerObject::Finished == static_cast<int>(UninstallState::Case::finished));
static_assert(UninstallerObject::Confirming == static_cast<int>(UninstallState::Case::confirming));
static_assert(UninstallerObject::WaitingForApproval ==
              static_cast<int>(UninstallState::Case::waitingForApproval));
static_assert(UninstallerObject::StopTunnel == static_cast<int>(UninstallStep::stopTunnel));
static_assert(UninstallerObject::RemoveConfiguration == static_cast<int>(UninstallStep::removeConfiguration));
static_assert(UninstallerObject::RemoveExtension == static_cast<int>(UninstallStep::removeExtension));
static_assert(UninstallerObject::DeleteProfiles == static_cast<int>(UninstallStep::deleteProfiles));
static_assert(UninstallerObject::ClearData == static_cast<int>(UninstallStep::clearData));

// A state without a step falls back to stopTunnel and one without a report leaves both flags
// false, so working(deleteProfiles) gives {Working, DeleteProfiles, false, false}.
UninstallerObject::Face UninstallerObject::face(const UninstallState& state) {
  const uninstall::UninstallReport* report = state.report();
  return {static_cast<Phase>(static_cast<int>(state.kind())),
          static_cast<Step>(static_cast<int>(state.step().value_or(UninstallStep::stopTunnel))),
          report && !report->failedSteps().empty(), report && report->needsRestart()};
}

UninstallerObject::UninstallerObject(std::shared_ptr<uninstall::Uninstaller> uninstaller, QObject* parent)
    : QObject(parent), uninstaller_(std::move(uninstaller)) {
  observer_ = uninstaller_->addObserver([this](UninstallMember member) {
    switch (member) {
      case UninstallMember::state:
        emit stateChanged();
        break;
      case UninstallMember::deleteProfiles:
        emit deleteProfilesChanged();
        break;
    }
  });
}

// The callback captures this object, and others may hold the uninstaller for longer, so the
// observer has to go here.
UninstallerObject::~UninstallerObject() { uninstaller_->removeObserver(observer_); }

}  // namespace trelk::ui
