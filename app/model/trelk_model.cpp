#include "model/trelk_model.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "model/texts.h"

namespace trelk::model {

namespace {

using profiles::DeviceState;
using profiles::Library;
using profiles::Profile;
using tunnel::TunnelConfiguration;
using tunnel::TunnelEffect;
using tunnel::TunnelEvent;
using tunnel::TunnelFailure;
using tunnel::TunnelState;

// The VPN configuration's name when its profile is no longer in the library.
constexpr std::string_view kFallbackConfigurationName = "Trelk proxy";

// Whole milliseconds of an interval, truncated toward zero.
std::int64_t milliseconds(runtime::Duration interval) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
}

}  // namespace

std::shared_ptr<TrelkModel> TrelkModel::make(Services services, logging::TrelkLogger log) {
  return std::make_shared<TrelkModel>(std::move(services), std::move(log));
}

TrelkModel::TrelkModel(Services services, logging::TrelkLogger log)
    : clockTick_(values::Date::fromSystemClock(services.wallClock.now())),
      main_(services.main),
      wallClock_(services.wallClock),
      storage_(std::move(services.storage)),
      tunnel_(std::move(services.tunnel)),
      log_(std::move(log)),
      timeouts_(services.timeouts) {}

TrelkModel::~TrelkModel() {
  if (clockTask_) clockTask_->cancel();
}

// Observed members.

void TrelkModel::noteRead(Member member) const {
  if (reads_ != nullptr) reads_->insert(member);
}

void TrelkModel::notify(Member member) {
  // A copy: an observer may add or remove observers.
  auto observers = observers_;
  for (auto& [id, observer] : observers) observer(member);
}

template <class T>
void TrelkModel::assign(T& field, T value, Member member) {
  const bool changed = !(field == value);
  field = std::move(value);
  if (changed) notify(member);
}

const Library& TrelkModel::library() const {
  noteRead(Member::library);
  return library_;
}
const DeviceState& TrelkModel::deviceState() const {
  noteRead(Member::deviceState);
  return deviceState_;
}
const TunnelState& TrelkModel::state() const {
  noteRead(Member::state);
  return state_;
}
values::Date TrelkModel::clockTick() const {
  noteRead(Member::clockTick);
  return clockTick_;
}
const std::optional<std::string>& TrelkModel::errorMessage() const {
  noteRead(Member::errorMessage);
  return errorMessage_;
}
const std::optional<profiles::LibraryConflict>& TrelkModel::conflict() const {
  noteRead(Member::conflict);
  return conflict_;
}
const std::optional<values::Uuid>& TrelkModel::activeProfileID() const {
  noteRead(Member::activeProfileID);
  return activeProfileID_;
}

void TrelkModel::setErrorMessage(std::optional<std::string> message) {
  assign(errorMessage_, std::move(message), Member::errorMessage);
}
void TrelkModel::setConflict(std::optional<profiles::LibraryConflict> conflict) {
  assign(conflict_, std::move(conflict), Member::conflict);
}
void TrelkModel::setDeviceState(DeviceState state) {
  assign(deviceState_, std::move(state), Member::deviceState);
}
void TrelkModel::setSelectedProfileID(std::optional<values::Uuid> id) {
  deviceState_.selectedProfileID = id;
  notify(Member::deviceState);
}
void TrelkModel::setTunnelLogCursor(std::optional<std::uint64_t> cursor) {
  deviceState_.tunnelLogCursor = cursor;
  notify(Member::deviceState);
}

