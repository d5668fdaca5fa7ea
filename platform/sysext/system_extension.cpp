/*
 * Creates requests and brings a back end's answers to the request's delegate. The manager wraps a
 * submitted request in a reporter and hands it to the back end; the reporter's answers go through
 * deliver, which posts them to the request's queue. finished and failed set a shared flag there,
 * and tasks that run later see it and do nothing.
 */
#include "sysext/system_extension.h"

#include <utility>

namespace trelk::sysext {

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequest(
    std::string identifier, runtime::Executor& queue) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::activation, std::move(identifier), queue);
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequest(
    std::string identifier, runtime::Executor& queue) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::deactivation, std::move(identifier), queue);
}

template <class Call>
void RequestReporter::deliver(Call call) {
  // The task has its own share of the request and the flag, so an answer still arrives when the
  // back end has dropped the reporter.
  request_->queue().post([request = request_, ended = ended_, call = std::move(call)]() mutable {
    // Read when the task runs, not when it is posted: after finished and failed in a row, the
    // first to run wins. The plain flag relies on the queue running one task at a time.
    if (*ended) return;
    // Keeps the delegate alive during the call. The pointer is null once the delegate is gone, and
    // each call has to allow for that.
    auto delegate = request->delegate_.lock();
    call(delegate.get(), *request, *ended);
  });
}

// If the request has already ended, the task is dropped and `answer` is not called at all.
void RequestReporter::replacing(OSSystemExtensionProperties existing, OSSystemExtensionProperties replacement,
                                std::move_only_function<void(OSSystemExtensionReplacementAction)> answer) {
  deliver([existing = std::move(existing), replacement = std::move(replacement), answer = std::move(answer)](
              OSSystemExtensionRequestDelegate* delegate, const OSSystemExtensionRequest& request,
              bool&) mutable {
    // Without a delegate nothing replaces what is installed.
    answer(delegate ? delegate->actionForReplacingExtension(request, existing, replacement)
                    : OSSystemExtensionReplacementAction::cancel);
  });
}

void RequestReporter::needsUserApproval() {
  deliver([](OSSystemExtensionRequestDelegate* delegate, const OSSystemExtensionRequest& request, bool&) {
    if (delegate) delegate->requestNeedsUserApproval(request);
  });
}

void RequestReporter::finished(std::int64_t result) {
  deliver([result](OSSystemExtensionRequestDelegate* delegate, const OSSystemExtensionRequest& request,
                   bool& ended) {
    // Set even without a delegate, so the request ends either way.
    ended = true;
    if (delegate) delegate->didFinishWithResult(request, result);
  });
}

void RequestReporter::failed(NSError error) {
  deliver([error = std::move(error)](OSSystemExtensionRequestDelegate* delegate,
                                     const OSSystemExtensionRequest& request, bool& ended) {
    ended = true;
    if (delegate) delegate->didFailWithError(request, error);
  });
}

void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
  backend_.submit(std::make_shared<RequestReporter>(std::move(request)));
}

}  // namespace trelk::sysext
