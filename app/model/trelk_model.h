// The single owner of the application's state: the profile library, the device state, the tunnel
// state with its epoch, watchdog and clock, the error and conflict the screens show, and the active
// profile. Every screen reads it and every user operation on the tunnel is one of its operations.
//
// Main thread only. The model lives in a shared pointer; every task it starts holds it weakly and
// ends, or does nothing, once the model is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checker/core_checker.h"
#include "logging/logger.h"
#include "model/tunnel_button.h"
#include "profiles/library_storage.h"
#include "profiles/profile.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/task.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/tunnel_state.h"
#include "values/date.h"
#include "values/uuid.h"

namespace trelk::model {

// The observed members, named in change notifications and read tracking.
enum class Member { library, deviceState, state, clockTick, errorMessage, conflict, activeProfileID };

class TrelkModel : public std::enable_shared_from_this<TrelkModel> {
 public:
  struct Services {
    runtime::Executor& main;
    const runtime::Clock& wallClock;  // the time stamps of states and clock ticks
    std::shared_ptr<profiles::LibraryStorage> storage;
    std::shared_ptr<tunnel::TunnelService> tunnel;
    std::shared_ptr<checker::ProxyChecker> proxyChecker;
    tunnel::TunnelTimeouts timeouts;
  };
  using Observer = std::function<void(Member)>;
  // A check's outcome as the home screen shows it: a result, nothing (nothing to check, or the
  // profile's proxy changed meanwhile), or the checker's error.
  using CheckProxyOutcome = std::expected<std::optional<profiles::ProxyCheckResult>, checker::CheckError>;

  // Reads nothing and starts nothing: the model begins in `loading` with an empty library.
  static std::shared_ptr<TrelkModel> make(
      Services services, logging::TrelkLogger log = logging::TrelkLogger(logging::kModelCategory));
  TrelkModel(Services services, logging::TrelkLogger log);
  TrelkModel(const TrelkModel&) = delete;
  TrelkModel& operator=(const TrelkModel&) = delete;
  // Stops the clock; every other task finds the model gone when it next wakes.
  ~TrelkModel();

  // Observed members. A whole assignment notifies only when the value differs; a change to one field
  // in place always notifies.
  const profiles::Library& library() const;
  const profiles::DeviceState& deviceState() const;
  const tunnel::TunnelState& state() const;
  values::Date clockTick() const;
  const std::optional<std::string>& errorMessage() const;
  const std::optional<profiles::LibraryConflict>& conflict() const;
  const std::optional<values::Uuid>& activeProfileID() const;

  void setErrorMessage(std::optional<std::string> message);
  void setConflict(std::optional<profiles::LibraryConflict> conflict);
  void setDeviceState(profiles::DeviceState state);
  void setSelectedProfileID(std::optional<values::Uuid> id);
  void setTunnelLogCursor(std::optional<std::uint64_t> cursor);

  // Called with each member that changed. Gives an identifier for removeObserver.
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t id);
  // The observed members that `body` read, so that a view is redrawn when one of them changes.
  std::set<Member> readsDuring(const std::function<void()>& body) const;

  std::uint64_t epoch() const { return epoch_; }
  // The checker the model was built with; the profile editor checks through it without recording.
  const std::shared_ptr<checker::ProxyChecker>& proxyChecker() const { return proxyChecker_; }

  // Loads the library, starts the status and log listeners (once), loads the VPN configuration and
  // feeds its status to the state machine. May run again each time the main content is shown.
  runtime::Task<void> prepare();

  // Reads the profiles and the device state, repairs the selection and the active profile, and tells
  // the state machine when the configuration the tunnel should run has changed. Never fails: a
  // storage failure becomes the error message and a log line.
  void loadLibrary();
  // Hands the tunnel-log records past the stored cursor to their handling and moves the cursor, in
  // storage and in the device state, past the last of them.
  void readTunnelLog();

  // Profile operations. Each successful change reloads the library; a save that lost a race leaves
  // its conflict in `conflict`, any other failure its description in `errorMessage`.
  //
  // The profile shown on the home screen; an identifier the library does not hold changes nothing.
  void selectProfile(const values::Uuid& id);
  // True when there was nothing to change or the change was stored.
  bool saveEditedProfile(const profiles::Profile& snapshot, std::string name,
                         std::optional<profiles::ProxyConfig> proxy);
  // The profile as stored, or none.
  std::optional<profiles::Profile> saveProfile(const profiles::Profile& profile);
  // Stores the in-memory default first, as a record of its own, while the library shows it.
  std::optional<profiles::Profile> saveNewProfile(std::string name,
                                                  std::optional<profiles::ProxyConfig> proxy);
  void deleteProfile(const values::Uuid& id);
  // Every record goes, those that no longer decode included; a failure does not stop the others, and
  // the first one is given back after the library was reloaded.
  std::expected<void, profiles::KeychainError> deleteAllProfiles();

  // Checks the profile's proxy and keeps the result on the profile while it still has that proxy.
  runtime::Task<CheckProxyOutcome> checkProxy(values::Uuid profileID);
  // Whether the library's profile has `checked` as its proxy now, both normalized.
  bool profileStillHasProxy(const profiles::ProxyConfig& checked, const values::Uuid& profileID) const;
  // Stores a result with an exit address on the profile; the stored profile, or none.
  std::optional<profiles::Profile> recordCheck(const profiles::ProxyCheckResult& result,
                                               const values::Uuid& profileID,
                                               const profiles::ProxyConfig& checked);