std::uint64_t TrelkModel::addObserver(Observer observer) {
  const auto id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void TrelkModel::removeObserver(std::uint64_t id) { observers_.erase(id); }

std::set<Member> TrelkModel::readsDuring(const std::function<void()>& body) const {
  std::set<Member> reads;
  auto* outer = std::exchange(reads_, &reads);
  body();
  reads_ = outer;
  if (outer != nullptr) outer->insert(reads.begin(), reads.end());
  return reads;
}

values::Date TrelkModel::now() const { return values::Date::fromSystemClock(wallClock_.now()); }

// Start-up.

runtime::Task<void> TrelkModel::prepare() { return prepareRun(weak_from_this()); }

runtime::Task<void> TrelkModel::prepareRun(Weak weak) {
  runtime::TimePoint t0;
  runtime::TimePoint t1;
  {
    auto self = weak.lock();
    if (!self) co_return;
    t0 = self->main_.now();
    self->loadLibrary();
    t1 = self->main_.now();
    if (!self->statusTask_) self->statusTask_ = runtime::spawn(self->main_, watchStatuses(weak));
  }
  co_await loadProfile(weak);
  auto self = weak.lock();
  if (!self) co_return;
  self->log_.notice([&] {
    return "prepare: library in " + std::to_string(milliseconds(t1 - t0)) + "ms, vpn profile in " +
           std::to_string(milliseconds(self->main_.now() - t1)) + "ms, " +
           std::to_string(self->library_.profiles.size()) + " profiles";
  });
}

runtime::Task<void> TrelkModel::watchStatuses(Weak weak) {
  std::optional<runtime::Stream<tunnel::TunnelStatus>> stream;
  {
    auto self = weak.lock();
    if (!self) co_return;
    stream.emplace(std::move(self->tunnel_->statuses()));
  }
  while (true) {
    auto status = co_await stream->next();
    if (!status) co_return;
    if (auto self = weak.lock()) {
      self->send(TunnelEvent::system(*status, self->tunnel_->storedConfiguration()));
    }
  }
}

void TrelkModel::loadLibrary() {
  const auto before = activeConfiguration();
  auto loaded = storage_->loadProfiles();
  if (!loaded) {
    const auto description = loaded.error().description();
    setErrorMessage(description);
    log_.error("failed while reading the library: " + description);
  } else {
    Library next{std::move(*loaded)};
    if (next.profiles.empty()) next.profiles.push_back(Profile::makeDefault());
    assign(library_, std::move(next), Member::library);

    auto device = storage_->loadDeviceState();
    if (library_.profile(device.selectedProfileID) == nullptr) {
      device.selectedProfileID = library_.profiles.front().id;
      storage_->saveDeviceState(device);
    }
    setDeviceState(std::move(device));
  }
  if (activeProfileID_) {
    const Profile* active = library_.profile(activeProfileID_);
    if (active == nullptr || !active->proxy)
      assign(activeProfileID_, std::optional<values::Uuid>(), Member::activeProfileID);
  }
  const auto after = activeConfiguration();
  if (before != after) send(TunnelEvent::activeConfigChanged(after));
}

// The tunnel driver.

std::vector<TunnelEffect> TrelkModel::apply(const TunnelEvent& event) {
  auto [next, effects] = state_.reduce(event, now());
  if (state_.holdsTunnel() && next.isSettled()) effects.push_back(TunnelEffect::dropActive());
  transition(std::move(next));
  return effects;
}

void TrelkModel::transition(TunnelState next) {
  if (next == state_) return;
  const bool hadSince = state_.since().has_value();
  log_.debug([&] { return "tunnel " + state_.description() + " -> " + next.description(); });
  const bool wasAuthorizing = state_.kind() == TunnelState::Case::authorizing;
  state_ = std::move(next);
  ++epoch_;
  if (state_.kind() == TunnelState::Case::authorizing && !wasAuthorizing) authorizingSince_ = epoch_;
  notify(Member::state);

  if (watchdog_) watchdog_->cancel();
  watchdog_.reset();
  if (auto limit = watchdogTimeout(state_)) {
    watchdog_ = runtime::spawn(main_, watchdogRun(weak_from_this(), *limit, state_));
  }

  const bool hasSince = state_.since().has_value();
  if (hasSince && !hadSince) {
    restartClock();
  } else if (!hasSince && hadSince) {
    if (clockTask_) clockTask_->cancel();
    clockTask_.reset();
  }
}

std::optional<runtime::Duration> TrelkModel::watchdogTimeout(const TunnelState& state) const {
  switch (state.kind()) {
    case TunnelState::Case::starting:
      return timeouts_.start;
    case TunnelState::Case::connecting:
      return timeouts_.connect;
    default:
      return std::nullopt;
  }
}

runtime::Task<void> TrelkModel::watchdogRun(Weak weak, runtime::Duration limit, TunnelState armedFor) {
  // A cancelled sleep ends early; the checks below then find the watchdog cancelled or out of date.
  (void)co_await runtime::sleepFor(limit);
  const bool wasCancelled = co_await runtime::cancelled();
  if (wasCancelled) co_return;
  auto self = weak.lock();
  if (!self || !(self->state_ == armedFor)) co_return;
  const auto status = self->tunnel_->currentStatus();
  self->log_.error(
      [&] { return "the tunnel did not answer in time; the system says " + std::string(name(status)); });
  self->send(TunnelEvent::deadline(status));
}

void TrelkModel::restartClock() {
  if (clockTask_) clockTask_->cancel();
  clockTask_ = runtime::spawn(main_, clockRun(weak_from_this()));
}

runtime::Task<void> TrelkModel::clockRun(Weak weak) {
  while (true) {
    const bool wasCancelled = co_await runtime::cancelled();
    if (wasCancelled) co_return;
    if (auto self = weak.lock()) self->assign(self->clockTick_, self->now(), Member::clockTick);
    (void)co_await runtime::sleepFor(std::chrono::seconds(1));
  }
}

void TrelkModel::send(const TunnelEvent& event) {
  auto effects = apply(event);
  if (effects.empty()) return;
  inFlight_ = runtime::spawn(main_, runEffects(weak_from_this(), std::move(effects), epoch_));
}

runtime::Task<void> TrelkModel::runEffects(Weak weak, Effects effects, std::uint64_t epoch) {
  for (auto& effect : effects) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (self->epoch_ != epoch) {
        self->log_.debug([&] { return "dropping a stale effect: " + effect.description(); });
        co_return;
      }
    }
    co_await perform(weak, std::move(effect), epoch);
  }
}

