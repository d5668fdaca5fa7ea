// The app's own updater: it fetches the update feed when the user asks and, once the user allowed
// it, once a day by itself; it says whether a check can start now and what the last check found.
//
// Main thread only (the executor's). Automatic checks are off until the user answers the one question
// about them; the answer and the time of the last check are kept in the app's settings, so a day is
// counted across runs. Observers are told of a member only when its value really changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "defaults/defaults.h"
#include "runtime/executor.h"
#include "updates/feed.h"
#include "updates/feed_fetcher.h"

namespace trelk::updates {

inline constexpr std::string_view kAutomaticChecksKey = "updates.automaticChecks";
inline constexpr std::string_view kLastCheckKey = "updates.lastCheck";
inline constexpr runtime::Duration kCheckInterval = std::chrono::hours(24);

// Whether automatic checks are allowed; notAsked until the user answered.
enum class Consent { notAsked, allowed, declined };

// What the last check found, or that one runs.
struct NotChecked {
  friend bool operator==(const NotChecked&, const NotChecked&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct UpdateAvailable {
  Feed feed;
  friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
struct CheckFailed {
  std::string message;
  friend bool operator==(const CheckFailed&, const CheckFailed&) = default;
};
using CheckState = std::variant<NotChecked, Checking, UpToDate, UpdateAvailable, CheckFailed>;

struct CheckStatus {
  CheckState state;
  bool automatic = false;  // whether the check was started by the schedule, not by the user
  friend bool operator==(const CheckStatus&, const CheckStatus&) = default;
};

class Updater {
 public:
  enum class Member { canCheck, status, consent };
  using Observer = std::function<void(Member)>;

  // `current`: the running app's release. `settings`: the app's own settings domain; without one
  // (the app's bundle names none) the answer and the last check last for this run. The executor's
  // continuous clock times the schedule; `clock` dates the last check.
  Updater(runtime::Executor& executor, const runtime::Clock& clock, FeedFetcher& fetcher,
          std::optional<defaults::UserDefaults> settings, Release current, std::string feedUrl);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // From then on a check can start; with automatic checks allowed, the next one is scheduled a day
  // after the last (at once when that is past).
  void start();

  bool canCheck() const { return canCheck_; }
  const CheckStatus& status() const { return status_; }
  Consent consent() const { return consent_; }
  const Release& current() const { return current_; }

  // The user's check; ignored while no check can start.
  void checkForUpdates();
  // The user's answer; allowing schedules the next check, declining cancels it.
  void setAutomaticChecks(bool allowed);

  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t id);

 private:
  void check(bool automatic);
  void finish(FeedFetcher::Result result);
  void schedule();
  std::optional<runtime::WallTime> lastCheck() const;
  void setCanCheck(bool value);
  void setStatus(CheckStatus status);
  void notify(Member member);

  runtime::Executor& executor_;
  const runtime::Clock& clock_;
  FeedFetcher& fetcher_;
  std::optional<defaults::UserDefaults> settings_;
  const Release current_;
  const std::string feedUrl_;
  Consent consent_;
  // This run's last check, for when the settings cannot keep it: without it the schedule would
  // find no check made and start the next one at once.
  std::optional<runtime::WallTime> lastCheckThisRun_;

  bool started_ = false;
  bool canCheck_ = false;
  CheckStatus status_{NotChecked{}};
  runtime::Timer next_;
  // Dropped with the updater, so that a fetch finishing later finds nothing to report to.
  std::shared_ptr<Updater*> self_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
};

}  // namespace trelk::updates
