/*
 * Brings one tunnel session up and down, and checks its proxy in the background. Start goes
 * through configuration, name resolution, network setup, DNS and engine in that order, and a step
 * that fails ends the session with a report. Once all have succeeded it fills running_, whose
 * presence marks a live session; Stop undoes the steps in reverse. Checks run on detached threads
 * and share checks_ under its mutex, where the session id decides whether a late outcome is still
 * recorded. running_ has no lock, so calls of Start and Stop must not overlap.
 */
#include "trelk-tunneld/packet_tunnel.h"

#include <malloc.h>
#include <net/if.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "trelk-tunnel/tunnel_config.h"
#include "trelk-tunneld/daemon_log.h"
#include "trelk-tunneld/resolved_link.h"
#include "trelk.h"
#include "tunnel/tunnel_configuration.h"
#include "values/date.h"
#include "values/json_read.h"

namespace trelk::tunneld {

using tunnel::FailureStage;
using tunnel::TunnelLogEvent;
using tunnel::TunnelStatus;

namespace {

// Where the tunnel's DNS settings went, to be undone on stop.
using DnsSettings = std::variant<tunsetup::ResolverFile, ResolvedLink>;

// The resolver file is used when resolved is switched off or not found. Once resolved is found, a
// failure to apply the settings is final and does not fall back to the file.
std::expected<DnsSettings, std::string> PointDns(const PacketTunnelSettings& settings,
                                                 const tunsetup::TunnelNetwork& network) {
  if (settings.useResolved) {
    if (auto bus = ResolvedLink::Find()) {
      // The link is addressed by its interface index, so the device must exist by now;
      // if_nametoindex gives 0 for an unknown name.
      auto link = ResolvedLink::Apply(
          std::move(bus), static_cast<int>(if_nametoindex(network.device.c_str())), network.DnsAddresses());
      if (!link) return std::unexpected(link.error());
      return DnsSettings{std::in_place_type<ResolvedLink>, *std::move(link)};
    }
  }
  auto file = tunsetup::ResolverFile::Replace(settings.resolverFile, network.DnsAddresses());
  if (!file) return std::unexpected(file.error());
  return DnsSettings{std::in_place_type<tunsetup::ResolverFile>, *std::move(file)};
}

// Both alternatives must offer a Restore() with the same return type for the visit to compile.
std::expected<void, std::string> Restore(DnsSettings& dns) {
  return std::visit([](auto& settings) { return settings.Restore(); }, dns);
}

}  // namespace

// Holds what Stop needs to undo a session. It is built only after the engine has started, so a
// half-made session never appears in running_.
struct PacketTunnel::Running {
  values::Uuid session;
  tunsetup::TunnelSetup setup;
  DnsSettings dns;
};

PacketTunnel::PacketTunnel(PacketTunnelSettings settings, TunnelReports& reports)
    : settings_(std::move(settings)), reports_(reports) {}

// Stop comes first because it clears the session id, which makes checks still under way drop their
// outcomes. The wait is needed because their threads use this object's settings and reports; it
// can last as long as a check does.
PacketTunnel::~PacketTunnel() {
  Stop(StopReason::helperExiting);
  std::unique_lock lock(checks_->mutex);
  checks_->ended.wait(lock, [&] { return checks_->running == 0; });
}

// Serves the failures before running_ is set, so there is no session to clear. The record goes out
// before the status turns off.
void PacketTunnel::Fail(const values::Uuid& session, FailureStage stage, const std::string& reason) {
  LogLine("session " + session.string() + " failed at " + std::string(tunnel::text(stage)) + ": " + reason);
  reports_.TunnelRecorded(session, {TunnelLogEvent::Failed{stage, reason}});
  reports_.TunnelStatusChanged(session, TunnelStatus::off);
}

void PacketTunnel::Start(const values::Uuid& session, const plist::Dictionary& providerConfiguration) {
  // A second start is ignored without any report for its session.
  if (running_) return;
  reports_.TunnelStatusChanged(session, TunnelStatus::connecting);

  auto configuration = tunnel::TunnelConfiguration::fromProviderConfiguration(providerConfiguration);
  if (!configuration)
    return Fail(session, FailureStage::configuration,
                "the provider configuration holds no readable \"configuration\" entry");
  // Validation yields a proxy of its own, so the password in the configuration is wiped whether it
  // succeeds or not. From here on, each early return must wipe the proxy's copy.
  auto proxy = configuration->config.validated();
  if (!proxy) {
    tunnelconfig::Wipe(configuration->config.password);
    return Fail(session, FailureStage::configuration, proxy.error().description());
  }
  tunnelconfig::Wipe(configuration->config.password);

  // Resolved before the tunnel takes the routes and DNS, so the answer comes from the network.
  auto addresses = tunnelconfig::ResolveProxyHost(proxy->host);
  if (!addresses) {
    tunnelconfig::Wipe(proxy->password);
    return Fail(session, FailureStage::configuration, addresses.error());
  }

  tunsetup::TunnelNetwork network = settings_.network;
  network.ipv6 = tunsetup::SystemHasIpv6();
  auto setup = tunsetup::TunnelSetup::Create(network, *addresses);
  if (!setup) {
    tunnelconfig::Wipe(proxy->password);
    return Fail(session, FailureStage::settings, setup.error());
  }
  auto resolver = PointDns(settings_, network);
  if (!resolver) {
    tunnelconfig::Wipe(proxy->password);
    return Fail(session, FailureStage::settings, resolver.error());
  }

  // The engine comes last, when its device and DNS are in place. If it fails, DNS is restored
  // before the setup is removed, the same order as in Stop.
  if (auto started = tunnelconfig::StartEngine(*proxy, network, *setup); !started) {
    tunnelconfig::Wipe(proxy->password);
    (void)Restore(*resolver);
    setup->Remove();
    return Fail(session, FailureStage::core, started.error());
  }

  // Read before the setup is moved into running_ on the next line.
  const std::vector<tunsetup::IpAddress> dialHosts = setup->ReachableProxy();
  running_ = std::make_unique<Running>(Running{session, *std::move(setup), *std::move(resolver)});
  LogLine("session " + session.string() + " up on " + network.device + " for " +
          proxy->redactedDescription());
  reports_.TunnelStatusChanged(session, TunnelStatus::on);
  reports_.TunnelRecorded(session, {TunnelLogEvent::SessionStarted{configuration->profileID}});
  // The check takes over the proxy with its password, so nothing here may use the proxy
  // afterwards.
  BeginCheck(session, configuration->profileID, *std::move(proxy), dialHosts);
}

void PacketTunnel::BeginCheck(const values::Uuid& session, const values::Uuid& profileID,
                              profiles::ProxyConfig proxy, std::vector<tunsetup::IpAddress> dialHosts) {
  {
    std::lock_guard lock(checks_->mutex);
    checks_->session = session;
    // No session waits for a free place: with three checks running, a fourth session runs
    // unchecked.
    if (checks_->running >= kMaxStartChecks) {
      tunnelconfig::Wipe(proxy.password);
      LogLine("session " + session.string() + " goes without a start check: the checks of " +
              std::to_string(checks_->running) + " earlier sessions still run");
      return;
    }
    // Counted before the thread exists, so the destructor cannot miss a check that is about to
    // start.
    ++checks_->running;
  }
  // Takes the shared block and not this object, which the destructor may finish destroying once
  // the count reaches 0. The thread's own shared pointer keeps the mutex alive until it is
  // unlocked.
  const auto ended = [](Checks& checks) {
    std::lock_guard lock(checks.mutex);
    --checks.running;
    checks.ended.notify_all();
  };
  try {
    // Detached: nothing waits for a check but the destructor, through the count.
    std::thread([this, checks = checks_, session, profileID, proxy = std::move(proxy),
                 dialHosts = std::move(dialHosts), ended]() mutable {
      CheckProxy(session, profileID, std::move(proxy), std::move(dialHosts));
      // The check's allocations were this thread's own; what they leave free goes back.
      malloc_trim(0);
      ended(*checks);
    }).detach();
  } catch (const std::system_error& error) {
    LogLine("session " + session.string() + " goes without a start check: " + error.what());
    // No thread was made, so the count is taken back here; otherwise the destructor would wait
    // forever.
    ended(*checks_);
  }
}

// Runs on the check's own thread, with arguments passed by value because Start has long returned.
void PacketTunnel::CheckProxy(values::Uuid session, values::Uuid profileID, profiles::ProxyConfig proxy,
                              std::vector<tunsetup::IpAddress> dialHosts) {
  nlohmann::json hosts = nlohmann::json::array();
  for (const auto& address : dialHosts) hosts.push_back(address.ToString());
  // Taken while the proxy is still whole, before its password is wiped.
  const std::string fingerprint = proxy.fingerprint();
  std::string request =
      nlohmann::json{
          {"proxy", proxy.toJson()}, {"proxy_dial_hosts", hosts}, {"timeout", settings_.checkTimeoutSeconds}}
          .dump();
  tunnelconfig::Wipe(proxy.password);
  // Blocks for the length of the check, so the lock is not held here; a stop can go ahead
  // meanwhile.
  char* reply = trelk_check(request.c_str());
  tunnelconfig::Wipe(request);
  if (reply == nullptr) {
    LogLine("the start check of session " + session.string() + " got no answer from the engine");
    return;
  }
  const std::string text = reply;
  // The reply belongs to the engine's allocator, so it is copied first and then handed back
  // through trelk_free.
  trelk_free(reply);
  auto event = StartCheckEvent(text, profileID, fingerprint, values::Date::now());
  if (!event) {
    LogLine("the start check of session " + session.string() + " " + event.error());
    return;
  }
  // Under the lock, so a stop cannot come between the test and the record.
  std::lock_guard lock(checks_->mutex);
  // After a stop the id is empty, and a later session has put in its own; neither equals this
  // session, so the outcome is dropped.
  if (checks_->session != session) {
    LogLine("the start check of session " + session.string() +
            " ended after its session; its outcome is dropped");
    return;
  }
  // The mutex is held during this call, so a receiver must not call Stop from it: Stop takes the
  // same mutex and would deadlock.
  reports_.TunnelRecorded(session, *std::move(event));
}

std::expected<TunnelLogEvent, std::string> StartCheckEvent(std::string_view reply,
                                                           const values::Uuid& profileID,
                                                           const std::string& fingerprint,
                                                           values::Date checkedAt) {
  const auto parsed = values::json::parse(reply);
  if (!parsed || !parsed->is_object()) return std::unexpected("got an unreadable answer from the engine");
  // A check that found no exit address has nothing to record: the record carries a found one.
  if (const auto* error = values::json::member(*parsed, "error")) {
    const auto* detail = values::json::member(*parsed, "errorDetail");
    // dump() keeps the JSON quotes: an error "timeout" with the detail "no reply" reads failed:
    // "timeout": "no reply".
    return std::unexpected("failed: " + error->dump() +
                           (detail != nullptr ? ": " + detail->dump() : std::string()));
  }
  const auto* ip = values::json::member(*parsed, "ip");
  auto info = ip != nullptr ? profiles::IPInfoResult::fromJson(*ip) : std::nullopt;
  if (!info) return std::unexpected("found no exit address");
  profiles::ProxyCheck check;
  check.info = *std::move(info);
  check.checkedAt = checkedAt;
  // A missing or non-boolean value leaves the field at its default and does not spoil the record.
  if (const auto* udp = values::json::member(*parsed, "udp"); udp != nullptr && udp->is_boolean())
    check.udp = udp->get<bool>();
  return TunnelLogEvent{TunnelLogEvent::StartCheck{profileID, fingerprint, std::move(check)}};
}

void PacketTunnel::Stop(StopReason reason) {
  if (!running_) return;
  // Copied, because the reports after running_.reset() still need it.
  const values::Uuid session = running_->session;
  {
    std::lock_guard lock(checks_->mutex);
    // Cleared before the teardown, so a check that ends during it records nothing.
    checks_->session.reset();
  }
  reports_.TunnelStatusChanged(session, TunnelStatus::disconnecting);
  trelk_stop();
  const auto restored = Restore(running_->dns);
  // A failed restore is only logged; the device and routes must still be taken down.
  if (!restored) LogLine(restored.error());
  running_->setup.Remove();
  running_.reset();
  LogLine("session " + session.string() + " stopped, everything it set up is removed");
  reports_.TunnelStatusChanged(session, TunnelStatus::off);
  // The enum's number goes into the record, so a removed configuration is stored as 2; changing
  // the values would change what records mean.
  reports_.TunnelRecorded(session, {TunnelLogEvent::Stopped{static_cast<std::int64_t>(reason)}});
}

}  // namespace trelk::tunneld