runtime::Task<void> TrelkModel::applyAndFollow(Weak weak, TunnelEvent event) {
  Effects effects;
  std::uint64_t epoch = 0;
  {
    auto self = weak.lock();
    if (!self) co_return;
    effects = self->apply(event);
    epoch = self->epoch_;
  }
  co_await runEffects(weak, std::move(effects), epoch);
}

TunnelButton TrelkModel::button() const { return TunnelButton(state(), tunnelButtonSelection()); }

runtime::Task<void> TrelkModel::tunnelButtonTapped() { return tapped(weak_from_this()); }

runtime::Task<void> TrelkModel::tapped(Weak weak) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->button().action == TunnelButton::Action::disconnect) {
      self->log_.notice("stopping tunnel on user request");
      self->setActiveProfile(std::nullopt);
      self->send(TunnelEvent::activeConfigChanged(self->activeConfiguration()));
      co_return;
    }
  }
  co_await connect(weak);
}

runtime::Task<void> TrelkModel::connect(Weak weak) {
  std::optional<TunnelConfiguration> configuration;
  {
    auto self = weak.lock();
    if (!self) co_return;
    const Profile* selected = self->library_.profile(self->deviceState_.selectedProfileID);
    if (selected == nullptr || !selected->proxy) {
      self->setErrorMessage(std::string(texts::addProxyFirst));
      co_return;
    }
    self->setErrorMessage(std::nullopt);
    self->setActiveProfile(selected->id);
    configuration = self->activeConfiguration();
  }
  co_await applyAndFollow(weak, TunnelEvent::activeConfigChanged(std::move(configuration)));
}

void TrelkModel::stopOnQuit() {
  if (button().action != TunnelButton::Action::disconnect) return;
  log_.notice("stopping tunnel because the app is quitting");
  setActiveProfile(std::nullopt);
  const auto effects = apply(TunnelEvent::activeConfigChanged(activeConfiguration()));
  for (const auto& effect : effects) {
    if (effect == TunnelEffect::stopTunnel()) {
      tunnel_->stop();
      break;
    }
  }
}

std::optional<TunnelConfiguration> TrelkModel::activeConfiguration() const {
  const Profile* profile = library_.profile(activeProfileID_);
  if (profile == nullptr || !profile->proxy) return std::nullopt;
  return TunnelConfiguration{profile->id, profile->proxy->normalized()};
}

void TrelkModel::setActiveProfile(std::optional<values::Uuid> id) {
  const Profile* profile = library_.profile(id);
  std::optional<values::Uuid> next;
  if (profile != nullptr && profile->proxy) next = id;
  assign(activeProfileID_, std::move(next), Member::activeProfileID);
}

TunnelButton::Selection TrelkModel::tunnelButtonSelection() const {
  const Profile* selected = library().profile(deviceState().selectedProfileID);
  if (selected == nullptr || !selected->proxy) return TunnelButton::Selection::none;
  const auto& active = activeProfileID();
  if (!active || *active == selected->id) return TunnelButton::Selection::current;
  return TunnelButton::Selection::other;
}

// Effect execution.

