/*
 * Carries out each submitted request over a connection of its own to the tunnel helper and reports
 * the outcome through the request's reporter. submit moves the work onto the executor, activate or
 * deactivate opens the connection, and the callback given to open judges the answer and releases
 * the connection again. An activation that is refused, or whose helper is installed but does not
 * answer, starts over with a new connection after the retry interval. Open connections are kept in
 * a map by key, and a shared flag turns queued work into nothing once the back end is gone.
 */
#include "sysext/helper_backend.h"

#include <utility>

#include "values/localized.h"

namespace trelk::sysext {

namespace {

NSError systemExtensionError(std::int64_t code, std::string description) {
  return NSError{std::string(OSSystemExtensionErrorDomain), code, std::move(description)};
}

}  // namespace

HelperSystemExtensionBackend::HelperSystemExtensionBackend(runtime::Executor& executor,
                                                           Environment environment)
    : executor_(executor), environment_(std::move(environment)) {}

// Queued tasks hold their own share of the flag, so they can still read it after this object is
// gone and return before they touch `this`.
HelperSystemExtensionBackend::~HelperSystemExtensionBackend() { *alive_ = false; }

void HelperSystemExtensionBackend::submit(std::shared_ptr<RequestReporter> reporter) {
  executor_.post([this, alive = alive_, reporter = std::move(reporter)] {
    if (!*alive) return;
    if (reporter->request().kind() == OSSystemExtensionRequest::Kind::activation) {
      activate(reporter, false);
    } else {
      deactivate(reporter);
    }
  });
}

void HelperSystemExtensionBackend::open(Opened opened) {
  // Keys count up and are not reused, so a release can't hit the connection of a later request.
  const std::uint64_t key = nextConnection_++;
  // Its handler runs only while the connection lives, and so while this back end does.
  connections_.emplace(
      key, std::make_unique<vpn::HelperConnection>(
               executor_, environment_.connection, vpn::HelperConnection::EventHandler{},
               [this, key, opened = std::move(opened)](std::expected<void, NSError> result) mutable {
                 // Looked up when the answer arrives, because the connection is still being built
                 // when this handler is made. The entry must still be in the map then, as at()
                 // throws for a missing key.
                 opened(key, *connections_.at(key), std::move(result));
               }));
}

void HelperSystemExtensionBackend::release(std::uint64_t key) {
  auto found = connections_.find(key);
  if (found == connections_.end()) return;
  // The callback that asks for the release may be running inside this very connection. Handing the
  // connection to an empty task puts off its destruction until the executor is done with that
  // task; the erase below then removes only an empty pointer.
  executor_.post([connection = std::move(found->second)] {});
  connections_.erase(found);
}

void HelperSystemExtensionBackend::activate(std::shared_ptr<RequestReporter> reporter,
                                            bool approvalReported) {
  open([this, reporter = std::move(reporter), approvalReported](
           std::uint64_t key, vpn::HelperConnection& connection, std::expected<void, NSError> opened) {
    // activated reads the connection by reference, so the release has to come after it.
    activated(reporter, approvalReported, connection, std::move(opened));
    release(key);
  });
}

void HelperSystemExtensionBackend::activated(const std::shared_ptr<RequestReporter>& reporter,
                                             bool approvalReported, const vpn::HelperConnection& connection,
                                             std::expected<void, NSError> opened) {
  if (opened) {
    if (connection.identity() == reporter->request().identifier()) {
      reporter->finished(OSSystemExtensionRequestCompleted);
    } else {
      reporter->failed(systemExtensionError(
          OSSystemExtensionErrorExtensionNotFound,
          values::localized("TunnelHelper", "The tunnel helper serves another application.")));
    }
    return;
  }
  const auto& error = opened.error();
  // A refusal proves that a helper is there, so it leads to the approval branch even when
  // helperInstalled says false.
  const bool refused =
      error.domain == vpn::helper::kHelperErrorDomain && error.code == vpn::helper::helperErrorNotPermitted;
  // A function that was left unset counts as "no": with neither set, a helper that can't be
  // reached ends in code 3.
  const bool installed = environment_.helperInstalled && environment_.helperInstalled();
  if (!refused && !installed) {
    const bool inPlace = environment_.runsFromInstalledLocation && environment_.runsFromInstalledLocation();
    if (!inPlace) {
      reporter->failed(systemExtensionError(
          OSSystemExtensionErrorUnsupportedParentBundleLocation,
          values::localized("TunnelHelper",
                            "The application is not installed, and the tunnel helper is missing.")));
    } else {
      reporter->failed(
          systemExtensionError(OSSystemExtensionErrorExtensionNotFound,
                               values::localized("TunnelHelper", "The tunnel helper is not installed.")));
    }
    return;
  }
  // Installed but not running, or not allowed for this user: the user has to act; ask again later.
  if (!approvalReported) reporter->needsUserApproval();
  // The wait can outlast the back end, hence the flag. Passing true keeps later rounds from
  // reporting the approval again. The number of rounds has no limit.
  executor_.postAfter(environment_.retryInterval, [this, alive = alive_, reporter] {
    if (*alive) activate(reporter, true);
  });
}

void HelperSystemExtensionBackend::deactivate(std::shared_ptr<RequestReporter> reporter) {
  open([this, reporter = std::move(reporter)](std::uint64_t key, vpn::HelperConnection& connection,
                                              std::expected<void, NSError> opened) mutable {
    // Unlike activation, a failed opening is final here, a refusal included: it becomes code 4
    // with the text of the original error.
    if (!opened) {
      reporter->failed(
          systemExtensionError(OSSystemExtensionErrorExtensionNotFound, opened.error().localizedDescription));
      release(key);
      return;
    }
    connection.call(vpn::helper::op::deactivate, vpn::helper::Json::object(),
                    [this, key, reporter = std::move(reporter)](vpn::HelperConnection::Reply reply) {
                      // Both outcomes need the release, so it comes first; the connection itself
                      // lasts until the posted task is gone.
                      release(key);
                      if (!reply) return reporter->failed(std::move(reply.error()));
                      // A reply without "result" gets the default, matches neither word below and
                      // fails with code 1.
                      const auto result = reply->value("result", std::string());
                      if (result == "done") {
                        reporter->finished(OSSystemExtensionRequestCompleted);
                      } else if (result == "afterRestart") {
                        reporter->finished(OSSystemExtensionRequestWillCompleteAfterReboot);
                      } else {
                        reporter->failed(systemExtensionError(
                            OSSystemExtensionErrorUnknown,
                            values::localized("TunnelHelper", "The tunnel helper gave no result.")));
                      }
                    });
  });
}

}  // namespace trelk::sysext
