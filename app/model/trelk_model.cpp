/*
 * Drives the tunnel's state and the profile library behind it. An event enters through `send` or
 * `applyAndFollow`; `apply` asks the state machine for the next state and a list of effects, and
 * `runEffects` performs those in a coroutine, whose results come back as new events. Each change
 * of state raises `epoch_`, by which a coroutine that has waited finds out that its work is out of
 * date. Changes to stored profiles are followed by `loadLibrary`, which turns a changed active
 * configuration into an event too. Coroutines keep a weak pointer to the model and lock it between
 * waits, so `prepare` is what sets the long-running ones going.
 */
#include "model/trelk_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "values/localized.h"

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

// The text of a storage failure that is not a conflict.
template <class Error>
std::string storageFailure(const Error& error) {
  // Any alternative other than these two makes `std::get` throw, which is why `saveProfile` takes
  // the conflict out of its error before it calls this.
  if (const auto* keychain = std::get_if<profiles::KeychainError>(&error)) return keychain->description();
  return std::get<profiles::UnstorableProfile>(error).description();
}

// Hands each element of one of the service's streams to `handle` while the model exists, until the
// stream finishes. Holds the stream, never the model.
template <class T, class Handle>
runtime::Task<void> follow(std::weak_ptr<TrelkModel> weak, runtime::Stream<T> stream, Handle handle) {
  // The strong reference lives for one call of `handle` and is gone before the next wait. Elements
  // that arrive after the model's end are taken and discarded until the stream finishes.
  while (true) {
    auto element = co_await stream.next();
    if (!element) co_return;
    if (auto self = weak.lock()) handle(*self, *element);
  }
}

}  // namespace

// The model has to be owned by a shared pointer: its coroutines start from `weak_from_this()`,
// which is empty otherwise, and they would end at their first lock without doing anything.
std::shared_ptr<TrelkModel> TrelkModel::make(Services services, logging::TrelkLogger log) {
  return std::make_shared<TrelkModel>(std::move(services), std::move(log));
}

// The first tick is read from the parameter rather than through `now()`, so it does not depend on
// `wallClock_` being initialized already. No task is started here, because `weak_from_this()`
// yields nothing until construction is over.
TrelkModel::TrelkModel(Services services, logging::TrelkLogger log)
    : clockTick_(values::Date::fromSystemClock(services.wallClock.now())),
      main_(services.main),
      wallClock_(services.wallClock),
      storage_(std::move(services.storage)),
      tunnel_(std::move(services.tunnel)),
      proxyChecker_(std::move(services.proxyChecker)),
      log_(std::move(log)),
      timeouts_(services.timeouts) {}

TrelkModel::~TrelkModel() {
  // `clockRun` leaves its loop on cancellation alone. With the model gone it would skip the tick
  // but keep waking every second.
  if (clockTask_) clockTask_->cancel();
}

// Observed members.

void TrelkModel::noteRead(Member member) const {
  // Reads are recorded while `readsDuring` is on the stack; at other times the pointer is null and
  // a getter just returns its value.
  if (reads_ != nullptr) reads_->insert(member);
}

void TrelkModel::notify(Member member) {
  // A copy: an observer may add or remove observers.
  auto observers = observers_;
  // Since the round runs over the copy, an observer removed during it may still be called, and one
  // added during it waits for the next change.
  for (auto& [id, observer] : observers) observer(member);
}

// Stores the value before notifying, so an observer that reads the member back sees the new one.
// The comparison has to come before the move. Setting an equal value, such as clearing an error
// message that is already empty, notifies nobody.
template <class T>
void TrelkModel::assign(T& field, T value, Member member) {
  const bool changed = !(field == value);
  field = std::move(value);
  if (changed) notify(member);
}

// The getters record the read; code that uses the field directly does not. Whatever an observer's
// result depends on must therefore be read through the getters.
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
// Changes the copy in memory and notifies without comparing; `selectProfile` has already ruled out
// an equal id and does the saving itself.
void TrelkModel::setSelectedProfileID(std::optional<values::Uuid> id) {
  deviceState_.selectedProfileID = id;
  notify(Member::deviceState);
}
void TrelkModel::setTunnelLogCursor(std::optional<std::uint64_t> cursor) {
  deviceState_.tunnelLogCursor = cursor;
  notify(Member::deviceState);
}

