// System-extension requests carried out against the tunnel helper. The helper is installed by the
// system's package manager, not by the application, so activation only finds out whether it is
// there and serves this application:
//   - it answers with the extension identity of the request: completed;
//   - it is installed but not running, or refuses this user: approval needed, and the request
//     completes once the helper answers (asked again every retry interval);
//   - it is not installed and the application runs from outside its installed place: failed with
//     code 3 (unsupported location); not installed otherwise: failed with code 4 (not found).
// Deactivation asks the helper to stop this user's tunnel and forget their configurations and log.
// The helper itself keeps running for the other members of its group, and the account stays in the
// group until the package is purged; its answer says whether the step completes now or after a
// restart.
#ifndef TRELK_SYSEXT_HELPER_BACKEND_H
#define TRELK_SYSEXT_HELPER_BACKEND_H

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>

#include "runtime/clock.h"
#include "runtime/executor.h"
#include "sysext/system_extension.h"
#include "vpn/helper_client.h"

namespace trelk::sysext {

class HelperSystemExtensionBackend final : public SystemExtensionBackend {
 public:
  struct Environment {
    vpn::HelperConnection::Options connection;
    std::function<bool()> helperInstalled;            // its service unit is on the system
    std::function<bool()> runsFromInstalledLocation;  // the application's executable is the installed one
    runtime::Duration retryInterval = std::chrono::seconds(2);
  };

  // Requests are worked on, and asked again, on `executor` (the main one), never waiting there.
  HelperSystemExtensionBackend(runtime::Executor& executor, Environment environment);
  ~HelperSystemExtensionBackend() override;

  void submit(std::shared_ptr<RequestReporter> reporter) override;

 private:
  using Opened =
      std::move_only_function<void(std::uint64_t key, vpn::HelperConnection&, std::expected<void, NSError>)>;

  void activate(std::shared_ptr<RequestReporter> reporter, bool approvalReported);
  void activated(const std::shared_ptr<RequestReporter>& reporter, bool approvalReported,
                 const vpn::HelperConnection& connection, std::expected<void, NSError> opened);
  void deactivate(std::shared_ptr<RequestReporter> reporter);
  // Opens a connection of its own for one request; `opened` gets it and its key once the helper
  // answered the hello or it failed.
  void open(Opened opened);
  // Ends the connection `key` once the call that uses it has returned.
  void release(std::uint64_t key);

  runtime::Executor& executor_;
  Environment environment_;
  std::map<std::uint64_t, std::unique_ptr<vpn::HelperConnection>> connections_;
  std::uint64_t nextConnection_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace trelk::sysext

#endif
