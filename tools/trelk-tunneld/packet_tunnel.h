// The packet-tunnel side of the helper: turns a saved configuration's "configuration" entry into
// a running engine over a tun device that takes all traffic but the proxy's own, with DNS pointed
// at the engine, and takes all of it down again. Start and Stop block (name resolution, route
// changes, the engine's start), so the helper runs them on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The start checks that run at once. A check cannot be cut short, and one whose proxy does not
// answer runs for its whole time-out; a session that starts while this many run goes without one.
inline constexpr std::size_t kMaxStartChecks = 3;

class PacketTunnel {
 public:
  PacketTunnel(PacketTunnelSettings settings, TunnelReports& reports);
  // Takes a running tunnel down and waits for start checks still under way.
  ~PacketTunnel();
  PacketTunnel(const PacketTunnel&) = delete;
  PacketTunnel& operator=(const PacketTunnel&) = delete;

  // Reports connecting, then connected with a "sessionStarted" record, or a "failed" record and
  // disconnected. A connected session checks its proxy on a thread of its own, beside at most
  // kMaxStartChecks - 1 others, and records the outcome as "startCheck" while the session runs.
  void Start(const values::Uuid& session, const plist::Dictionary& providerConfiguration);
  // Reports disconnecting, takes everything down and reports disconnected with a "stopped"
  // record. Without a running tunnel it does nothing.
  void Stop(StopReason reason);

 private:
  struct Running;
  // The start checks under way, and the session whose check's outcome is still recorded; each
  // check's thread holds it to its very end.
  struct Checks {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    std::optional<values::Uuid> session;
  };
  void Fail(const values::Uuid& session, tunnel::FailureStage stage, const std::string& reason);
  void BeginCheck(const values::Uuid& session, const values::Uuid& profileID, profiles::ProxyConfig proxy,
                  std::vector<tunsetup::IpAddress> dialHosts);
  void CheckProxy(values::Uuid session, values::Uuid profileID, profiles::ProxyConfig proxy,
                  std::vector<tunsetup::IpAddress> dialHosts);

  PacketTunnelSettings settings_;
  TunnelReports& reports_;
  std::unique_ptr<Running> running_;
  std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
};

}  // namespace trelk::tunneld
