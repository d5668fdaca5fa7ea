// The helper's conversation with its clients, one thread, no I/O of its own: lines in, replies
// and events out through each client's Client. It checks every peer, keeps each user's
// configurations through the store, tracks the status of each configuration, drives the one
// tunnel of the machine and keeps each application's tunnel log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trelk-tunneld/configuration_store.h"
#include "trelk-tunneld/packet_tunnel.h"
#include "trelk-tunneld/peer.h"
#include "trelk-tunneld/tunnel_log_book.h"
#include "tunnel/tunnel_status.h"
#include "vpn/helper_protocol.h"

namespace trelk::tunneld {

using vpn::helper::Json;

// One connection as the helper sees it.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Send(const Json& message) = 0;
  // Ends the connection once what was sent has gone out.
  virtual void Close() = 0;
};

// The tunnel as the helper drives it: both return at once; the work happens on another thread,
// whose reports reach Helper::TunnelStatusChanged and Helper::TunnelRecorded on the helper's.
class TunnelControl {
 public:
  virtual ~TunnelControl() = default;
  virtual void Start(const values::Uuid& session, plist::Dictionary providerConfiguration) = 0;
  virtual void Stop(StopReason reason) = 0;
};

// The one group whose members (beside root) may use the helper.
struct AllowedGroup {
  gid_t id = 0;
  std::string name;
};

class Helper {
 public:
  Helper(AllowedGroup group, ConfigurationStore& store, TunnelControl& tunnel)
      : group_(std::move(group)), store_(store), tunnel_(tunnel) {}

  // A new connection. A peer that may not use the helper is told so and closed: false.
  bool Connected(Client& client, const PeerIdentity& peer);
  void Received(Client& client, std::string_view line);
  // The line under way passed `limit`: the client is told so and closed.
  void TooLarge(Client& client, std::size_t limit);
  void Disconnected(Client& client);
  // Whether the client has said "hello".
  bool Greeted(Client& client) const;

  void TunnelStatusChanged(const values::Uuid& session, tunnel::TunnelStatus status);
  void TunnelRecorded(const values::Uuid& session, tunnel::TunnelLogEvent event);

  // Whether a tunnel runs or is on its way up or down.
  bool TunnelActive() const { return active_.has_value(); }

 private:
  using Owner = std::pair<uid_t, std::string>;  // a user and an application
  struct ClientState {
    PeerIdentity peer;
    bool greeted = false;
    std::string application;
    std::optional<std::string> notificationName;
  };
  struct Active {
    Owner owner;
    std::string identifier;
    values::Uuid session;
    tunnel::TunnelStatus status;
  };
  using Reply = std::expected<Json, vpn::helper::ErrorInfo>;

  Reply Handle(ClientState& state, const vpn::helper::Message& request);
  Reply Hello(ClientState& state, const Json& body);
  Reply LoadAll(const Owner& owner);
  Reply Save(const Owner& owner, const Json& body);
  Reply Load(const Owner& owner, const Json& body);
  Reply Remove(const Owner& owner, const Json& body);
  Reply Start(const Owner& owner, const Json& body);
  Reply Stop(const Owner& owner, const Json& body);
  Reply Status(const Owner& owner, const Json& body);
  Reply ProviderMessage(const Owner& owner, const Json& body);
  Reply Deactivate(const Owner& owner);

  std::expected<std::vector<ConfigurationRecord>, vpn::helper::ErrorInfo> Saved(const Owner& owner);
  std::expected<void, vpn::helper::ErrorInfo> Keep(const Owner& owner,
                                                   const std::vector<ConfigurationRecord>& all);
  // Whether the owner's application may keep configurations beside the user's others.
  std::expected<void, vpn::helper::ErrorInfo> RoomForApplication(const Owner& owner);
  // The owner's log, which on first use goes on from the last number given out before.
  TunnelLogBook& LogOf(const Owner& owner);
  tunnel::TunnelStatus StatusOf(const Owner& owner, const std::string& identifier) const;
  void Broadcast(const Owner& owner, const Json& event);
  // The tunnel-log notification, to every client of the owner that named an app group.
  void PostLogNotification(const Owner& owner);
  void StopIfRunning(const Owner& owner, const std::optional<std::string>& identifier, StopReason reason);

  AllowedGroup group_;
  ConfigurationStore& store_;
  TunnelControl& tunnel_;
  std::map<Client*, ClientState> clients_;
  std::map<Owner, TunnelLogBook> logs_;
  // Whose each recent session is, for its records, which may come after it ended (its "stopped"
  // record follows the status off); only the newest kKeptSessions, oldest first in sessionOrder_.
  static constexpr std::size_t kKeptSessions = 64;
  std::map<values::Uuid, Owner> sessions_;
  std::deque<values::Uuid> sessionOrder_;
  std::optional<Active> active_;
};

}  // namespace trelk::tunneld