// Ids count upward and are not handed out again after a removal, so an old id cannot remove a
// newer observer.
std::uint64_t TrelkModel::addObserver(Observer observer) {
  const auto id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void TrelkModel::removeObserver(std::uint64_t id) { observers_.erase(id); }

// Calls may nest. The inner call collects into its own set, puts the outer set back and then adds
// its reads to it: if the inner body reads `state` and the outer one reads `library`, the inner
// result is {state} and the outer result is {library, state}.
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

// The strong reference is confined to the block, so that waiting for the VPN profile does not keep
// the model alive. The library is loaded before anything that can deliver a status or a log entry,
// since both are matched against its profiles.
runtime::Task<void> TrelkModel::prepareRun(Weak weak) {
  runtime::TimePoint t0;
  runtime::TimePoint t1;
  {
    auto self = weak.lock();
    if (!self) co_return;
    t0 = self->main_.now();
    self->loadLibrary();
    t1 = self->main_.now();
    // The checks let `prepare` run again without a second follower on the same stream.
    if (!self->statusTask_) self->statusTask_ = runtime::spawn(self->main_, watchStatuses(weak));
    if (!self->logTask_) self->logTask_ = runtime::spawn(self->main_, watchLogUpdates(weak));
  }
  co_await loadProfile(weak);
  auto self = weak.lock();
  if (!self) co_return;
  self->readTunnelLog();
  self->log_.notice([&] {
    return "prepare: library in " + std::to_string(milliseconds(t1 - t0)) + "ms, vpn profile in " +
           std::to_string(milliseconds(self->main_.now() - t1)) + "ms, " +
           std::to_string(self->library_.profiles.size()) + " profiles";
  });
}

runtime::Task<void> TrelkModel::watchStatuses(Weak weak) {
  // The optional lets the stream be taken while the model is locked and followed after the lock is
  // released.
  std::optional<runtime::Stream<tunnel::TunnelStatus>> stream;
  {
    auto self = weak.lock();
    if (!self) co_return;
    stream.emplace(std::move(self->tunnel_->statuses()));
  }
  co_await follow(weak, std::move(*stream), [](TrelkModel& model, tunnel::TunnelStatus status) {
    // The stored configuration is read when the status is handled, so the event pairs the status
    // with what is stored at that moment.
    model.send(TunnelEvent::system(status, model.tunnel_->storedConfiguration()));
  });
}

runtime::Task<void> TrelkModel::watchLogUpdates(Weak weak) {
  std::optional<runtime::Stream<tunnel::LogUpdate>> stream;
  {
    auto self = weak.lock();
    if (!self) co_return;
    stream.emplace(std::move(self->tunnel_->logUpdates()));
  }
  // The update serves as a wake-up call: its content is ignored, and `readTunnelLog` fetches
  // whatever follows the stored cursor.
  co_await follow(weak, std::move(*stream),
                  [](TrelkModel& model, tunnel::LogUpdate) { model.readTunnelLog(); });
}

// Replaces the library and device state with what storage holds, then reports a changed active
// configuration. A failed read leaves the old library in place and sets the error message.
// Observers are notified along the way, so pointers and iterators into `library_` must not be used
// across a call.
void TrelkModel::loadLibrary() {
  const auto before = activeConfiguration();
  auto loaded = storage_->loadProfiles();
  if (!loaded) {
    const auto description = loaded.error().description();
    setErrorMessage(description);
    log_.error("failed while reading the library: " + description);
  } else {
    Library next{std::move(*loaded)};
    // The default profile exists in memory only and is not saved here. It also guarantees that the
    // `front()` below has an element to return.
    if (next.profiles.empty()) next.profiles.push_back(Profile::makeDefault());
    assign(library_, std::move(next), Member::library);

    auto device = storage_->loadDeviceState();
    // A selection that names no profile in the library, for instance one just deleted, falls back
    // to the first profile. The repair is saved at once, so the next read from storage finds it.
    if (library_.profile(device.selectedProfileID) == nullptr) {
      device.selectedProfileID = library_.profiles.front().id;
      storage_->saveDeviceState(device);
    }
    setDeviceState(std::move(device));
  }
  if (activeProfileID_) {
    const Profile* active = library_.profile(activeProfileID_);
    // An id left in place would become active again by itself: once the profile regained a proxy,
    // `activeConfiguration` would return it and the event below would go out without anyone having
    // connected.
    if (active == nullptr || !active->proxy)
      assign(activeProfileID_, std::optional<values::Uuid>(), Member::activeProfileID);
  }
  const auto after = activeConfiguration();
  // A configuration consists of the profile's id and its normalized proxy. Renaming the active
  // profile therefore sends nothing, changing its proxy sends the new configuration, and deleting
  // it sends an empty one.
  if (before != after) send(TunnelEvent::activeConfigChanged(after));
}

// The tunnel log.

void TrelkModel::readTunnelLog() {
  // The stored cursor, not the model's copy: it is the one that survives the process.
  const auto read = tunnel_->readLog(storage_->loadDeviceState().tunnelLogCursor);
  if (read.wasReset) log_.notice("tunnel log started over, reading it from the beginning");
  // Without entries there is no first number to name, so a gap is not logged then.
  if (read.hasGap && !read.entries.empty()) {
    log_.notice("tunnel log lost entries before " + std::to_string(read.entries.front().seq));
  }
  for (const auto& entry : read.entries) handleLogEntry(entry);
  if (read.entries.empty()) return;
  // Read again: handling may have reloaded the library and saved a repaired selection.
  auto device = storage_->loadDeviceState();
  // The cursor moves once all entries are handled. Entries 41 to 43 leave it at 43; if the process
  // ends while 42 is being handled, the old cursor stays stored and the next read starts from
  // there again.
  device.tunnelLogCursor = read.entries.back().seq;
  storage_->saveDeviceState(device);
  // The copy in memory must follow, because `selectProfile` saves the whole device state from it
  // and would otherwise write the older cursor back.
  setTunnelLogCursor(device.tunnelLogCursor);
}

void TrelkModel::handleLogEntry(const tunnel::TunnelLogEntry& entry) {
  using Event = tunnel::TunnelLogEvent;
  std::visit(
      [&](const auto& event) {
        using E = std::decay_t<decltype(event)>;
        const auto session = [&] { return "tunnel session " + entry.session.string(); };
        if constexpr (std::is_same_v<E, Event::SessionStarted>) {
          log_.notice([&] { return session() + " started with profile " + event.profileID.string(); });
        } else if constexpr (std::is_same_v<E, Event::StartCheck>) {
          handleStartCheck(event);
        } else if constexpr (std::is_same_v<E, Event::Failed>) {
          log_.notice([&] {
            return session() + " failed at " + std::string(tunnel::text(event.stage)) + ": " + event.reason;
          });
        } else if constexpr (std::is_same_v<E, Event::Stopped>) {
          log_.notice([&] { return session() + " stopped, reason " + std::to_string(event.reason); });
        } else {
          // A new event type without a branch of its own fails to compile here instead of being
          // logged as unknown.
          static_assert(std::is_same_v<E, Event::Unknown>);
          log_.notice([&] {
            return "tunnel log entry " + std::to_string(entry.seq) + " of unknown type " + event.type +
                   ", skipped";
          });
        }
      },
      entry.event.payload);
}

// Records a check made by the tunnel, provided the profile still has the proxy that was checked.
// The fingerprint in the record decides this, as the profile may have been edited between the
// check and the reading of the log.
void TrelkModel::handleStartCheck(const tunnel::TunnelLogEvent::StartCheck& record) {
  const Profile* profile = library_.profile(record.profileID);
  if (profile == nullptr || !profile->proxy || profile->proxy->fingerprint() != record.proxyFingerprint) {
    log_.notice([&] {
      return "tunnel checked a proxy profile " + record.profileID.string() +
             " no longer has, dropping the result";
    });
    return;
  }
  // Copied first: an observer of the error message may reload the library under the pointer.
  const profiles::ProxyConfig proxy = *profile->proxy;
  log_.notice([&] { return "tunnel checked profile " + record.profileID.string() + " at start"; });
  // Cleared before the check is stored, so that a message set by a failure in `storeCheck` remains
  // visible.
  setErrorMessage(std::nullopt);
  if (storeCheck(record.check, record.profileID, proxy)) loadLibrary();
}

// Returns the stored profile, or nothing once the failure has been shown and logged. `library_` is
// left as it was; both callers reload it after a success.
std::optional<Profile> TrelkModel::storeCheck(const profiles::ProxyCheck& check,
                                              const values::Uuid& profileID,
                                              const profiles::ProxyConfig& proxy) {
  auto stored = storage_->recordCheck(check, profileID, proxy);
  if (stored) return *std::move(stored);
  const auto description = storageFailure(stored.error());
  setErrorMessage(description);
  log_.error("failed while recording the proxy check: " + description);
  return std::nullopt;
}

// Profile operations.

void TrelkModel::selectProfile(const values::Uuid& id) {
  if (deviceState_.selectedProfileID == id) return;
  // An unknown id is ignored, which keeps the selection on a profile that exists.
  if (library_.profile(id) == nullptr) return;
  // Selecting does not touch the active profile: a running tunnel keeps its own, and the button's
  // selection becomes `other`.
  setSelectedProfileID(id);
  storage_->saveDeviceState(deviceState_);
}

// Returns true without writing when nothing was changed. Otherwise the copy is made from the
// snapshot and not from `library_`, so the save carries the revision the edit began with. False
// covers a conflict as well as a storage failure.
bool TrelkModel::saveEditedProfile(const Profile& snapshot, std::string name,
                                   std::optional<profiles::ProxyConfig> proxy) {
  if (name == snapshot.name && proxy == snapshot.proxy) return true;
  Profile updated = snapshot;
  updated.name = std::move(name);
  updated.proxy = std::move(proxy);
  return saveProfile(updated).has_value();
}

// Ends in one of three ways: stored, with the library reloaded; a conflict, which goes to
// `conflict_` and sets no error message; or another failure, which is shown and logged. Both
// members are cleared first so that the outcome of an earlier save does not linger.
std::optional<Profile> TrelkModel::saveProfile(const Profile& profile) {
  setErrorMessage(std::nullopt);
  setConflict(std::nullopt);
  auto stored = storage_->save(profile);
  if (stored) {
    loadLibrary();
    return *std::move(stored);
  }
  if (auto* conflict = std::get_if<profiles::LibraryConflict>(&stored.error())) {
    setConflict(std::move(*conflict));
    return std::nullopt;
  }
  const auto description = storageFailure(stored.error());
  setErrorMessage(description);
  log_.error("failed while saving the profile: " + description);
  return std::nullopt;
}

// Builds the record without saving it. Revision 0 and the distant past mark it as not stored yet,
// and `saveNewProfile` recognizes such a profile by its revision.
Profile TrelkModel::newProfile(std::string name, std::optional<profiles::ProxyConfig> proxy) const {
  return Profile{.id = values::Uuid::random(),
                 .name = std::move(name),
                 .proxy = std::move(proxy),
                 .lastCheck = std::nullopt,
                 .revision = 0,
                 .updatedAt = values::Date::distantPast(),
                 .createdAt = now()};
}

// With only the default on display, saving "Work" stores two records: the default's name under a
// fresh id, then "Work". If the first save fails, the second is not tried.
std::optional<Profile> TrelkModel::saveNewProfile(std::string name,
                                                  std::optional<profiles::ProxyConfig> proxy) {
  // A profile never stored is the in-memory default; it becomes a record of its own first, so that
  // it keeps its place at the head of the library.
  const auto unstored = std::find_if(library_.profiles.begin(), library_.profiles.end(),
                                     [](const Profile& shown) { return shown.revision <= 0; });
  // The name is copied into the new record before `saveProfile` reloads the library, after which
  // `unstored` is no longer valid.
  if (unstored != library_.profiles.end() && !saveProfile(newProfile(unstored->name, std::nullopt))) {
    return std::nullopt;
  }
  return saveProfile(newProfile(std::move(name), std::move(proxy)));
}

void TrelkModel::deleteProfile(const values::Uuid& id) {
  setErrorMessage(std::nullopt);
  if (auto removed = storage_->remove(id); !removed) {
    const auto description = removed.error().description();
    setErrorMessage(description);
    log_.error("failed while deleting the profile: " + description);
    return;
  }
  // The reload does the rest: it moves a selection that pointed at the profile, clears the active
  // id if it was this one, and sends the changed configuration to the state machine.
  loadLibrary();
}

// Carries on after a failure so that as much as possible is removed, and returns the first error.
// If the second and third of three profiles fail, the caller gets the second's error. The error is
// returned, not put into `errorMessage_`.
std::expected<void, profiles::KeychainError> TrelkModel::deleteAllProfiles() {
  std::optional<profiles::KeychainError> first;
  const auto remember = [&first](const std::expected<void, profiles::KeychainError>& removed) {
    if (!removed && !first) first = removed.error();
  };
  for (const Profile& profile : library_.profiles) remember(storage_->remove(profile.id));
  // Records that no longer decode are in no library, yet may hold a password.
  remember(storage_->removeAll());
  // Reloaded after a failure too, so the library shows what is still stored. It must wait until
  // the loop is over, as it replaces the vector the loop runs through.
  loadLibrary();
  if (first) return std::unexpected(*first);
  return {};
}

// The proxy check.

runtime::Task<TrelkModel::CheckProxyOutcome> TrelkModel::checkProxy(values::Uuid profileID) {
  return checkRun(weak_from_this(), profileID);
}

// An empty result means there is nothing to report: the model or the proxy is gone, or the proxy
// was changed meanwhile. An error means the check itself failed.
runtime::Task<TrelkModel::CheckProxyOutcome> TrelkModel::checkRun(Weak weak, values::Uuid profileID) {
  std::shared_ptr<checker::ProxyChecker> checker;
  profiles::ProxyConfig checked;
  {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    const Profile* profile = self->library_.profile(profileID);
    if (profile == nullptr || !profile->proxy) co_return std::nullopt;
    checked = profile->proxy->normalized();
    checker = self->proxyChecker_;
  }
  // Copies alone cross this wait. The shared checker outlives the model if need be, and a pointer
  // into the library could be invalidated by a reload.
  auto outcome = co_await checker->check(checked);
  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  const bool unchanged = self->profileStillHasProxy(checked, profileID);
  if (!outcome) {
    // The failure of a proxy the profile no longer has is dropped just as a success is.
    if (!unchanged) co_return std::nullopt;
    co_return std::unexpected(std::move(outcome.error()));
  }
  if (!unchanged) {
    self->log_.notice([&] {
      return "proxy of profile " + profileID.string() + " changed during the check, dropping its result";
    });
    co_return std::nullopt;
  }
  (void)self->recordCheck(*outcome, profileID, checked);
  // The result is returned even if recording it failed; that failure is already in the error
  // message.
  co_return std::optional<profiles::ProxyCheckResult>(*std::move(outcome));
}

// Both sides are normalized, so an edit that normalization evens out does not count as a change.
bool TrelkModel::profileStillHasProxy(const profiles::ProxyConfig& checked,
                                      const values::Uuid& profileID) const {
  const Profile* profile = library_.profile(profileID);
  if (profile == nullptr || !profile->proxy) return false;
  return profile->proxy->normalized() == checked.normalized();
}

std::optional<Profile> TrelkModel::recordCheck(const profiles::ProxyCheckResult& result,
                                               const values::Uuid& profileID,
                                               const profiles::ProxyConfig& checked) {
  // A result without an address is not recorded, and the check stored earlier stays as it is.
  if (!result.ip) return std::nullopt;
  const profiles::ProxyCheck check{.info = *result.ip, .checkedAt = now(), .udp = result.udp};
  setErrorMessage(std::nullopt);
  auto stored = storeCheck(check, profileID, checked);
  if (stored) loadLibrary();
  return stored;
}

// The tunnel driver.

std::vector<TunnelEffect> TrelkModel::apply(const TunnelEvent& event) {
  auto [next, effects] = state_.reduce(event, now());
  // `state_` is still the old state here, so this has to precede `transition`. Going from a state
  // that holds the tunnel to a settled one adds the drop at the end, behind the effects the state
  // machine asked for. Running the list is left to the caller.
  if (state_.holdsTunnel() && next.isSettled()) effects.push_back(TunnelEffect::dropActive());
  transition(std::move(next));
  return effects;
}

void TrelkModel::transition(TunnelState next) {
  // An equal state leaves the epoch alone, so effects under way stay valid and the watchdog keeps
  // its remaining time.
  if (next == state_) return;
  const bool hadSince = state_.since().has_value();
  log_.debug([&] { return "tunnel " + state_.description() + " -> " + next.description(); });
  const bool wasAuthorizing = state_.kind() == TunnelState::Case::authorizing;
  state_ = std::move(next);
  ++epoch_;
  // Remembers the epoch at which `authorizing` was entered. Entered at 5, it stays 5 when a new
  // configuration raises the epoch to 6, so a save begun at 5 still belongs to it. After leaving
  // and entering again at 8, that save no longer does.
  if (state_.kind() == TunnelState::Case::authorizing && !wasAuthorizing) authorizingSince_ = epoch_;
  notify(Member::state);

  // The old watchdog belongs to the state just left. The new one gets a copy of the state it is
  // armed for.
  if (watchdog_) watchdog_->cancel();
  watchdog_.reset();
  if (auto limit = watchdogTimeout(state_)) {
    watchdog_ = runtime::spawn(main_, watchdogRun(weak_from_this(), *limit, state_));
  }

  const bool hasSince = state_.since().has_value();
  // The clock is touched only when a start time appears or disappears; a change between two states
  // that both have one does not disturb the ticking.
  if (hasSince && !hadSince) {
    restartClock();
  } else if (!hasSince && hadSince) {
    if (clockTask_) clockTask_->cancel();
    clockTask_.reset();
  }
}

bool TrelkModel::stillAuthorizing(std::uint64_t epoch) const {
  return state_.kind() == TunnelState::Case::authorizing && authorizingSince_ == epoch;
}

// Two states have a limit. `authorizing` has none, because it lasts until the user answers the
// system.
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
  // Comparing states catches a watchdog whose sleep ended just as the state changed.
  if (!self || !(self->state_ == armedFor)) co_return;
  const auto status = self->tunnel_->currentStatus();
  self->log_.error(
      [&] { return "the tunnel did not answer in time; the system says " + std::string(name(status)); });
  // The deadline carries the system's current status, and the state machine decides what follows
  // from it.
  self->send(TunnelEvent::deadline(status));
}

