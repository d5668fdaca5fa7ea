// Requests to install or remove the system's part of the application (on Linux, the tunnel helper),
// answered through a delegate on the queue each request names.
#ifndef TRELK_SYSEXT_SYSTEM_EXTENSION_H
#define TRELK_SYSEXT_SYSTEM_EXTENSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "runtime/executor.h"

namespace trelk::sysext {

using foundation::NSError;

inline constexpr std::string_view OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
inline constexpr std::int64_t OSSystemExtensionErrorUnknown = 1;
inline constexpr std::int64_t OSSystemExtensionErrorUnsupportedParentBundleLocation = 3;
inline constexpr std::int64_t OSSystemExtensionErrorExtensionNotFound = 4;
inline constexpr std::int64_t OSSystemExtensionErrorRequestCanceled = 11;
inline constexpr std::int64_t OSSystemExtensionErrorRequestSuperseded = 12;

// Result codes of a finished request.
inline constexpr std::int64_t OSSystemExtensionRequestCompleted = 0;
inline constexpr std::int64_t OSSystemExtensionRequestWillCompleteAfterReboot = 1;

enum class OSSystemExtensionReplacementAction : std::int64_t { cancel = 0, replace = 1 };

struct OSSystemExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
};

class OSSystemExtensionRequest;

// Every call comes on the request's queue.
class OSSystemExtensionRequestDelegate {
 public:
  virtual ~OSSystemExtensionRequestDelegate() = default;
  virtual OSSystemExtensionReplacementAction actionForReplacingExtension(
      const OSSystemExtensionRequest& request, const OSSystemExtensionProperties& existing,
      const OSSystemExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const OSSystemExtensionRequest& request) = 0;
  virtual void didFinishWithResult(const OSSystemExtensionRequest& request, std::int64_t result) = 0;
  virtual void didFailWithError(const OSSystemExtensionRequest& request, const NSError& error) = 0;
};

class OSSystemExtensionRequest : public std::enable_shared_from_this<OSSystemExtensionRequest> {
 public:
  enum class Kind { activation, deactivation };

  static std::shared_ptr<OSSystemExtensionRequest> activationRequest(std::string identifier,
                                                                     runtime::Executor& queue);
  static std::shared_ptr<OSSystemExtensionRequest> deactivationRequest(std::string identifier,
                                                                       runtime::Executor& queue);

  Kind kind() const { return kind_; }
  const std::string& identifier() const { return identifier_; }
  runtime::Executor& queue() const { return queue_; }
  // Held weakly: a delegate that is gone hears nothing.
  void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  OSSystemExtensionRequest(Kind kind, std::string identifier, runtime::Executor& queue)
      : kind_(kind), identifier_(std::move(identifier)), queue_(queue) {}

 private:
  friend class RequestReporter;
  Kind kind_;
  std::string identifier_;
  runtime::Executor& queue_;
  std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

// How a back end answers one submitted request; any thread. Each call is brought to the request's
// queue and handed to its delegate. After finished or failed nothing more is delivered.
class RequestReporter {
 public:
  explicit RequestReporter(std::shared_ptr<OSSystemExtensionRequest> request)
      : request_(std::move(request)) {}

  const OSSystemExtensionRequest& request() const { return *request_; }

  // The answer comes to `answer` on the request's queue.
  void replacing(OSSystemExtensionProperties existing, OSSystemExtensionProperties replacement,
                 std::move_only_function<void(OSSystemExtensionReplacementAction)> answer);
  void needsUserApproval();
  void finished(std::int64_t result);
  void failed(NSError error);

 private:
  template <class Call>
  void deliver(Call call);
  std::shared_ptr<OSSystemExtensionRequest> request_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

// What carries out the requests: the tunnel helper's installation, or a fake in tests.
class SystemExtensionBackend {
 public:
  virtual ~SystemExtensionBackend() = default;
  virtual void submit(std::shared_ptr<RequestReporter> reporter) = 0;
};

class OSSystemExtensionManager {
 public:
  explicit OSSystemExtensionManager(SystemExtensionBackend& backend) : backend_(backend) {}
  // Submitting has no failure of its own: every problem comes through the delegate.
  void submitRequest(std::shared_ptr<OSSystemExtensionRequest> request);

 private:
  SystemExtensionBackend& backend_;
};

}  // namespace trelk::sysext

#endif