runtime::Task<void> TrelkModel::perform(Weak weak, TunnelEffect effect, std::uint64_t epoch) {
  switch (effect.kind()) {
    case TunnelEffect::Case::launch:
      co_await launch(weak, *effect.configuration(), epoch);
      co_return;
    case TunnelEffect::Case::authorize:
      co_await authorize(weak, *effect.configuration(), epoch);
      co_return;
    case TunnelEffect::Case::adoptActive:
    case TunnelEffect::Case::dropActive: {
      auto self = weak.lock();
      if (!self) co_return;
      self->setActiveProfile(effect.profileID());
      const auto configuration = self->activeConfiguration();
      self.reset();
      co_await applyAndFollow(weak, TunnelEvent::activeConfigChanged(configuration));
      co_return;
    }
    case TunnelEffect::Case::stopTunnel:
      if (auto self = weak.lock()) self->tunnel_->stop();
      co_return;
    case TunnelEffect::Case::clearConfiguration: {
      std::shared_ptr<tunnel::TunnelService> service;
      if (auto self = weak.lock()) service = self->tunnel_;
      if (service) co_await service->clearConfiguration();
      co_return;
    }
    case TunnelEffect::Case::loadProfile:
      co_await loadProfile(weak);
      co_return;
    case TunnelEffect::Case::querySystem:
      if (auto self = weak.lock()) self->sendSystem();
      co_return;
  }
}

void TrelkModel::sendSystem() {
  send(TunnelEvent::system(tunnel_->currentStatus(), tunnel_->storedConfiguration()));
}

std::string TrelkModel::configurationName(const TunnelConfiguration& configuration) const {
  const Profile* profile = library_.profile(configuration.profileID);
  if (profile == nullptr) return std::string(kFallbackConfigurationName);
  return profile->name;
}

void TrelkModel::abandonStart() {
  log_.notice("the start was cancelled while saving the VPN profile, not starting the tunnel");
  sendSystem();
}

runtime::Task<void> TrelkModel::launch(Weak weak, TunnelConfiguration configuration, std::uint64_t epoch) {
  std::shared_ptr<tunnel::TunnelService> service;
  std::string name;
  {
    auto self = weak.lock();
    if (!self) co_return;
    service = self->tunnel_;
    name = self->configurationName(configuration);
  }
  auto saved = co_await service->saveConfiguration(configuration, std::move(name));
  std::optional<std::string> failure;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->epoch_ != epoch) {
      self->abandonStart();
      co_return;
    }
    if (!saved) {
      failure = saved.error().localizedDescription;
    } else if (auto started = service->start(); !started) {
      failure = started.error().localizedDescription;
    } else {
      self->log_.notice([&] { return "starting tunnel: " + configuration.config.redactedDescription(); });
      co_return;
    }
    self->log_.error("failed while starting the tunnel: " + *failure);
  }
  co_await applyAndFollow(weak, TunnelEvent::startFailed(TunnelFailure::withDetail(*failure)));
}

runtime::Task<void> TrelkModel::authorize(Weak weak, TunnelConfiguration configuration, std::uint64_t epoch) {
  std::shared_ptr<tunnel::TunnelService> service;
  std::string name;
  {
    auto self = weak.lock();
    if (!self) co_return;
    service = self->tunnel_;
    name = self->configurationName(configuration);
  }
  auto saved = co_await service->saveConfiguration(configuration, std::move(name));
  {
    auto self = weak.lock();
    if (!self) co_return;
    // The user's answer to the system's request settles the authorization itself. While the model
    // is still in the `authorizing` this save began (only the configuration changed meanwhile), the
    // answer is acted on: the state machine ignores a status in `authorizing`, so abandoning here
    // would leave it waiting for a save that is over. Once it has left `authorizing`, the start is
    // withdrawn.
    const bool sameAuthorization =
        self->state_.kind() == TunnelState::Case::authorizing && self->authorizingSince_ == epoch;
    if (self->epoch_ != epoch && !sameAuthorization) {
      self->abandonStart();
      co_return;
    }
    if (!saved) {
      const auto& description = saved.error().localizedDescription;
      self->setErrorMessage(description);
      self->log_.error("failed while saving the VPN profile: " + description);
    }
  }
  if (saved) {
    co_await applyAndFollow(weak, TunnelEvent::authorized());
  } else {
    co_await applyAndFollow(
        weak, TunnelEvent::startFailed(TunnelFailure::withDetail(saved.error().localizedDescription)));
  }
}

runtime::Task<void> TrelkModel::loadProfile(Weak weak) {
  std::shared_ptr<tunnel::TunnelService> service;
  if (auto self = weak.lock()) service = self->tunnel_;
  if (!service) co_return;
  auto loaded = co_await service->load();
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (loaded) {
      self->sendSystem();
      co_return;
    }
    const auto& description = loaded.error().localizedDescription;
    self->setErrorMessage(description);
    self->log_.error("failed while loading the VPN profile: " + description);
  }
  co_await applyAndFollow(weak, TunnelEvent::profileUnreadable());
}

}  // namespace trelk::model