void TrelkModel::restartClock() {
  if (clockTask_) clockTask_->cancel();
  clockTask_ = runtime::spawn(main_, clockRun(weak_from_this()));
}

// The first tick comes before the first sleep, so the displayed time does not start from an old
// tick. A cancelled sleep returns early and the check at the head of the loop ends the task.
runtime::Task<void> TrelkModel::clockRun(Weak weak) {
  while (true) {
    const bool wasCancelled = co_await runtime::cancelled();
    if (wasCancelled) co_return;
    if (auto self = weak.lock()) self->assign(self->clockTick_, self->now(), Member::clockTick);
    (void)co_await runtime::sleepFor(std::chrono::seconds(1));
  }
}

// The new state is in place when this returns, while the effects run later in a task of their own.
// The epoch is read after `apply`, so it is the one the effects belong to.
void TrelkModel::send(const TunnelEvent& event) {
  auto effects = apply(event);
  if (effects.empty()) return;
  inFlight_ = runtime::spawn(main_, runEffects(weak_from_this(), std::move(effects), epoch_));
}

// Performs the effects in order for as long as the epoch they were made in lasts. Of two effects
// made at epoch 4, the second is dropped if the first leads to epoch 5. An `authorize` is the
// exception: it still runs if only the configuration changed within the same `authorizing`. The
// lock is released before each effect is performed.
runtime::Task<void> TrelkModel::runEffects(Weak weak, Effects effects, std::uint64_t epoch) {
  for (auto& effect : effects) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      const bool owedAuthorization =
          effect.kind() == TunnelEffect::Case::authorize && self->stillAuthorizing(epoch);
      if (self->epoch_ != epoch && !owedAuthorization) {
        self->log_.debug([&] { return "dropping a stale effect: " + effect.description(); });
        // `authorizing` was left without a stop request, waiting for this save to end and report
        // the system's view; with no save to come, the view is reported now.
        if (effect.kind() == TunnelEffect::Case::authorize) self->sendSystem();
        co_return;
      }
    }
    co_await perform(weak, std::move(effect), epoch);
  }
}

