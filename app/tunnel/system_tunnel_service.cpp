/*
 * Drives the system's VPN preferences from coroutines on the main executor. A platform call that
 * takes a completion handler goes through begin, which turns the handler into a future; the caller
 * awaits it and folds a dropped handler and the platform's own error into one NSError. The held
 * manager_ is the shared state: load or a successful saveConfiguration sets it,
 * removeConfiguration drops it, and status, start, stop and log fetches depend on it. Load also
 * hooks up the log notification, which leads to a fetch from the tunnel, a merge into logMirror_
 * and a signal to the listener.
 */
#include "tunnel/system_tunnel_service.h"

#include <string>
#include <utility>

#include "runtime/future.h"
#include "values/localized.h"

namespace trelk::tunnel {

namespace {

using vpn::NETunnelProviderManager;
using vpn::NETunnelProviderProtocol;
using vpn::NETunnelProviderSession;

// Errors of this service's own making, beside the platform's.
constexpr std::string_view kTunnelServiceErrorDomain = "TrelkTunnelServiceErrorDomain";
// The tunnel configuration could not be turned into a provider configuration dictionary;
// saveConfiguration returns this before it touches any platform object.
constexpr std::int64_t kEncodingFailed = 1;
// The wait ended without the platform's answer, so whether the operation took effect is not known.
constexpr std::int64_t kAbandoned = 2;

// Gives callers an ordinary NSError for a lost wait, so they need not know about
// runtime::FutureError.
NSError abandoned() {
  return NSError{std::string(kTunnelServiceErrorDomain), kAbandoned,
                 values::localized("TunnelService", "The operation was abandoned.")};
}

// Starts a platform operation with a completion handler whose result the returned future gives on
// the main executor. (Plain functions: g++ 12 mishandles lambda arguments of nested coroutines.)
template <class Result, class Start>
runtime::Future<Result> begin(runtime::Executor& main, Start start) {
  // The pair is the promise and its future. Start runs before begin returns, so the operation is
  // already under way when the caller first awaits the future.
  auto pair = runtime::makePromise<Result>(main);
  // The promise moves into the handler, so dropping the handler drops the promise with it. The
  // lambda is mutable because resolving changes the promise it owns.
  start([promise = std::move(pair.first)](Result result) mutable { promise.resolve(std::move(result)); });
  return std::move(pair.second);
}

// A handler that is dropped uncalled, or a cancelled wait, counts as an abandoned operation.
template <class Result>
std::expected<Result, NSError> completed(std::expected<Result, runtime::FutureError> result) {
  if (!result) return std::unexpected(abandoned());
  return std::move(*result);
}

// An empty optional means success here. The platform's nullopt passes through unchanged, while a
// lost handler becomes an error and so cannot be taken for success.
std::optional<NSError> errorOf(std::expected<std::optional<NSError>, runtime::FutureError> result) {
  if (!result) return abandoned();
  return std::move(*result);
}

runtime::Future<std::optional<NSError>> beginSave(runtime::Executor& main,
                                                  std::shared_ptr<NETunnelProviderManager> manager) {
  return begin<std::optional<NSError>>(main, [manager](NETunnelProviderManager::ErrorHandler handler) {
    manager->saveToPreferences(std::move(handler));
  });
}

runtime::Future<std::optional<NSError>> beginReload(runtime::Executor& main,
                                                    std::shared_ptr<NETunnelProviderManager> manager) {
  return begin<std::optional<NSError>>(main, [manager](NETunnelProviderManager::ErrorHandler handler) {
    manager->loadFromPreferences(std::move(handler));
  });
}

runtime::Future<std::optional<NSError>> beginRemove(runtime::Executor& main,
                                                    std::shared_ptr<NETunnelProviderManager> manager) {
  return begin<std::optional<NSError>>(main, [manager](NETunnelProviderManager::ErrorHandler handler) {
    manager->removeFromPreferences(std::move(handler));
  });
}

runtime::Future<std::optional<NSError>> beginStart(runtime::Executor& main,
                                                   std::shared_ptr<vpn::NEVPNConnection> connection) {
  return begin<std::optional<NSError>>(main, [connection](vpn::NEVPNConnection::StartHandler handler) {
    connection->startVPNTunnel(std::move(handler));
  });
}

using ProviderReply = std::expected<std::optional<plist::Data>, NSError>;

runtime::Future<ProviderReply> beginProviderMessage(runtime::Executor& main,
                                                    std::shared_ptr<NETunnelProviderSession> session,
                                                    plist::Data message) {
  // The message is moved out of the capture, so this lambda is good for one call, which is what
  // begin makes.
  return begin<ProviderReply>(main, [session, message = std::move(message)](
                                        NETunnelProviderSession::ResponseHandler handler) mutable {
    session->sendProviderMessage(std::move(message), std::move(handler));
  });
}

using Loaded = std::expected<std::vector<std::shared_ptr<NETunnelProviderManager>>, NSError>;

runtime::Future<Loaded> beginLoadAll(runtime::Executor& main, vpn::VPNPreferences& preferences) {
  // Capturing the preferences by reference is enough, as begin calls this lambda before it
  // returns.
  return begin<Loaded>(main, [&preferences](NETunnelProviderManager::LoadAllHandler handler) {
    NETunnelProviderManager::loadAllFromPreferences(preferences, std::move(handler));
  });
}

// The operation's own result (a value or the platform's error), or the abandoned error.
template <class T>
std::expected<T, NSError> settled(std::expected<std::expected<T, NSError>, runtime::FutureError> result) {
  // Flattens two layers: the outer one says whether an answer came at all, the inner one whether
  // that answer was a value or the platform's error.
  auto outer = completed(std::move(result));
  if (!outer) return std::unexpected(std::move(outer.error()));
  return std::move(*outer);
}

}  // namespace

std::shared_ptr<SystemTunnelService> SystemTunnelService::make(Platform platform, logging::TrelkLogger log) {
  return std::make_shared<SystemTunnelService>(platform, std::move(log));
}

// Statuses are buffered without bound, so a slow listener still gets each change in order. Log
// updates carry no data, so keeping the newest is enough: three signals nobody has read yet
// collapse into one.
SystemTunnelService::SystemTunnelService(Platform platform, logging::TrelkLogger log)
    : SystemTunnelService(platform, std::move(log),
                          runtime::makeStream<TunnelStatus>(runtime::Buffering::unbounded),
                          runtime::makeStream<LogUpdate>(runtime::Buffering::newest)) {}

SystemTunnelService::SystemTunnelService(Platform platform, logging::TrelkLogger log, StatusPair statuses,
                                         LogUpdatePair logUpdates)
    : platform_(platform),
      extensionIdentifier_(tunnelExtensionIdentifier(platform.info.bundleIdentifier())),
      publish_(std::move(statuses.first)),
      statuses_(std::move(statuses.second)),
      publishLogUpdate_(std::move(logUpdates.first)),
      logUpdates_(std::move(logUpdates.second)),
      log_(std::move(log)) {}

SystemTunnelService::~SystemTunnelService() {
  // Finishing both sources makes a listener's pending next() return no value, which ends its loop.
  publish_.finish();
  publishLogUpdate_.finish();
}

// Reads the live connection on each call and caches nothing. With a manager held, the platform's
// number is mapped, for example 3 (connected) to on.
TunnelStatus SystemTunnelService::currentStatus() const {
  if (!manager_) return TunnelStatus::unavailable;
  return tunnelStatusFromPlatform(manager_->connection()->status());
}

std::optional<TunnelConfiguration> SystemTunnelService::storedConfiguration() const {
  if (!manager_) return std::nullopt;
  // The cast gives null both for a missing protocol and for a VPN protocol of another kind, so
  // either one reads as nothing stored.
  auto* protocol = dynamic_cast<const NETunnelProviderProtocol*>(manager_->protocolConfiguration().get());
  if (protocol == nullptr || !protocol->providerConfiguration()) return std::nullopt;
  return TunnelConfiguration::fromProviderConfiguration(protocol->providerConfiguration());
}

runtime::Task<std::expected<void, NSError>> SystemTunnelService::load() {
  // The coroutine owns the service while it is suspended; otherwise the last outside owner could
  // destroy it before the code after co_await uses its members.
  auto keep = shared_from_this();
  auto loading = beginLoadAll(platform_.main, platform_.preferences);
  auto result = co_await loading;
  auto loaded = settled(std::move(result));
  // Returning here leaves the held manager, the observer and the notification registration as they
  // were.
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The first saved configuration is the application's; later ones are ignored.
  if (loaded->empty()) {
    // A fresh manager is not saved yet. Holding it lets a later saveConfiguration fill in and save
    // this same object.
    manager_ = NETunnelProviderManager::make(platform_.preferences);
  } else {
    manager_ = loaded->front();
  }
  // The observer goes in before the first status is published, and the log comes last because its
  // fetch can wait on the tunnel. load therefore does not end until that fetch is answered, fails
  // or is skipped.
  observeStatus(manager_);
  publishStatus();
  registerLogNotification();
  co_await fetchLog();
  log_.notice([&] { return "profile loaded, status " + std::to_string(manager_->connection()->status()); });
  co_return std::expected<void, NSError>{};
}

void SystemTunnelService::observeStatus(const std::shared_ptr<NETunnelProviderManager>& manager) {
  // A strong pointer in the callback would form a cycle, since the service owns the token that
  // keeps the callback registered.
  std::weak_ptr<SystemTunnelService> weak = weak_from_this();
  auto observer =
      platform_.center.addObserver(vpn::NEVPNStatusDidChangeNotification, manager->connection().get(),
                                   platform_.main, [weak](const foundation::Notification&) {
                                     if (auto self = weak.lock()) self->publishStatus();
                                   });
  // The token replaced here removes the earlier observation.
  statusObserver_.reset();
  statusObserver_.emplace(platform_.center, std::move(observer));
}

void SystemTunnelService::publishStatus() {
  // The status is read when this runs, not taken from the notification, so a late call publishes
  // the status of that moment.
  const TunnelStatus status = currentStatus();
  log_.debug([&] { return "status -> " + std::string(name(status)); });
  publish_.yield(status);
}

// Without an app group or a usable notification name logToken_ stays -1, and the next load tries
// again.
void SystemTunnelService::registerLogNotification() {
  if (logToken_ != -1) return;  // once per process
  const auto group = platform_.info.appGroupID();
  if (!group) return;
  const auto notificationName = tunnelLogNotificationName(*group);
  if (!notificationName) return;
  std::weak_ptr<SystemTunnelService> weak = weak_from_this();
  runtime::Executor& main = platform_.main;
  platform_.notify.registerDispatch(*notificationName, &logToken_, main, [weak, &main](int) {
    // Checked before spawning, so no task is started for a service that is already gone.
    if (weak.expired()) return;
    runtime::spawn(main, logNotificationTask(weak));
  });
}

// Static with a weak pointer, so that a task waiting to run does not keep the service alive. The
// inner block holds the service for the fetch and then lets go; if that was the last owner, the
// second lock fails and nothing is signalled.
runtime::Task<void> SystemTunnelService::logNotificationTask(std::weak_ptr<SystemTunnelService> weak) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->fetchLog();
  }
  auto self = weak.lock();
  if (!self) co_return;
  // Once the configuration is removed (the uninstall) no tunnel is followed: the model must not
  // read the mirror again and write its cursor into settings that were just cleared.
  if (!self->manager_) co_return;
  // Whatever the fetch gave, the model hears of it.
  self->publishLogUpdate_.yield(LogUpdate{});
}

