// The tunnel service over the system's VPN configuration: one configuration object of the
// application at a time, its status as a stream, and the application's copy of the tunnel log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bundle/info_plist.h"
#include "foundation/notification_center.h"
#include "logging/logger.h"
#include "notify/notify.h"
#include "runtime/executor.h"
#include "tunnel/tunnel_log_mirror.h"
#include "tunnel/tunnel_service.h"
#include "vpn/network_extension.h"

namespace trelk::tunnel {

// Keeps one status observation alive; dropping it removes the observer from its centre.
class ObserverToken {
 public:
  // Takes over an observer that is already registered; creating the token registers nothing.
  ObserverToken(foundation::NotificationCenter& center, foundation::NotificationObserver token)
      : center_(center), token_(std::move(token)) {}
  // A copy would remove the same observer a second time, and earlier than intended.
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { center_.removeObserver(token_); }

 private:
  // Held by reference, so the centre must outlive the token.
  foundation::NotificationCenter& center_;
  foundation::NotificationObserver token_;
};

// Coroutines of this class keep the service alive through shared_from_this, which needs a
// shared_ptr owner; create it with make.
class SystemTunnelService final : public TunnelService,
                                  public std::enable_shared_from_this<SystemTunnelService> {
 public:
  // A bundle of references, copied into the service. What they refer to must outlive the service
  // and its running tasks.
  struct Platform {
    runtime::Executor& main;
    vpn::VPNPreferences& preferences;
    foundation::NotificationCenter& center;  // where `preferences` posts status changes
    notify::NotifyCenter& notify;
    const bundle::InfoPlist& info;  // bundle identifier and "AppGroupID"
  };

  // Callbacks hold the service weakly, so it lives in a shared pointer.
  static std::shared_ptr<SystemTunnelService> make(
      Platform platform, logging::TrelkLogger log = logging::TrelkLogger(logging::kManagerCategory));
  ~SystemTunnelService() override;

  // Returned by reference so that a listener can move the stream out, after which the service's
  // own member has nothing to read.
  runtime::Stream<TunnelStatus>& statuses() override { return statuses_; }
  runtime::Stream<LogUpdate>& logUpdates() override { return logUpdates_; }
  // Answers from the local mirror and asks the tunnel nothing; fetchLog fills that mirror.
  TunnelLogRead readLog(std::optional<std::uint64_t> after) const override { return logMirror_.read(after); }
  TunnelStatus currentStatus() const override;
  std::optional<TunnelConfiguration> storedConfiguration() const override;
  runtime::Task<std::expected<void, NSError>> load() override;
  runtime::Task<std::expected<void, NSError>> saveConfiguration(TunnelConfiguration configuration,
                                                                std::string name) override;
  runtime::Task<std::expected<void, NSError>> start() override;
  void stop() override;
  runtime::Task<void> clearConfiguration() override;
  runtime::Task<std::expected<void, NSError>> removeConfiguration() override;

  // The Darwin notification registration; -1 while not registered.
  int logToken() const { return logToken_; }
  const TunnelLogMirror& logMirror() const { return logMirror_; }

  // Public because std::make_shared has to reach it.
  SystemTunnelService(Platform platform, logging::TrelkLogger log);

 private:
  using StatusPair = std::pair<runtime::StreamSource<TunnelStatus>, runtime::Stream<TunnelStatus>>;
  using LogUpdatePair = std::pair<runtime::StreamSource<LogUpdate>, runtime::Stream<LogUpdate>>;
  // Takes each source and stream as a pair, so that a pair is made once and then split over two
  // members.
  SystemTunnelService(Platform platform, logging::TrelkLogger log, StatusPair statuses,
                      LogUpdatePair logUpdates);

  void observeStatus(const std::shared_ptr<vpn::NETunnelProviderManager>& manager);
  void publishStatus();
  void registerLogNotification();
  runtime::Task<void> fetchLog();
  runtime::Task<std::expected<std::optional<plist::Data>, NSError>> sendLogRequest(
      plist::Data request, std::shared_ptr<vpn::NETunnelProviderSession> session);
  // Static, since a member coroutine would use a bare this that may be gone before it runs.
  static runtime::Task<void> logNotificationTask(std::weak_ptr<SystemTunnelService> weak);

  Platform platform_;
  std::string extensionIdentifier_;
  runtime::StreamSource<TunnelStatus> publish_;
  runtime::Stream<TunnelStatus> statuses_;
  runtime::StreamSource<LogUpdate> publishLogUpdate_;
  runtime::Stream<LogUpdate> logUpdates_;
  // Its address is handed to registerDispatch, which fills it in; -1 also tells
  // registerLogNotification that it may still register.
  int logToken_ = -1;
  TunnelLogMirror logMirror_{TunnelLogMirror::defaultLimit};
  // Null until a load or save succeeds, and again after a removal.
  std::shared_ptr<vpn::NETunnelProviderManager> manager_;
  // Declared after manager_, so it is destroyed first and the observer goes before the service
  // lets go of the connection.
  std::optional<ObserverToken> statusObserver_;
  logging::TrelkLogger log_;
};

}  // namespace trelk::tunnel