// Does what `send` does, but the caller waits for the effects. When an effect calls this, the
// follow-up effects run before the rest of its own list, which is then dropped if the state has
// moved.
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
    if (self->stopOnUserRequest()) co_return;
  }
  co_await connect(weak);
}

// Returns false when the tap is not a request to stop, and `tapped` goes on to connect. The active
// profile is cleared first, so the event carries an empty configuration.
bool TrelkModel::stopOnUserRequest() {
  if (button().action != TunnelButton::Action::disconnect) return false;
  log_.notice("stopping tunnel on user request");
  setActiveProfile(std::nullopt);
  send(TunnelEvent::activeConfigChanged(activeConfiguration()));
  return true;
}

runtime::Task<void> TrelkModel::connect(Weak weak) {
  std::optional<TunnelConfiguration> configuration;
  {
    auto self = weak.lock();
    if (!self) co_return;
    const Profile* selected = self->library_.profile(self->deviceState_.selectedProfileID);
    if (selected == nullptr || !selected->proxy) {
      self->setErrorMessage(values::localized("TrelkModel", "Add a proxy to this profile first"));
      co_return;
    }
    self->setErrorMessage(std::nullopt);
    self->setActiveProfile(selected->id);
    configuration = self->activeConfiguration();
  }
  co_await applyAndFollow(weak, TunnelEvent::activeConfigChanged(std::move(configuration)));
}