runtime::Task<void> SystemTunnelService::fetchLog() {
  auto keep = shared_from_this();
  if (!manager_) co_return;
  auto session = std::dynamic_pointer_cast<NETunnelProviderSession>(manager_->connection());
  // A connection that is not a provider session cannot carry messages to a tunnel, so there is
  // nothing to ask.
  if (!session) co_return;
  const auto status = session->status();
  // With no tunnel running nobody could answer. The other states, connecting and disconnecting
  // among them, still send the request.
  if (status == vpn::NEVPNStatusDisconnected || status == vpn::NEVPNStatusInvalid) co_return;

  // Asks for what follows the newest mirrored record: a mirror that ends at 41 sends {"after":41},
  // an empty one sends {}.
  const std::string request = TunnelLogMessage::Request{logMirror_.newestSeq()}.encode();
  auto reply = co_await sendLogRequest(plist::Data(request.begin(), request.end()), std::move(session));
  if (!reply) {
    log_.error("could not fetch the tunnel log: " + reply.error().localizedDescription);
    co_return;
  }
  // The outer expected holds the platform's error; the inner optional is empty when the call went
  // through but brought no data. That is logged as a notice, not as an error.
  if (!*reply) {
    log_.notice("tunnel did not answer the log request");
    co_return;
  }
  const plist::Data& bytes = **reply;
  auto read =
      TunnelLogRead::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!read) {
    log_.error("could not fetch the tunnel log: " + read.error());
    co_return;
  }
  // Reached with a fully parsed reply, so a failed fetch leaves the mirror unchanged. Records that
  // overlap the mirror are not added twice: 40, 41 followed by 41, 42 leaves three.
  logMirror_.apply(*read);
}

