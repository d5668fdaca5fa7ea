// The application's side of the VPN configuration: configuration objects, their protocols and
// connections, over a VPNBackend. Objects are used on the main executor only; every completion,
// reply and status notification comes back there.
#ifndef TRELK_VPN_NETWORK_EXTENSION_H
#define TRELK_VPN_NETWORK_EXTENSION_H

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/notification_center.h"
#include "plist/value.h"
#include "runtime/executor.h"
#include "vpn/backend.h"

namespace trelk::vpn {

// Posted on the preferences' notification centre, with the connection as object, whenever a
// connection's status changes.
inline constexpr std::string_view NEVPNStatusDidChangeNotification = "NEVPNStatusDidChangeNotification";

inline constexpr std::string_view NEVPNErrorDomain = helper::kVPNErrorDomain;
inline constexpr std::int64_t NEVPNErrorConfigurationInvalid = helper::vpnErrorConfigurationInvalid;
inline constexpr std::int64_t NEVPNErrorConfigurationUnknown = helper::vpnErrorConfigurationUnknown;

// The connection status values.
inline constexpr std::int64_t NEVPNStatusInvalid = 0;
inline constexpr std::int64_t NEVPNStatusDisconnected = 1;
inline constexpr std::int64_t NEVPNStatusConnecting = 2;
inline constexpr std::int64_t NEVPNStatusConnected = 3;
inline constexpr std::int64_t NEVPNStatusReasserting = 4;
inline constexpr std::int64_t NEVPNStatusDisconnecting = 5;

class NETunnelProviderSession;

// The system's VPN preferences as this process sees them: the back end, the main executor that
// every completion comes back on, and the notification centre that status changes are posted on.
// Make one per process (per test) and keep it for as long as any object made from it.
class VPNPreferences {
 public:
  VPNPreferences(runtime::Executor& main, VPNBackend& backend,
                 foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter());
  ~VPNPreferences();
  VPNPreferences(const VPNPreferences&) = delete;
  VPNPreferences& operator=(const VPNPreferences&) = delete;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A protocol configuration; the tunnel provider's is the one kind the application writes.
class NEVPNProtocol {
 public:
  virtual ~NEVPNProtocol() = default;
  const std::optional<std::string>& serverAddress() const { return serverAddress_; }
  void setServerAddress(std::optional<std::string> address) { serverAddress_ = std::move(address); }

 private:
  std::optional<std::string> serverAddress_;
};

class NETunnelProviderProtocol final : public NEVPNProtocol {
 public:
  const std::optional<std::string>& providerBundleIdentifier() const { return providerBundleIdentifier_; }
  void setProviderBundleIdentifier(std::optional<std::string> identifier) {
    providerBundleIdentifier_ = std::move(identifier);
  }
  const std::optional<plist::Dictionary>& providerConfiguration() const { return providerConfiguration_; }
  void setProviderConfiguration(std::optional<plist::Dictionary> configuration) {
    providerConfiguration_ = std::move(configuration);
  }

 private:
  std::optional<std::string> providerBundleIdentifier_;
  std::optional<plist::Dictionary> providerConfiguration_;
};

// The connection of a configuration. One object per saved configuration, shared by every
// configuration object that names it; an unsaved configuration has one of its own with status 0.
class NEVPNConnection {
 public:
  virtual ~NEVPNConnection() = default;
  using StartHandler = std::move_only_function<void(std::optional<NSError>)>;

  // The last status the back end reported.
  std::int64_t status() const { return status_; }
  // `handler` runs once on the main executor: with no error once the start is under way (its
  // progress comes as status changes), or why it was refused (the configuration is not saved, the
  // back end refused). Only once the preferences are gone does it run inside this call.
  void startVPNTunnel(StartHandler handler);
  void stopVPNTunnel();

 protected:
  friend struct VPNPreferences::State;
  friend class NETunnelProviderManager;
  NEVPNConnection(std::weak_ptr<VPNPreferences::State> state, std::optional<std::string> identifier,
                  std::int64_t status)
      : state_(std::move(state)), identifier_(std::move(identifier)), status_(status) {}
  std::weak_ptr<VPNPreferences::State> state_;
  std::optional<std::string> identifier_;
  std::int64_t status_;
};

class NETunnelProviderSession final : public NEVPNConnection {
 public:
  using ResponseHandler = std::move_only_function<void(std::expected<std::optional<plist::Data>, NSError>)>;
  // `handler` runs once on the main executor: with the reply, with none when there is none, or why
  // the message could not be sent. Only once the preferences are gone does it run inside this call.
  void sendProviderMessage(plist::Data message, ResponseHandler handler);

 private:
  friend struct VPNPreferences::State;
  friend class NETunnelProviderManager;
  using NEVPNConnection::NEVPNConnection;
};

class NETunnelProviderManager : public std::enable_shared_from_this<NETunnelProviderManager> {
 public:
  using ErrorHandler = std::move_only_function<void(std::optional<NSError>)>;
  using LoadAllHandler = std::move_only_function<void(
      std::expected<std::vector<std::shared_ptr<NETunnelProviderManager>>, NSError>)>;

  // A new configuration, not saved: its connection reports status 0.
  static std::shared_ptr<NETunnelProviderManager> make(VPNPreferences& preferences);

  static void loadAllFromPreferences(VPNPreferences& preferences, LoadAllHandler handler);
  void saveToPreferences(ErrorHandler handler);
  // Reads the saved properties back into this object.
  void loadFromPreferences(ErrorHandler handler);
  void removeFromPreferences(ErrorHandler handler);

  const std::shared_ptr<NEVPNProtocol>& protocolConfiguration() const { return protocol_; }
  void setProtocolConfiguration(std::shared_ptr<NEVPNProtocol> protocol) { protocol_ = std::move(protocol); }
  const std::string& localizedDescription() const { return localizedDescription_; }
  void setLocalizedDescription(std::string description) { localizedDescription_ = std::move(description); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  const std::shared_ptr<NEVPNConnection>& connection() const { return connection_; }

  explicit NETunnelProviderManager(std::shared_ptr<VPNPreferences::State> state);

 private:
  ConfigurationRecord record() const;
  void adopt(const ConfigurationRecord& record);

  std::shared_ptr<VPNPreferences::State> state_;
  std::optional<std::string> identifier_;
  std::shared_ptr<NEVPNProtocol> protocol_;
  std::string localizedDescription_;
  bool enabled_ = false;
  std::shared_ptr<NEVPNConnection> connection_;
};

}  // namespace trelk::vpn

#endif
