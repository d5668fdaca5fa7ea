// The values of the uninstall sequence: its five steps, the outcome of each, the report of a whole run
// and the state that the uninstall screen follows.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/extension_removal.h"

namespace trelk::uninstall {

// In the order of the run and of UninstallReport::failedSteps.
enum class UninstallStep { stopTunnel, removeConfiguration, removeExtension, deleteProfiles, clearData };

inline constexpr std::array<UninstallStep, 5> kUninstallSteps = {
    UninstallStep::stopTunnel, UninstallStep::removeConfiguration, UninstallStep::removeExtension,
    UninstallStep::deleteProfiles, UninstallStep::clearData};

// The case name, as the log lines show it.
std::string_view name(UninstallStep step);
std::ostream& operator<<(std::ostream& out, UninstallStep step);

class UninstallOutcome {
 public:
  enum class Case {
    failed,        // with the failure's user-facing description
    done,          //
    afterRestart,  // the system finishes the step after the computer restarts
    skipped,       // the step was not asked for
  };

  static UninstallOutcome failed(std::string message) { return {Case::failed, std::move(message)}; }
  static UninstallOutcome done() { return {Case::done, {}}; }
  static UninstallOutcome afterRestart() { return {Case::afterRestart, {}}; }
  static UninstallOutcome skipped() { return {Case::skipped, {}}; }
  // One to one: done, afterRestart, or failed with the same text.
  static UninstallOutcome of(const tunnel::ExtensionRemoval& removal);

  Case kind() const { return case_; }
  // The failure's description; empty for every other case.
  const std::string& message() const { return message_; }

  friend bool operator==(const UninstallOutcome&, const UninstallOutcome&) = default;

 private:
  UninstallOutcome(Case kind, std::string message) : case_(kind), message_(std::move(message)) {}
  Case case_;
  std::string message_;
};

std::string_view name(UninstallOutcome::Case kind);
// The case name; a failure as failed("its text").
std::string describe(const UninstallOutcome& outcome);
std::ostream& operator<<(std::ostream& out, const UninstallOutcome& outcome);

struct UninstallReport {
  std::map<UninstallStep, UninstallOutcome> outcomes;

  // The steps whose outcome is `failed`, in step order; a step missing from the map does not count.
  std::vector<UninstallStep> failedSteps() const;
  // Whether some outcome is `afterRestart`.
  bool needsRestart() const;

  friend bool operator==(const UninstallReport&, const UninstallReport&) = default;
};

std::ostream& operator<<(std::ostream& out, const UninstallReport& report);

class UninstallState {
 public:
  enum class Case {
    working,             // a step is under way
    finished,            // with the report of the whole run
    confirming,          // nothing has run yet: the initial state
    waitingForApproval,  // the system asks the user to approve the helper's removal
  };

  static UninstallState working(UninstallStep step) { return {Case::working, step, {}}; }
  static UninstallState finished(UninstallReport report) {
    return {Case::finished, UninstallStep::stopTunnel, std::move(report)};
  }
  static UninstallState confirming() { return {Case::confirming, UninstallStep::stopTunnel, {}}; }
  static UninstallState waitingForApproval() {
    return {Case::waitingForApproval, UninstallStep::stopTunnel, {}};
  }

  Case kind() const { return case_; }
  // The step under way while `working`; none otherwise.
  std::optional<UninstallStep> step() const;
  // The report once `finished`; none otherwise.
  const UninstallReport* report() const { return case_ == Case::finished ? &report_ : nullptr; }

  // The payloads of the other cases hold fixed values, so comparing every field compares the case
  // and its own payload.
  friend bool operator==(const UninstallState&, const UninstallState&) = default;

 private:
  UninstallState(Case kind, UninstallStep step, UninstallReport report)
      : case_(kind), step_(step), report_(std::move(report)) {}
  Case case_;
  UninstallStep step_;
  UninstallReport report_;
};

std::string_view name(UninstallState::Case kind);
std::ostream& operator<<(std::ostream& out, const UninstallState& state);

}  // namespace trelk::uninstall
