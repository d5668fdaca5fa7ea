#include "sysext/helper_backend.h"

#include <utility>

namespace trelk::sysext {

namespace {

NSError systemExtensionError(std::int64_t code, std::string description) {
  return NSError{std::string(OSSystemExtensionErrorDomain), code, std::move(description)};
}

}  // namespace

HelperSystemExtensionBackend::HelperSystemExtensionBackend(runtime::Executor& executor,
                                                           Environment environment)
    : executor_(executor), environment_(std::move(environment)) {}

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

void HelperSystemExtensionBackend::activate(const std::shared_ptr<RequestReporter>& reporter,
                                            bool approvalReported) {
  auto connection = vpn::HelperConnection::open(environment_.connection, {});
  if (connection) {
    if ((*connection)->identity() == reporter->request().identifier()) {
      reporter->finished(OSSystemExtensionRequestCompleted);
    } else {
      reporter->failed(systemExtensionError(OSSystemExtensionErrorExtensionNotFound,
                                            "The tunnel helper serves another application."));
    }
    return;
  }
  const auto& error = connection.error();
  const bool refused =
      error.domain == vpn::helper::kHelperErrorDomain && error.code == vpn::helper::helperErrorNotPermitted;
  const bool installed = environment_.helperInstalled && environment_.helperInstalled();
  if (!refused && !installed) {
    const bool inPlace = environment_.runsFromInstalledLocation && environment_.runsFromInstalledLocation();
    if (!inPlace) {
      reporter->failed(
          systemExtensionError(OSSystemExtensionErrorUnsupportedParentBundleLocation,
                               "The application is not installed, and the tunnel helper is missing."));
    } else {
      reporter->failed(systemExtensionError(OSSystemExtensionErrorExtensionNotFound,
                                            "The tunnel helper is not installed."));
    }
    return;
  }
  // Installed but not running, or not allowed for this user: the user has to act; ask again later.
  if (!approvalReported) reporter->needsUserApproval();
  executor_.postAfter(environment_.retryInterval, [this, alive = alive_, reporter] {
    if (*alive) activate(reporter, true);
  });
}

void HelperSystemExtensionBackend::deactivate(const std::shared_ptr<RequestReporter>& reporter) {
  auto connection = vpn::HelperConnection::open(environment_.connection, {});
  if (!connection) {
    reporter->failed(systemExtensionError(OSSystemExtensionErrorExtensionNotFound,
                                          connection.error().localizedDescription));
    return;
  }
  auto reply = (*connection)->callAndWait(vpn::helper::op::deactivate, vpn::helper::Json::object());
  if (!reply) {
    reporter->failed(std::move(reply.error()));
    return;
  }
  const auto result = reply->value("result", std::string());
  if (result == "done") {
    reporter->finished(OSSystemExtensionRequestCompleted);
  } else if (result == "afterRestart") {
    reporter->finished(OSSystemExtensionRequestWillCompleteAfterReboot);
  } else {
    reporter->failed(
        systemExtensionError(OSSystemExtensionErrorUnknown, "The tunnel helper gave no result."));
  }
}

}  // namespace trelk::sysext