  // The transition and its bookkeeping; gives the effects without running them.
  std::vector<tunnel::TunnelEffect> apply(const tunnel::TunnelEvent& event);
  // apply, then the effects in a task of their own; returns at once.
  void send(const tunnel::TunnelEvent& event);

  // The connect button's one action: connect the selected profile or stop the tunnel.
  runtime::Task<void> tunnelButtonTapped();
  // The button's stop, for the button and the uninstaller: only where the button's action is
  // disconnect, logs the user's request, clears the active profile and sends the change, whose
  // stop runs in a task of its own. Whether it did.
  bool stopOnUserRequest();
  // At quit: stops the tunnel only where the button would, without waiting for anything.
  void stopOnQuit();

  // The active profile's identifier with its normalized proxy, or none.
  std::optional<tunnel::TunnelConfiguration> activeConfiguration() const;
  // Becomes `id` only when that profile exists and has a proxy; none otherwise.
  void setActiveProfile(std::optional<values::Uuid> id);
  TunnelButton::Selection tunnelButtonSelection() const;

  // The tunnel service the model was made with.
  const std::shared_ptr<tunnel::TunnelService>& tunnel() const { return tunnel_; }

  // The VPN configuration's name for `configuration`: its profile's name, or "Trelk proxy".
  std::string configurationName(const tunnel::TunnelConfiguration& configuration) const;

 private:
  using Weak = std::weak_ptr<TrelkModel>;
  using Effects = std::vector<tunnel::TunnelEffect>;

  void noteRead(Member member) const;
  void notify(Member member);
  template <class T>
  void assign(T& field, T value, Member member);

  values::Date now() const;
  void transition(tunnel::TunnelState next);
  std::optional<runtime::Duration> watchdogTimeout(const tunnel::TunnelState& state) const;
  // Whether the model is still in the `authorizing` it entered at `epoch`: the first save asked for
  // then is owed an answer however often the configuration changed since, since only that answer
  // moves the state on.
  bool stillAuthorizing(std::uint64_t epoch) const;
  void restartClock();
  void abandonStart();
  void sendSystem();
  TunnelButton button() const;
  void handleLogEntry(const tunnel::TunnelLogEntry& entry);
  void handleStartCheck(const tunnel::TunnelLogEvent::StartCheck& record);
  // Stores a check on the profile; the stored profile, none when storage declined or failed.
  std::optional<profiles::Profile> storeCheck(const profiles::ProxyCheck& check,
                                              const values::Uuid& profileID,
                                              const profiles::ProxyConfig& proxy);
  profiles::Profile newProfile(std::string name, std::optional<profiles::ProxyConfig> proxy) const;

  static runtime::Task<void> effectRun(Weak weak, Effects effects, std::uint64_t epoch);
  static runtime::Task<void> runEffects(Weak weak, Effects effects, std::uint64_t epoch);
  static runtime::Task<void> perform(Weak weak, tunnel::TunnelEffect effect, std::uint64_t epoch);
  // apply, then its effects in the calling task under the epoch rule.
  static runtime::Task<void> applyAndFollow(Weak weak, tunnel::TunnelEvent event);
  static runtime::Task<void> launch(Weak weak, tunnel::TunnelConfiguration configuration,
                                    std::uint64_t epoch);
  static runtime::Task<void> authorize(Weak weak, tunnel::TunnelConfiguration configuration,
                                       std::uint64_t epoch);
  static runtime::Task<void> loadProfile(Weak weak);
  static runtime::Task<void> connect(Weak weak);
  static runtime::Task<void> tapped(Weak weak);
  static runtime::Task<void> prepareRun(Weak weak);
  static runtime::Task<void> watchStatuses(Weak weak);
  static runtime::Task<void> watchLogUpdates(Weak weak);
  static runtime::Task<CheckProxyOutcome> checkRun(Weak weak, values::Uuid profileID);
  static runtime::Task<void> watchdogRun(Weak weak, runtime::Duration limit, tunnel::TunnelState armedFor);
  static runtime::Task<void> clockRun(Weak weak);

  // Observed.
  profiles::Library library_;
  profiles::DeviceState deviceState_;
  tunnel::TunnelState state_ = tunnel::TunnelState::loading();
  values::Date clockTick_;
  std::optional<std::string> errorMessage_;
  std::optional<profiles::LibraryConflict> conflict_;
  // Services, never replaced.
  runtime::Executor& main_;
  const runtime::Clock& wallClock_;
  std::shared_ptr<profiles::LibraryStorage> storage_;
  std::shared_ptr<tunnel::TunnelService> tunnel_;
  std::shared_ptr<checker::ProxyChecker> proxyChecker_;
  logging::TrelkLogger log_;
  tunnel::TunnelTimeouts timeouts_;
  // Observed.
  std::optional<values::Uuid> activeProfileID_;
  // Bookkeeping.
  std::uint64_t epoch_ = 0;
  // The epoch at which the model last entered `authorizing`, where the first save was asked for.
  std::uint64_t authorizingSince_ = 0;
  runtime::TaskHandle inFlight_;
  std::optional<runtime::TaskHandle> statusTask_;
  std::optional<runtime::TaskHandle> logTask_;
  std::optional<runtime::TaskHandle> watchdog_;
  std::optional<runtime::TaskHandle> clockTask_;

  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
  mutable std::set<Member>* reads_ = nullptr;
};

}  // namespace trelk::model