runtime::Task<std::expected<std::optional<plist::Data>, NSError>> SystemTunnelService::sendLogRequest(
    plist::Data request, std::shared_ptr<NETunnelProviderSession> session) {
  auto sending = beginProviderMessage(platform_.main, std::move(session), std::move(request));
  auto reply = co_await sending;
  co_return settled(std::move(reply));
}

runtime::Task<std::expected<void, NSError>> SystemTunnelService::saveConfiguration(
    TunnelConfiguration configuration, std::string name) {
  auto keep = shared_from_this();
  auto providerConfiguration = configuration.providerConfiguration();
  // Encoding comes first, so a configuration that cannot be encoded leaves the held manager
  // untouched.
  if (!providerConfiguration) {
    co_return std::unexpected(NSError{std::string(kTunnelServiceErrorDomain), kEncodingFailed,
                                      std::move(providerConfiguration.error())});
  }
  // Plain statements, not a conditional expression: g++ 12 mishandles its temporaries in coroutines.
  std::shared_ptr<NETunnelProviderManager> target = manager_;
  // With nothing held, the new manager stays in target until save and reload have both succeeded,
  // so a refused save leaves nothing held. An already held manager is edited in place and keeps
  // the new properties even when the save fails.
  if (!target) target = NETunnelProviderManager::make(platform_.preferences);
  auto protocol = std::make_shared<NETunnelProviderProtocol>();
  protocol->setProviderBundleIdentifier(extensionIdentifier_);
  protocol->setProviderConfiguration(std::move(*providerConfiguration));
  protocol->setServerAddress(configuration.serverAddress());
  target->setProtocolConfiguration(protocol);
  target->setLocalizedDescription(std::move(name));
  target->setEnabled(true);

  auto saving = beginSave(platform_.main, target);
  auto saved = co_await saving;
  auto saveError = errorOf(std::move(saved));
  if (saveError) co_return std::unexpected(std::move(*saveError));
  // The reload brings the object in line with what the system stored. On Apple's platforms a newly
  // saved configuration may not start until it has been loaded again.
  auto reloading = beginReload(platform_.main, target);
  auto reloaded = co_await reloading;
  auto reloadError = errorOf(std::move(reloaded));
  if (reloadError) co_return std::unexpected(std::move(*reloadError));
  manager_ = target;
  // The target may be a different manager from the one observed so far, so the observation moves
  // to its connection.
  observeStatus(target);
  co_return std::expected<void, NSError>{};
}

