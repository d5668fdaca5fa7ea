/*
 * Decides what the tunnel does next as a pure function: a state and an event go in, and a new
 * state comes out together with the effect to carry out, if there is one. Nothing here touches the
 * system or reads a clock, so the caller runs the effects and feeds their outcome back as further
 * events. A tunnel is taken down in two steps: a transition asks for the stop and moves to a
 * waiting state, and a later system report of off completes it. The factories fill in the payload
 * that the transitions later dereference unchecked, so each state and event has to be built
 * through its own factory.
 */
#include "tunnel/tunnel_state.h"

#include <sstream>
#include <utility>

#include "values/localized.h"

namespace trelk::tunnel {

namespace {

using State = TunnelState;
using Effect = TunnelEffect;
using Status = TunnelStatus;

// For transitions that need nothing done, including events that the present state ignores by
// returning itself.
TunnelTransition to(State next) { return {std::move(next), {}}; }

TunnelTransition to(State next, Effect effect) { return {std::move(next), {std::move(effect)}}; }

}  // namespace

// ---- TunnelFailure ----

TunnelFailure TunnelFailure::withDetail(std::string detail) {
  // The short text is looked up for translation, while the detail is passed on exactly as given.
  return {values::localized("TunnelFailure", "Could not start the tunnel"), std::move(detail)};
}

// Used when the system reports off or disconnecting while the state is still connecting.
TunnelFailure TunnelFailure::wentDown() { return withDetail("The tunnel went down before it came up."); }

// Used when the deadline passes and the system says off, whether the state was starting or
// connecting.
TunnelFailure TunnelFailure::neverUp() { return withDetail("The system never reported the tunnel as up."); }

TunnelFailure TunnelFailure::tooSlow() {
  return withDetail("The tunnel was still connecting when the timeout ran out.");
}

std::ostream& operator<<(std::ostream& out, const TunnelFailure& failure) {
  return out << failure.shortText << ": " << failure.detail;
}

// ---- TunnelEffect ----

TunnelEffect TunnelEffect::launch(TunnelConfiguration configuration) {
  TunnelEffect effect(Case::launch);
  effect.configuration_ = std::move(configuration);
  return effect;
}

TunnelEffect TunnelEffect::authorize(TunnelConfiguration configuration) {
  TunnelEffect effect(Case::authorize);
  effect.configuration_ = std::move(configuration);
  return effect;
}

// Carries just the profile's id, because the configuration itself was already stored with the
// system when this effect is chosen.
TunnelEffect TunnelEffect::adoptActive(values::Uuid profileID) {
  TunnelEffect effect(Case::adoptActive);
  effect.profileID_ = profileID;
  return effect;
}

TunnelEffect TunnelEffect::stopTunnel() { return TunnelEffect(Case::stopTunnel); }
TunnelEffect TunnelEffect::clearConfiguration() { return TunnelEffect(Case::clearConfiguration); }
TunnelEffect TunnelEffect::dropActive() { return TunnelEffect(Case::dropActive); }
TunnelEffect TunnelEffect::loadProfile() { return TunnelEffect(Case::loadProfile); }
TunnelEffect TunnelEffect::querySystem() { return TunnelEffect(Case::querySystem); }

namespace {

// The switch has no default, which lets a compiler warn when a new case is missing here; the last
// return serves values outside the enum.
std::string_view caseName(TunnelEffect::Case kind) {
  switch (kind) {
    case Effect::Case::launch:
      return "launch";
    case Effect::Case::authorize:
      return "authorize";
    case Effect::Case::adoptActive:
      return "adoptActive";
    case Effect::Case::stopTunnel:
      return "stopTunnel";
    case Effect::Case::clearConfiguration:
      return "clearConfiguration";
    case Effect::Case::dropActive:
      return "dropActive";
    case Effect::Case::loadProfile:
      return "loadProfile";
    case Effect::Case::querySystem:
      return "querySystem";
  }
  return "unknown";
}

}  // namespace

// The configuration goes out in its redacted form because it contains the password.
std::string TunnelEffect::description() const {
  std::ostringstream out;
  out << caseName(case_);
  if (configuration_) out << "(" << configuration_->redactedDescription() << ")";
  if (profileID_) out << "(profile=" << *profileID_ << ")";
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const TunnelEffect& effect) {
  return out << effect.description();
}

// ---- TunnelEvent ----

TunnelEvent TunnelEvent::activeConfigChanged(std::optional<TunnelConfiguration> configuration) {
  // An empty configuration is a request in its own right: it asks for the tunnel to be taken down.
  TunnelEvent event(Case::activeConfigChanged);
  event.configuration_ = std::move(configuration);
  return event;
}

TunnelEvent TunnelEvent::system(TunnelStatus status, std::optional<TunnelConfiguration> stored) {
  TunnelEvent event(Case::system);
  event.status_ = status;
  // The stored configuration travels with the status so that a running tunnel can be adopted when
  // the state has no configuration of its own.
  event.configuration_ = std::move(stored);
  return event;
}

TunnelEvent TunnelEvent::startFailed(TunnelFailure failure) {
  TunnelEvent event(Case::startFailed);
  // reduce() dereferences the failure of this event without a check, so it has to be set here.
  event.failure_ = std::move(failure);
  return event;
}

TunnelEvent TunnelEvent::deadline(TunnelStatus observed) {
  TunnelEvent event(Case::deadline);
  // The status is what the system said when the time ran out, and it decides the outcome instead
  // of the last state reached.
  event.status_ = observed;
  return event;
}

TunnelEvent TunnelEvent::authorized() { return TunnelEvent(Case::authorized); }
TunnelEvent TunnelEvent::profileUnreadable() { return TunnelEvent(Case::profileUnreadable); }
TunnelEvent TunnelEvent::resync() { return TunnelEvent(Case::resync); }

std::string TunnelEvent::description() const {
  std::ostringstream out;
  switch (case_) {
    case Case::activeConfigChanged:
      out << "activeConfigChanged(" << (configuration_ ? configuration_->redactedDescription() : "none")
          << ")";
      break;
    case Case::system:
      out << "system(" << status_
          << ", stored=" << (configuration_ ? configuration_->redactedDescription() : "none") << ")";
      break;
    case Case::startFailed:
      out << "startFailed(" << *failure_ << ")";
      break;
    case Case::deadline:
      out << "deadline(" << status_ << ")";
      break;
    case Case::authorized:
      out << "authorized";
      break;
    case Case::profileUnreadable:
      out << "profileUnreadable";
      break;
    case Case::resync:
      out << "resync";
      break;
  }
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const TunnelEvent& event) { return out << event.description(); }

// ---- TunnelState: construction and derived properties ----

TunnelState TunnelState::authorizing(TunnelConfiguration configuration) {
  State state(Case::authorizing);
  state.configuration_ = std::move(configuration);
  return state;
}

TunnelState TunnelState::starting(TunnelConfiguration configuration) {
  State state(Case::starting);
  state.configuration_ = std::move(configuration);
  return state;
}

TunnelState TunnelState::connecting(TunnelConfiguration configuration) {
  State state(Case::connecting);
  state.configuration_ = std::move(configuration);
  return state;
}

// The start time is carried through on and reconnecting, so a brief loss of connection does not
// restart the count.
TunnelState TunnelState::on(TunnelConfiguration configuration, values::Date since) {
  State state(Case::on);
  state.configuration_ = std::move(configuration);
  state.since_ = since;
  return state;
}

TunnelState TunnelState::reconnecting(TunnelConfiguration configuration, values::Date since) {
  State state(Case::reconnecting);
  state.configuration_ = std::move(configuration);
  state.since_ = since;
  return state;
}

// Holds the configuration to launch next, not the one the tunnel being taken down was started
// with.
TunnelState TunnelState::restarting(TunnelConfiguration configuration) {
  State state(Case::restarting);
  state.configuration_ = std::move(configuration);
  return state;
}

TunnelState TunnelState::failed(TunnelFailure failure) {
  State state(Case::failed);
  state.failure_ = std::move(failure);
  return state;
}

// The failure is known but the tunnel is still going down. The failure is kept here until the
// system reports off, and then moves on into failed.
TunnelState TunnelState::failing(TunnelFailure failure) {
  State state(Case::failing);
  state.failure_ = std::move(failure);
  return state;
}

TunnelState TunnelState::loading() { return State(Case::loading); }
TunnelState TunnelState::unreadable() { return State(Case::unreadable); }
TunnelState TunnelState::unavailable() { return State(Case::unavailable); }
TunnelState TunnelState::off() { return State(Case::off); }
TunnelState TunnelState::stopping() { return State(Case::stopping); }
TunnelState TunnelState::disconnecting() { return State(Case::disconnecting); }

std::optional<TunnelConfiguration> TunnelState::configuration() const {
  // While restarting, the held configuration does not describe the running tunnel, so callers get
  // none. The transitions that need it read the field directly.
  if (case_ == Case::restarting) return std::nullopt;
  return configuration_;
}

// A restart still counts as holding the tunnel, and so do failing and disconnecting until off
// arrives. Stopping does not, even though the system may still report the tunnel as up.
bool TunnelState::holdsTunnel() const {
  switch (case_) {
    case Case::authorizing:
    case Case::starting:
    case Case::connecting:
    case Case::on:
    case Case::reconnecting:
    case Case::restarting:
    case Case::failing:
    case Case::disconnecting:
      return true;
    case Case::failed:
    case Case::loading:
    case Case::unreadable:
    case Case::unavailable:
    case Case::off:
    case Case::stopping:
      return false;
  }
  return false;
}

// These are resting states without a tunnel. A running tunnel is not among them, and neither is
// unreadable, which a resync sends back to loading.
bool TunnelState::isSettled() const {
  return case_ == Case::failed || case_ == Case::unavailable || case_ == Case::off;
}

namespace {

std::string_view caseName(TunnelState::Case kind) {
  switch (kind) {
    case State::Case::authorizing:
      return "authorizing";
    case State::Case::starting:
      return "starting";
    case State::Case::connecting:
      return "connecting";
    case State::Case::on:
      return "on";
    case State::Case::reconnecting:
      return "reconnecting";
    case State::Case::restarting:
      return "restarting";
    case State::Case::failed:
      return "failed";
    case State::Case::failing:
      return "failing";
    case State::Case::loading:
      return "loading";
    case State::Case::unreadable:
      return "unreadable";
    case State::Case::unavailable:
      return "unavailable";
    case State::Case::off:
      return "off";
    case State::Case::stopping:
      return "stopping";
    case State::Case::disconnecting:
      return "disconnecting";
  }
  return "unknown";
}

}  // namespace

std::string TunnelState::description() const {
  std::ostringstream out;
  out << caseName(case_);
  // Reads the field and not configuration(), so a restarting state shows the configuration it is
  // about to launch.
  if (configuration_) {
    out << "(" << configuration_->redactedDescription();
    if (since_) out << " since=" << *since_;
    out << ")";
  }
  if (failure_) out << "(" << *failure_ << ")";
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const TunnelState& state) { return out << state.description(); }

// ---- TunnelState: the transition function ----

TunnelTransition TunnelState::reduce(const TunnelEvent& event, values::Date now) const {
  // The time comes in as an argument, which makes the result depend on the inputs alone. An event
  // that does not fit the present state returns that state unchanged.
  switch (event.kind()) {
    case TunnelEvent::Case::activeConfigChanged:
      return reduceActiveConfigChanged(event.configuration());
    case TunnelEvent::Case::system:
      return reduceSystem(event.status(), event.configuration(), now);
    case TunnelEvent::Case::startFailed:
      return reduceStartFailed(*event.failure());
    case TunnelEvent::Case::deadline:
      return reduceDeadline(event.status(), now);
    case TunnelEvent::Case::authorized:
      // The launch takes the configuration held now, which may have been replaced since
      // authorization began. An authorized event arriving in another state starts nothing.
      if (case_ == Case::authorizing) return to(starting(*configuration_), Effect::launch(*configuration_));
      return to(*this);
    case TunnelEvent::Case::profileUnreadable:
      if (case_ == Case::loading) return to(unreadable());
      return to(*this);
    case TunnelEvent::Case::resync:
      // Authorizing and loading already wait for an answer of their own, so they are left alone.
      // An unreadable profile is loaded again, and the other states ask the system for its present
      // status.
      switch (case_) {
        case Case::authorizing:
        case Case::loading:
          return to(*this);
        case Case::unreadable:
          return to(loading(), Effect::loadProfile());
        default:
          return to(*this, Effect::querySystem());
      }
  }
  return to(*this);
}

TunnelTransition TunnelState::reduceActiveConfigChanged(
    const std::optional<TunnelConfiguration>& next) const {
  if (!next) {
    switch (case_) {
      case Case::authorizing:
      case Case::restarting:
        // No stop is requested here: authorizing has launched nothing yet, and a restarting tunnel
        // is already on its way down. The off report then completes the stop.
        return to(stopping());
      case Case::starting:
      case Case::connecting:
      case Case::on:
      case Case::reconnecting:
        return to(stopping(), Effect::stopTunnel());
      case Case::failed:
      case Case::off:
        // The state is kept, so a failure stays visible while the stored configuration is cleared.
        return to(*this, Effect::clearConfiguration());
      default:
        return to(*this);
    }
  }
  switch (case_) {
    case Case::authorizing:
      // Just the configuration is swapped and no second authorization is requested; the launch
      // that follows uses the new one.
      return to(authorizing(*next));
    case Case::starting:
    case Case::connecting:
    case Case::on:
    case Case::reconnecting:
      // Any difference, the password included, restarts the running tunnel.
      if (*next == *configuration_) return to(*this);
      // The launch has to wait for the off report. If on with A receives B, this gives restarting
      // with B and a stop; a further C replaces B, and off then launches C alone.
      return to(restarting(*next), Effect::stopTunnel());
    case Case::restarting:
    case Case::failing:
    case Case::stopping:
    case Case::disconnecting:
      // The tunnel is already going down, so no further stop is needed, and the launch follows
      // once off is reported.
      return to(restarting(*next));
    case Case::failed:
    case Case::off:
      return to(starting(*next), Effect::launch(*next));
    case Case::unavailable:
      // From unavailable the configuration must be authorized first; the authorized event then
      // leads to the launch.
      return to(authorizing(*next), Effect::authorize(*next));
    case Case::loading:
    case Case::unreadable:
      return to(*this);
  }
  return to(*this);
}

// A refusal during authorization ends in unavailable and drops the failure text, while one during
// the start is kept in failed. In later states the system's own reports decide, so the event is
// ignored.
TunnelTransition TunnelState::reduceStartFailed(const TunnelFailure& failure) const {
  switch (case_) {
    case Case::authorizing:
      return to(unavailable());
    case Case::starting:
      return to(failed(failure));
    default:
      return to(*this);
  }
}

// The rules are decided in this order; the first that matches gives the result.
TunnelTransition TunnelState::reduceSystem(Status status, const std::optional<TunnelConfiguration>& stored,
                                           values::Date now) const {
  // 1. While the first save runs, the system's view says nothing about our tunnel.
  if (case_ == Case::authorizing) return to(*this);

  // 2. A stop on request completes on off; a tunnel still up is asked again to stop.
  if (case_ == Case::stopping || case_ == Case::restarting) {
    switch (status) {
      case Status::unavailable:
        return to(unavailable());
      case Status::off:
        if (case_ == Case::stopping) return to(off(), Effect::clearConfiguration());
        // Uses the field because configuration() returns none in this state. It is the latest
        // configuration received during the wait.
        return to(starting(*configuration_), Effect::launch(*configuration_));
      case Status::disconnecting:
        return to(*this);
      case Status::connecting:
      case Status::on:
      case Status::reconnecting:
        return to(*this, Effect::stopTunnel());
    }
  }

  switch (status) {
    // 3.
    case Status::unavailable:
      return to(unavailable());

    // 4.
    case Status::off:
      switch (case_) {
        case Case::loading:
        case Case::unreadable:
          return to(off(), Effect::clearConfiguration());
        case Case::starting:
        case Case::failed:
          // In `starting` only the watchdog decides that the tunnel never came up.
          return to(*this);
        case Case::connecting:
          return to(failed(TunnelFailure::wentDown()));
        case Case::failing:
          // The reason recorded when the trouble began is passed on, so the off report does not
          // replace it with a newer one.
          return to(failed(*failure_));
        default:
          // An established tunnel that goes off ends here without a failure, unlike one that was
          // still connecting.
          return to(off());
      }

    // 5.
    case Status::disconnecting:
      switch (case_) {
        case Case::connecting:
          return to(failing(TunnelFailure::wentDown()));
        case Case::failed:
          // Goes back to failing with the same failure, so the off that follows returns to failed
          // with its reason intact.
          return to(failing(*failure_));
        case Case::failing:
          return to(*this);
        default:
          return to(disconnecting());
      }

    // 6. A tunnel up or coming up: follow it with our own configuration, or adopt the stored one.
    case Status::connecting:
    case Status::on:
    case Status::reconnecting: {
      const auto own = configuration();
      // A tunnel is up but neither side knows its configuration, so it cannot be followed and is
      // stopped.
      if (!own && !stored) return to(stopping(), Effect::stopTunnel());
      // The state's own configuration wins over the stored one. The reference stays valid because
      // both sources outlive the building of the next state.
      const TunnelConfiguration& config = own ? *own : *stored;
      State next = [&] {
        switch (status) {
          case Status::on:
            // Coming back from reconnecting keeps the first start time; a tunnel seen up for the
            // first time takes the present moment.
            return on(config, since_.value_or(now));
          case Status::reconnecting:
            if (since_) return reconnecting(config, *since_);
            // Without a start time the tunnel was never seen up here, so the system's reconnecting
            // counts as connecting.
            return connecting(config);
          default:
            return connecting(config);
        }
      }();
      if (own) return to(std::move(next));
      // The stored configuration must exist at this point, since the case with neither was handled
      // above.
      return to(std::move(next), Effect::adoptActive(stored->profileID));
    }
  }
  return to(*this);
}

TunnelTransition TunnelState::reduceDeadline(Status observed, values::Date now) const {
  // A deadline that fires after the state has moved on changes nothing.
  if (case_ != Case::starting && case_ != Case::connecting) return to(*this);
  switch (observed) {
    case Status::unavailable:
      return to(unavailable());
    case Status::off:
      return to(failed(TunnelFailure::neverUp()));
    case Status::on:
      // Neither starting nor connecting holds a start time, so the count begins now even if the
      // tunnel came up a little earlier.
      return to(on(*configuration_, now));
    case Status::disconnecting:
      return to(disconnecting());
    case Status::connecting:
    case Status::reconnecting:
      // `starting` moves on and gets the longer limit; `connecting` has had its time.
      if (case_ == Case::starting) return to(connecting(*configuration_));
      // The reason is recorded before the stop completes: the state waits in failing, and the off
      // report turns it into failed with the same text.
      return to(failing(TunnelFailure::tooSlow()), Effect::stopTunnel());
  }
  return to(*this);
}

}  // namespace trelk::tunnel
