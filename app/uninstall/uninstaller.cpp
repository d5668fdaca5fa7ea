/*
 * Carries the uninstall sequence out as a coroutine on the main executor and tells observers about
 * each change of state. start() and run() both go through begin(), which lets a run leave
 * `confirming` only once; steps() then performs each step, logs the outcome and collects it for
 * the final report, going on after a failure. The coroutines are static and take shared pointers
 * by value, so a suspended frame keeps alive what it still needs.
 */
#include "uninstall/uninstaller.h"

#include <utility>

namespace trelk::uninstall {

std::shared_ptr<Uninstaller> Uninstaller::make(runtime::Executor& main,
                                               std::shared_ptr<UninstallActions> actions,
                                               logging::TrelkLogger log) {
  return std::make_shared<Uninstaller>(main, std::move(actions), std::move(log));
}

Uninstaller::Uninstaller(runtime::Executor& main, std::shared_ptr<UninstallActions> actions,
                         logging::TrelkLogger log)
    : main_(main), actions_(std::move(actions)), log_(std::move(log)) {}

void Uninstaller::setDeleteProfiles(bool value) {
  if (deleteProfiles_ == value) return;
  deleteProfiles_ = value;
  notify(UninstallMember::deleteProfiles);
}

void Uninstaller::setState(UninstallState state) {
  // Equal states are dropped, so when begin() has set working(stopTunnel) and steps() sets it
  // again, observers hear of it once.
  if (state_ == state) return;
  state_ = std::move(state);
  notify(UninstallMember::state);
}

std::uint64_t Uninstaller::addObserver(Observer observer) {
  const std::uint64_t id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void Uninstaller::removeObserver(std::uint64_t id) { observers_.erase(id); }

void Uninstaller::notify(UninstallMember member) {
  // An observer may remove itself or another while it is told.
  for (auto it = observers_.begin(); it != observers_.end();) {
    // The call may invalidate the iterator, so the place is kept as an id. If observer 0 removes
    // 1, upper_bound(0) goes on with 2. Ids only grow, so an observer added during the round is
    // told as well.
    const std::uint64_t id = it->first;
    it->second(member);
    it = observers_.upper_bound(id);
  }
}

bool Uninstaller::begin() {
  if (state_.kind() != UninstallState::Case::confirming) return false;
  setState(UninstallState::working(UninstallStep::stopTunnel));
  return true;
}

void Uninstaller::start() {
  // begin() comes before the spawn, so the state has changed even if the task has to wait for its
  // turn.
  if (begin()) runtime::spawn(main_, steps(shared_from_this()));
}

// shared_from_this() throws std::bad_weak_ptr unless a shared pointer owns the object, hence
// make().
runtime::Task<void> Uninstaller::run() { return runFrom(shared_from_this()); }

runtime::Task<void> Uninstaller::runFrom(std::shared_ptr<Uninstaller> self) {
  // The task carries no value, so a caller that came too late sees it end without a step and has
  // to look at the state.
  if (!self->begin()) co_return;
  co_await steps(std::move(self));
}

runtime::Task<void> Uninstaller::steps(std::shared_ptr<Uninstaller> self) {
  UninstallReport report;
  for (const UninstallStep step : kUninstallSteps) {
    self->setState(UninstallState::working(step));
    UninstallOutcome outcome = co_await performStep(self, step);
    // Logged before the move below empties the outcome; a line reads "uninstall step clearData:
    // done".
    self->log_.notice([&] { return "uninstall step " + std::string(name(step)) + ": " + describe(outcome); });
    report.outcomes.insert_or_assign(step, std::move(outcome));
  }
  self->setState(UninstallState::finished(std::move(report)));
}

// One step outside a run: it neither calls begin() nor logs nor reports, though the approval
// callback of removeExtension still sets the state.
runtime::Task<UninstallOutcome> Uninstaller::perform(UninstallStep step) {
  return performStep(shared_from_this(), step);
}

// The two steps that suspend each have a coroutine of their own; the others end at once.
runtime::Task<UninstallOutcome> Uninstaller::performStep(std::shared_ptr<Uninstaller> self,
                                                         UninstallStep step) {
  if (step == UninstallStep::removeConfiguration) {
    UninstallOutcome outcome = co_await removeConfiguration(self->actions_);
    co_return outcome;
  }
  if (step == UninstallStep::removeExtension) {
    UninstallOutcome outcome = co_await removeExtension(self);
    co_return outcome;
  }
  co_return self->performAtOnce(step);
}

runtime::Task<UninstallOutcome> Uninstaller::removeConfiguration(std::shared_ptr<UninstallActions> actions) {
  const auto removed = co_await actions->removeConfiguration();
  if (!removed) co_return UninstallOutcome::failed(removed.error().localizedDescription);
  co_return UninstallOutcome::done();
}

runtime::Task<UninstallOutcome> Uninstaller::removeExtension(std::shared_ptr<Uninstaller> self) {
  // Held weakly: the request may outlive the uninstaller. Named before the await, since g++ 12 may
  // destroy a temporary of an awaited call twice.
  const Weak weak = self;
  std::function<void()> onApprovalNeeded = [weak] {
    if (auto uninstaller = weak.lock()) uninstaller->setState(UninstallState::waitingForApproval());
  };
  // After an approval the state stays waitingForApproval until this ends and steps() moves on to
  // deleteProfiles.
  const auto removal = co_await self->actions_->removeExtension(std::move(onApprovalNeeded));
  co_return UninstallOutcome::of(removal);
}

UninstallOutcome Uninstaller::performAtOnce(UninstallStep step) {
  switch (step) {
    case UninstallStep::stopTunnel:
      actions_->stopTunnel();
      return UninstallOutcome::done();
    case UninstallStep::deleteProfiles: {
      // Read now, when the step comes.
      if (!deleteProfiles_) return UninstallOutcome::skipped();
      const auto deleted = actions_->deleteAllProfiles();
      if (!deleted) return UninstallOutcome::failed(deleted.error().description());
      return UninstallOutcome::done();
    }
    case UninstallStep::clearData: {
      const auto cleared = actions_->clearAppData();
      if (!cleared) return UninstallOutcome::failed(cleared.error().description);
      return UninstallOutcome::done();
    }
    case UninstallStep::removeConfiguration:
    case UninstallStep::removeExtension:
      break;
  }
  // Reached only with one of the two suspending steps, which performStep() sends elsewhere.
  return UninstallOutcome::failed("not a step that ends at once");
}

}  // namespace trelk::uninstall