// A value means that the platform reported no error for the start request, not that the tunnel is
// up. Progress from connecting onwards arrives through the status stream.
runtime::Task<std::expected<void, NSError>> SystemTunnelService::start() {
  auto keep = shared_from_this();
  if (!manager_) {
    co_return std::unexpected(
        NSError{std::string(vpn::NEVPNErrorDomain), vpn::NEVPNErrorConfigurationInvalid,
                "The operation couldn\u2019t be completed. (NEVPNErrorDomain error 1.)"});
  }
  auto starting = beginStart(platform_.main, manager_->connection());
  auto started = co_await starting;
  auto startError = errorOf(std::move(started));
  if (startError) co_return std::unexpected(std::move(*startError));
  co_return std::expected<void, NSError>{};
}

// Returns at once and reports nothing; the effect shows up as later status changes.
void SystemTunnelService::stop() {
  if (manager_) manager_->connection()->stopVPNTunnel();
}

runtime::Task<void> SystemTunnelService::clearConfiguration() {
  auto keep = shared_from_this();
  if (!manager_) co_return;
  auto protocol = std::dynamic_pointer_cast<NETunnelProviderProtocol>(manager_->protocolConfiguration());
  if (!protocol) co_return;
  // An empty dictionary replaces the provider settings, while the server address, the name and the
  // saved entry itself remain. This edits the held object, so storedConfiguration is empty
  // afterwards even if the save fails.
  protocol->setProviderConfiguration(plist::Dictionary{});
  manager_->setProtocolConfiguration(protocol);
  // A copy of its own, so that save and reload work on the same object even if manager_ is reset
  // during a wait.
  auto held = manager_;
  auto saving = beginSave(platform_.main, held);
  auto saved = co_await saving;
  auto saveError = errorOf(std::move(saved));
  if (!saveError) {
    auto reloading = beginReload(platform_.main, held);
    auto reloaded = co_await reloading;
    saveError = errorOf(std::move(reloaded));
  }
  if (saveError) log_.error("could not clear the configuration: " + saveError->localizedDescription);
}

runtime::Task<std::expected<void, NSError>> SystemTunnelService::removeConfiguration() {
  auto keep = shared_from_this();
  // Loads the list anew instead of relying on manager_, so it works before any load and also
  // removes saved configurations beyond the first.
  auto loading = beginLoadAll(platform_.main, platform_.preferences);
  auto result = co_await loading;
  auto loaded = settled(std::move(result));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  for (const auto& manager : *loaded) {
    auto removing = beginRemove(platform_.main, manager);
    auto removed = co_await removing;
    auto removeError = errorOf(std::move(removed));
    // Stops at the first failure. Those already removed stay removed, the rest are not tried, and
    // the held manager and its observer remain.
    if (removeError) co_return std::unexpected(std::move(*removeError));
  }
  // Cleared after the last removal succeeded. A log task still waiting for its reply sees the null
  // manager_ and sends no signal.
  manager_.reset();
  statusObserver_.reset();
  log_.notice("VPN configuration removed");
  co_return std::expected<void, NSError>{};
}

}  // namespace trelk::tunnel
