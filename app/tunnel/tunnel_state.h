// The application's view of the tunnel and the pure transition function that moves it. Every
// decision about starting, stopping, restarting, adopting a running tunnel and declaring a failed
// start is taken in reduce() and nowhere else; the model executes the effects it returns.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/tunnel_configuration.h"
#include "tunnel/tunnel_status.h"
#include "values/date.h"
#include "values/uuid.h"

namespace trelk::tunnel {

// How long `starting` and `connecting` may last before the watchdog fires.
struct TunnelTimeouts {
  std::chrono::nanoseconds start = std::chrono::seconds(10);
  std::chrono::nanoseconds connect = std::chrono::seconds(30);

  friend bool operator==(const TunnelTimeouts&, const TunnelTimeouts&) = default;
};

// Why a start failed: a headline and the cause.
struct TunnelFailure {
  std::string shortText;
  std::string detail;

  // With the headline every start failure carries, in the user's language.
  static TunnelFailure withDetail(std::string detail);
  // The system reported the tunnel off or going down while it was connecting.
  static TunnelFailure wentDown();
  // The watchdog fired in `starting` or `connecting` while the system still said off.
  static TunnelFailure neverUp();
  // The watchdog fired while the system still said connecting.
  static TunnelFailure tooSlow();

  friend bool operator==(const TunnelFailure&, const TunnelFailure&) = default;
};

std::ostream& operator<<(std::ostream& out, const TunnelFailure& failure);

class TunnelEffect {
 public:
  enum class Case {
    launch,              // save the configuration, then start the tunnel
    authorize,           // save the configuration for the first time, then report `authorized`
    adoptActive,         // make the profile of a tunnel found running the active one
    stopTunnel,          // ask the system to stop the tunnel
    clearConfiguration,  // empty the proxy data of the saved VPN configuration
    dropActive,          // forget the active profile; appended by the model, never by reduce()
    loadProfile,         // load the VPN configuration again and report the result
    querySystem,         // read status and stored configuration and feed them back as `system`
  };

  static TunnelEffect launch(TunnelConfiguration configuration);
  static TunnelEffect authorize(TunnelConfiguration configuration);
  static TunnelEffect adoptActive(values::Uuid profileID);
  static TunnelEffect stopTunnel();
  static TunnelEffect clearConfiguration();
  static TunnelEffect dropActive();
  static TunnelEffect loadProfile();
  static TunnelEffect querySystem();

  Case kind() const { return case_; }
  // The payload of `launch` and `authorize`.
  const std::optional<TunnelConfiguration>& configuration() const { return configuration_; }
  // The payload of `adoptActive`.
  const std::optional<values::Uuid>& profileID() const { return profileID_; }

  // The case name and its payload, a proxy only redacted.
  std::string description() const;

  friend bool operator==(const TunnelEffect&, const TunnelEffect&) = default;

 private:
  explicit TunnelEffect(Case kind) : case_(kind) {}

  Case case_;
  std::optional<TunnelConfiguration> configuration_;
  std::optional<values::Uuid> profileID_;
};

std::ostream& operator<<(std::ostream& out, const TunnelEffect& effect);

class TunnelEvent {
 public:
  enum class Case {
    activeConfigChanged,
    system,
    startFailed,
    deadline,
    authorized,
    profileUnreadable,
    resync
  };

  // What the tunnel should run now; none means it should not run.
  static TunnelEvent activeConfigChanged(std::optional<TunnelConfiguration> configuration);
  // A status the system reported, with the configuration found in the saved VPN configuration.
  static TunnelEvent system(TunnelStatus status, std::optional<TunnelConfiguration> stored);
  static TunnelEvent startFailed(TunnelFailure failure);
  // The status read when the watchdog fired.
  static TunnelEvent deadline(TunnelStatus observed);
  static TunnelEvent authorized();
  static TunnelEvent profileUnreadable();
  static TunnelEvent resync();

  Case kind() const { return case_; }
  // `activeConfigChanged`'s configuration, or `system`'s stored one.
  const std::optional<TunnelConfiguration>& configuration() const { return configuration_; }
  // `system`'s status, or `deadline`'s observed one; `unavailable` for the other cases.
  TunnelStatus status() const { return status_; }
  // `startFailed`'s failure.
  const std::optional<TunnelFailure>& failure() const { return failure_; }

