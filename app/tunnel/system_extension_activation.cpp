/*
 * Turns the system's answers to extension requests into two separate results: activations move a
 * shared state that observers follow, while a deactivation resumes the coroutine that waits for
 * it. Both share one delegate, so the approval, finish and failure callbacks first ask whether the
 * request is the pending removal, then drop deactivations that are no longer pending, and treat
 * what is left as an activation. That order keeps removals from touching the state. Requests hold
 * the delegate weakly, so activate relies on an outside owner, while deactivate keeps the object
 * alive itself.
 */
#include "tunnel/system_extension_activation.h"

#include <utility>
#include <vector>

#include "values/localized.h"

namespace trelk::tunnel {

namespace {

// What an earlier deactivation hears when a later one takes its place, and what a deactivation
// hears when it ends without the system's answer.
std::string superseded() {
  return values::localized("SystemExtension", "The request was superseded by a newer deactivation request.");
}
std::string abandoned() {
  return values::localized("SystemExtension", "The deactivation request was abandoned.");
}

// A deactivation request that is no longer the pending one was answered already (superseded): its
// late callbacks must not pass for an activation's.
bool supersededRemoval(const sysext::OSSystemExtensionRequest& request) {
  // Kind alone decides this, so it is asked only after the pending removal has been ruled out;
  // earlier it would swallow the live one's answer as well.
  return request.kind() == sysext::OSSystemExtensionRequest::Kind::deactivation;
}

}  // namespace

std::string_view name(ExtensionRemoval::Case kind) {
  switch (kind) {
    case ExtensionRemoval::Case::failed:
      return "failed";
    case ExtensionRemoval::Case::done:
      return "done";
    case ExtensionRemoval::Case::afterRestart:
      return "afterRestart";
  }
  return "failed";
}

std::string describe(const ExtensionRemoval& removal) {
  if (removal.kind != ExtensionRemoval::Case::failed) return std::string(name(removal.kind));
  return "failed(\"" + removal.message + "\")";
}

std::ostream& operator<<(std::ostream& out, const ExtensionRemoval& removal) {
  return out << describe(removal);
}

std::string_view name(SystemExtensionActivation::State state) {
  using State = SystemExtensionActivation::State;
  switch (state) {
    case State::activating:
      return "activating";
    case State::needsApproval:
      return "needsApproval";
    case State::needsApplicationsFolder:
      return "needsApplicationsFolder";
    case State::needsReboot:
      return "needsReboot";
    case State::active:
      return "active";
    case State::failed:
      return "failed";
  }
  return "failed";
}

std::shared_ptr<SystemExtensionActivation> SystemExtensionActivation::make(
    runtime::Executor& main, sysext::OSSystemExtensionManager& manager, std::string extensionIdentifier,
    logging::TrelkLogger log) {
  return std::make_shared<SystemExtensionActivation>(main, manager, std::move(extensionIdentifier),
                                                     std::move(log));
}

SystemExtensionActivation::SystemExtensionActivation(runtime::Executor& main,
                                                     sysext::OSSystemExtensionManager& manager,
                                                     std::string extensionIdentifier,
                                                     logging::TrelkLogger log)
    : main_(main),
      manager_(manager),
      extensionIdentifier_(std::move(extensionIdentifier)),
      log_(std::move(log)) {}

int SystemExtensionActivation::addObserver(StateObserver observer) {
  // Ids count up and are not handed out again, so removing twice with an old id cannot drop a
  // newer observer.
  const int id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void SystemExtensionActivation::removeObserver(int id) { observers_.erase(id); }

void SystemExtensionActivation::setState(State state) {
  if (state_ == state) return;
  state_ = state;
  // Calls go to copies, so an observer may add or remove observers without breaking the loop. One
  // removed during the round is still called in it, and one added waits for the next change.
  std::vector<StateObserver> current;
  for (const auto& [id, observer] : observers_) current.push_back(observer);
  for (auto& observer : current) observer(state);
}

void SystemExtensionActivation::activate() {
  // Set before the submit, so an answer arriving during it would not be overwritten by activating.
  setState(State::activating);
  auto request = sysext::OSSystemExtensionRequest::activationRequest(extensionIdentifier_, main_);
  request->setDelegate(weak_from_this());
  manager_.submitRequest(std::move(request));
  log_.notice("activation requested for " + extensionIdentifier_);
}

runtime::Task<ExtensionRemoval> SystemExtensionActivation::deactivate(
    std::function<void()> onApprovalNeeded) {
  // Held in the coroutine across the wait: the request's delegate is weak, so without this owner
  // the object could go and the answer would reach nobody.
  auto keep = shared_from_this();
  auto pair = runtime::makePromise<ExtensionRemoval>(main_);
  auto request = sysext::OSSystemExtensionRequest::deactivationRequest(extensionIdentifier_, main_);
  request->setDelegate(weak_from_this());
  // One deactivation waits at a time; the earlier caller is answered now instead of never.
  if (removal_) finishRemoval(*removal_->request, ExtensionRemoval::failed(superseded()));
  // Stored before the submit, so a callback finds its removal even if it comes at once. The
  // request is copied here and moved only afterwards.
  removal_.emplace(Removal{request, std::move(pair.first), std::move(onApprovalNeeded)});
  manager_.submitRequest(std::move(request));
  log_.notice("deactivation requested for " + extensionIdentifier_);
  auto outcome = co_await pair.second;
  if (!outcome) co_return ExtensionRemoval::failed(abandoned());
  co_return std::move(*outcome);
}

sysext::OSSystemExtensionReplacementAction SystemExtensionActivation::actionForReplacingExtension(
    const sysext::OSSystemExtensionRequest&, const sysext::OSSystemExtensionProperties&,
    const sysext::OSSystemExtensionProperties&) {
  // The version this application brings always takes the place of the installed one.
  return sysext::OSSystemExtensionReplacementAction::replace;
}

void SystemExtensionActivation::requestNeedsUserApproval(const sysext::OSSystemExtensionRequest& request) {
  // Requests are told apart by address, since activations and deactivations carry the same
  // extension identifier.
  if (removal_ && removal_->request.get() == &request) {
    log_.notice("deactivation waits for the user's approval");
    // Copied first, because the callback may lead to another deactivate, which replaces removal_
    // and would destroy the function while it runs.
    auto callback = removal_->onApprovalNeeded;
    if (callback) callback();
    return;
  }
  if (supersededRemoval(request)) return;
  log_.notice("activation waits for the user's approval");
  setState(State::needsApproval);
}

void SystemExtensionActivation::didFinishWithResult(const sysext::OSSystemExtensionRequest& request,
                                                    std::int64_t result) {
  // Only the after-reboot code is singled out; a result such as 7 counts as plain completion.
  const bool afterReboot = result == sysext::OSSystemExtensionRequestWillCompleteAfterReboot;
  if (finishRemoval(request, afterReboot ? ExtensionRemoval::afterRestart() : ExtensionRemoval::done()))
    return;
  if (supersededRemoval(request)) return;
  log_.notice(afterReboot ? "activation finished, after a reboot" : "activation finished");
  setState(afterReboot ? State::needsReboot : State::active);
}

void SystemExtensionActivation::didFailWithError(const sysext::OSSystemExtensionRequest& request,
                                                 const sysext::NSError& error) {
  // Stays empty for errors of other domains, whose numbers mean something else: code 3 in
  // NSCocoaErrorDomain gives failed, not needsApplicationsFolder.
  std::optional<std::int64_t> code;
  if (error.domain == sysext::OSSystemExtensionErrorDomain) code = error.code;
  if (finishRemoval(request, ExtensionRemoval::failed(error.localizedDescription))) return;
  if (supersededRemoval(request)) return;
  log_.error("activation failed: " + error.localizedDescription);
  setState(code == sysext::OSSystemExtensionErrorUnsupportedParentBundleLocation
               ? State::needsApplicationsFolder
               : State::failed);
}

bool SystemExtensionActivation::finishRemoval(const sysext::OSSystemExtensionRequest& request,
                                              ExtensionRemoval outcome) {
  if (!removal_ || removal_->request.get() != &request) return false;
  // Moved out and cleared before resolve, so a caller that resumes there and deactivates again
  // finds the slot free. The local also keeps the request alive, as `request` may refer to an
  // object that only removal_ owned.
  Removal removal = std::move(*removal_);
  removal_.reset();
  log_.notice("deactivation finished: " + describe(outcome));
  removal.continuation.resolve(std::move(outcome));
  return true;
}

}  // namespace trelk::tunnel
