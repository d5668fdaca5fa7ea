// The uninstall sequence: five fixed steps in a fixed order, one outcome each, never stopping early,
// ending with a report. The application keeps one for the life of the process; the uninstall screen
// starts it, binds "Also delete my profiles" to deleteProfiles and follows state.
//
// Main thread only. It lives in a shared pointer: a run holds it to its end, so the run goes on
// whoever else lets go of it (the screen that started it among them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "logging/logger.h"
#include "runtime/executor.h"
#include "runtime/task.h"
#include "uninstall/uninstall_actions.h"
#include "uninstall/uninstall_state.h"

namespace trelk::uninstall {

// The observed members, named in change notifications.
enum class UninstallMember { state, deleteProfiles };

class Uninstaller : public std::enable_shared_from_this<Uninstaller> {
 public:
  using Observer = std::function<void(UninstallMember)>;

  static std::shared_ptr<Uninstaller> make(
      runtime::Executor& main, std::shared_ptr<UninstallActions> actions,
      logging::TrelkLogger log = logging::TrelkLogger(logging::kUninstallCategory));
  Uninstaller(runtime::Executor& main, std::shared_ptr<UninstallActions> actions, logging::TrelkLogger log);
  Uninstaller(const Uninstaller&) = delete;
  Uninstaller& operator=(const Uninstaller&) = delete;

  // Observed; the setter notifies only when the value differs. Written by the run alone.
  const UninstallState& state() const { return state_; }
  // The report of a finished run; none before.
  const UninstallReport* report() const { return state_.report(); }

  // Observed: the user's "Also delete my profiles", initially false. The run reads it when the
  // profiles' step comes, so a change until then counts.
  bool deleteProfiles() const { return deleteProfiles_; }
  void setDeleteProfiles(bool value);

  // Called with each member that changed. Gives an identifier for removeObserver.
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t id);

  // The screen's button: from `confirming` the state becomes working(stopTunnel) before this
  // returns and the steps go on in a task that nothing keeps; in any other state nothing happens.
  // A second press thus finds the run under way.
  void start();
  // The same run for a caller that awaits its end; only from `confirming`, where its first step
  // leaves `confirming` before anything suspends.
  runtime::Task<void> run();
  // One step's operation and its outcome.
  runtime::Task<UninstallOutcome> perform(UninstallStep step);

 private:
  using Weak = std::weak_ptr<Uninstaller>;

  // Leaves `confirming` for working(stopTunnel); false from any other state.
  bool begin();
  void setState(UninstallState state);
  void notify(UninstallMember member);

  static runtime::Task<void> runFrom(std::shared_ptr<Uninstaller> self);
  static runtime::Task<void> steps(std::shared_ptr<Uninstaller> self);
  static runtime::Task<UninstallOutcome> performStep(std::shared_ptr<Uninstaller> self, UninstallStep step);
  static runtime::Task<UninstallOutcome> removeConfiguration(std::shared_ptr<UninstallActions> actions);
  static runtime::Task<UninstallOutcome> removeExtension(std::shared_ptr<Uninstaller> self);
  // The steps that do not suspend.
  UninstallOutcome performAtOnce(UninstallStep step);

  // Observed.
  UninstallState state_ = UninstallState::confirming();
  bool deleteProfiles_ = false;
  // Services.
  runtime::Executor& main_;
  std::shared_ptr<UninstallActions> actions_;
  logging::TrelkLogger log_;

  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
};

}  // namespace trelk::uninstall
