// The packet-tunnel side of the helper: turns a saved configuration's "configuration" entry into
// a running engine over a tun device that takes all traffic but the proxy's own, with DNS pointed
// at the engine, and takes all of it down again. Start and Stop block (name resolution, route
// changes, the engine's start), so the helper runs them on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plist/value.h"
#include "profiles/proxy_config.h"
#include "trelk-tunnel/resolver_file.h"
#include "trelk-tunnel/tun_setup.h"
#include "tunnel/tunnel_log.h"
#include "tunnel/tunnel_status.h"
#include "values/date.h"
#include "values/uuid.h"

namespace trelk::tunneld {

// The "stopped" record's reason codes.
enum class StopReason : std::int64_t {
  requested = 1,  // the application asked
  configurationRemoved = 2,
  deactivated = 3,  // the application forgot its configurations with the helper
  helperExiting = 4,
};

// Where the tunnel's reports go; called on the tunnel's threads.
class TunnelReports {
 public:
  virtual ~TunnelReports() = default;
  virtual void TunnelStatusChanged(const values::Uuid& session, tunnel::TunnelStatus status) = 0;
  virtual void TunnelRecorded(const values::Uuid& session, tunnel::TunnelLogEvent event) = 0;
};

struct PacketTunnelSettings {
  tunsetup::TunnelNetwork network;  // its ipv6 flag is decided afresh at every start
  std::filesystem::path resolverFile = "/etc/resolv.conf";
  // Whether DNS goes through systemd-resolved where it runs; otherwise the resolver file.
  bool useResolved = true;
  std::int64_t checkTimeoutSeconds = 40;
};

// The "startCheck" event of a start check's reply, when the check found an exit address;
// otherwise the reason for the helper's log ("failed: ...", "found no exit address").
std::expected<tunnel::TunnelLogEvent, std::string> StartCheckEvent(std::string_view reply,
                                                                   const values::Uuid& profileID,
                                                                   const std::string& fingerprint,
                                                                   values::Date checkedAt);

class PacketTunnel {
 public:
  PacketTunnel(PacketTunnelSettings settings, TunnelReports& reports);
  // Takes a running tunnel down and waits for start checks still under way.
  ~PacketTunnel();
  PacketTunnel(const PacketTunnel&) = delete;
  PacketTunnel& operator=(const PacketTunnel&) = delete;

  // Reports connecting, then connected with a "sessionStarted" record, or a "failed" record and
  // disconnected. A connected session checks its proxy on a thread of its own and records the
  // outcome as "startCheck".
  void Start(const values::Uuid& session, const plist::Dictionary& providerConfiguration);
  // Reports disconnecting, takes everything down and reports disconnected with a "stopped"
  // record. Without a running tunnel it does nothing.
  void Stop(StopReason reason);

 private:
  struct Running;
  void Fail(const values::Uuid& session, tunnel::FailureStage stage, const std::string& reason);
  void CheckProxy(values::Uuid session, values::Uuid profileID, profiles::ProxyConfig proxy,
                  std::vector<tunsetup::IpAddress> dialHosts);
  void ReapChecks(bool all);

  PacketTunnelSettings settings_;
  TunnelReports& reports_;
  std::unique_ptr<Running> running_;

  struct Check {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Check> checks_;
};

}  // namespace trelk::tunneld