  std::string description() const;

  friend bool operator==(const TunnelEvent&, const TunnelEvent&) = default;

 private:
  explicit TunnelEvent(Case kind) : case_(kind) {}

  Case case_;
  std::optional<TunnelConfiguration> configuration_;
  TunnelStatus status_ = TunnelStatus::unavailable;
  std::optional<TunnelFailure> failure_;
};

std::ostream& operator<<(std::ostream& out, const TunnelEvent& event);

struct TunnelTransition;

class TunnelState {
 public:
  enum class Case {
    authorizing,    // c: the VPN configuration is being saved for the first time
    starting,       // c: the tunnel is being started
    connecting,     // c: the system reports it connecting
    on,             // c, since: the system reports it up
    reconnecting,   // c, since: the system reports it re-establishing itself
    restarting,     // c: the running tunnel is stopping so that it can start again with c
    failed,         // f: a start failed and the tunnel is down
    failing,        // f: a start failed and the tunnel is still going down
    loading,        // the VPN configuration has not been loaded yet
    unreadable,     // loading the VPN configuration failed
    unavailable,    // no usable VPN configuration
    off,            // the tunnel is down
    stopping,       // the tunnel is being stopped on request
    disconnecting,  // the tunnel is going down without a request
  };

  static TunnelState authorizing(TunnelConfiguration configuration);
  static TunnelState starting(TunnelConfiguration configuration);
  static TunnelState connecting(TunnelConfiguration configuration);
  static TunnelState on(TunnelConfiguration configuration, values::Date since);
  static TunnelState reconnecting(TunnelConfiguration configuration, values::Date since);
  static TunnelState restarting(TunnelConfiguration configuration);
  static TunnelState failed(TunnelFailure failure);
  static TunnelState failing(TunnelFailure failure);
  static TunnelState loading();
  static TunnelState unreadable();
  static TunnelState unavailable();
  static TunnelState off();
  static TunnelState stopping();
  static TunnelState disconnecting();

  Case kind() const { return case_; }

  // The configuration the tunnel runs with: that of `authorizing`, `starting`, `connecting`, `on` and
  // `reconnecting`. None for `restarting`, whose configuration is only the one to start next.
  std::optional<TunnelConfiguration> configuration() const;
  // When the tunnel was first seen up, in `on` and `reconnecting`.
  const std::optional<values::Date>& since() const { return since_; }
  // Why the start failed, in `failed` and `failing`.
  const std::optional<TunnelFailure>& failure() const { return failure_; }
  // Whether the tunnel is up or on its way up or down on our behalf.
  bool holdsTunnel() const;
  // `failed`, `unavailable` and `off`: nothing more will happen without a new event from outside.
  bool isSettled() const;

  // The next state and at most one effect. Pure: reads no clock and never fails.
  TunnelTransition reduce(const TunnelEvent& event, values::Date now) const;

  // The case name and its payload, a proxy only redacted.
  std::string description() const;

  // Whole-value equality: case, configuration, the exact since instant and the failure texts.
  friend bool operator==(const TunnelState&, const TunnelState&) = default;

 private:
  explicit TunnelState(Case kind) : case_(kind) {}

  TunnelTransition reduceActiveConfigChanged(const std::optional<TunnelConfiguration>& next) const;
  TunnelTransition reduceStartFailed(const TunnelFailure& failure) const;
  TunnelTransition reduceSystem(TunnelStatus status, const std::optional<TunnelConfiguration>& stored,
                                values::Date now) const;
  TunnelTransition reduceDeadline(TunnelStatus observed, values::Date now) const;

  Case case_;
  // Also the configuration `restarting` will start with.
  std::optional<TunnelConfiguration> configuration_;
  std::optional<values::Date> since_;
  std::optional<TunnelFailure> failure_;
};

std::ostream& operator<<(std::ostream& out, const TunnelState& state);

struct TunnelTransition {
  TunnelState state;
  std::vector<TunnelEffect> effects;

  friend bool operator==(const TunnelTransition&, const TunnelTransition&) = default;
};

}  // namespace trelk::tunnel