// Calls `stop` directly, because a spawned task might not get its turn before the process ends.
// The other effects are left undone, and without a `stopTunnel` among them nothing is stopped.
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

// Keeps the rule that an active id names a library profile with a proxy; any other id clears it.
void TrelkModel::setActiveProfile(std::optional<values::Uuid> id) {
  const Profile* profile = library_.profile(id);
  std::optional<values::Uuid> next;
  if (profile != nullptr && profile->proxy) next = id;
  assign(activeProfileID_, std::move(next), Member::activeProfileID);
}

// Goes through the getters, so an observer of the button learns which members it depends on. With
// A selected, the result is `current` if A or nothing is active and `other` if B is active.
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
      // Released before the wait, which may last through further effects.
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

// Reports the system's present status as an event. The coroutines use it when their own work was
// overtaken and the model's state may no longer match the system.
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

// Saves the configuration and then starts the tunnel, comparing the epoch after the save and again
// after a failed start. Success sends no event: further progress arrives through `watchStatuses`,
// and silence is met by the watchdog.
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
    // Tested before the result of the save, so a failed save that nobody is waiting for any more
    // does not count as a failed start.
    if (self->epoch_ != epoch) {
      self->abandonStart();
      co_return;
    }
    if (!saved) failure = saved.error().localizedDescription;
  }
  if (!failure) {
    auto started = co_await service->start();
    auto self = weak.lock();
    if (!self) co_return;
    if (started) {
      self->log_.notice([&] { return "starting tunnel: " + configuration.config.redactedDescription(); });
      co_return;
    }
    failure = started.error().localizedDescription;
    if (self->epoch_ != epoch) {
      // The state moved on while the system answered: what the system says now is what counts.
      self->log_.error("failed while starting the tunnel: " + *failure);
      self->sendSystem();
      co_return;
    }
  }
  if (auto self = weak.lock()) self->log_.error("failed while starting the tunnel: " + *failure);
  co_await applyAndFollow(weak, TunnelEvent::startFailed(TunnelFailure::withDetail(*failure)));
}

// Saves the configuration, which may ask the user for permission, and starts nothing itself: the
// `authorized` event lets the state machine choose the next effects.
runtime::Task<void> TrelkModel::authorize(Weak weak, TunnelConfiguration configuration, std::uint64_t epoch) {
  std::shared_ptr<tunnel::TunnelService> service;
  std::string name;
  {
    auto self = weak.lock();
    if (!self) co_return;
    service = self->tunnel_;
    // The configuration may have changed since the effect was made; the save asks for the latest.
    if (self->stillAuthorizing(epoch)) configuration = *self->state_.configuration();
    // Looked up after the configuration may have been replaced, so that name and configuration
    // belong to the same profile.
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
    if (self->epoch_ != epoch && !self->stillAuthorizing(epoch)) {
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

// Loads the system's VPN profile, at start-up and as an effect. Success reports the system's view;
// failure sets the message and tells the state machine that the profile is unreadable.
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
