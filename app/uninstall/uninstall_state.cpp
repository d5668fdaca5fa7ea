/*
 * Turns the values of the uninstall sequence into text and answers questions about them: which
 * outcome a helper's removal amounts to, which steps of a report failed and whether a restart is
 * due. The stream operators build on each other, so a finished state prints its report, and a
 * report its steps and outcomes.
 */
#include "uninstall/uninstall_state.h"

namespace trelk::uninstall {

std::string_view name(UninstallStep step) {
  switch (step) {
    case UninstallStep::stopTunnel:
      return "stopTunnel";
    case UninstallStep::removeConfiguration:
      return "removeConfiguration";
    case UninstallStep::removeExtension:
      return "removeExtension";
    case UninstallStep::deleteProfiles:
      return "deleteProfiles";
    case UninstallStep::clearData:
      return "clearData";
  }
  // Reached only by a value outside the enumeration. With no default label above, compilers can
  // warn when a new step is not handled.
  return "stopTunnel";
}

std::ostream& operator<<(std::ostream& out, UninstallStep step) { return out << name(step); }

UninstallOutcome UninstallOutcome::of(const tunnel::ExtensionRemoval& removal) {
  switch (removal.kind) {
    case tunnel::ExtensionRemoval::Case::done:
      return done();
    case tunnel::ExtensionRemoval::Case::afterRestart:
      return afterRestart();
    case tunnel::ExtensionRemoval::Case::failed:
      break;
  }
  // A failure leaves the switch to end here, and so would an unknown kind, which thus counts as
  // failed.
  return failed(removal.message);
}

std::string_view name(UninstallOutcome::Case kind) {
  switch (kind) {
    case UninstallOutcome::Case::failed:
      return "failed";
    case UninstallOutcome::Case::done:
      return "done";
    case UninstallOutcome::Case::afterRestart:
      return "afterRestart";
    case UninstallOutcome::Case::skipped:
      return "skipped";
  }
  return "failed";
}

std::string describe(const UninstallOutcome& outcome) {
  if (outcome.kind() != UninstallOutcome::Case::failed) return std::string(name(outcome.kind()));
  return "failed(\"" + outcome.message() + "\")";
}

std::ostream& operator<<(std::ostream& out, const UninstallOutcome& outcome) {
  return out << describe(outcome);
}

std::vector<UninstallStep> UninstallReport::failedSteps() const {
  std::vector<UninstallStep> failed;
  // Walks the array of steps and not the map, so the array sets the order. find() leaves missing
  // steps out, and operator[] would need a default constructor that UninstallOutcome lacks.
  for (const UninstallStep step : kUninstallSteps) {
    const auto found = outcomes.find(step);
    if (found != outcomes.end() && found->second.kind() == UninstallOutcome::Case::failed)
      failed.push_back(step);
  }
  return failed;
}

bool UninstallReport::needsRestart() const {
  for (const auto& [step, outcome] : outcomes)
    if (outcome.kind() == UninstallOutcome::Case::afterRestart) return true;
  return false;
}

std::ostream& operator<<(std::ostream& out, const UninstallReport& report) {
  out << "{";
  // Empty before the first entry only, giving for example {stopTunnel: done, clearData:
  // failed("c")}.
  const char* separator = "";
  for (const auto& [step, outcome] : report.outcomes) {
    out << separator << step << ": " << outcome;
    separator = ", ";
  }
  return out << "}";
}

std::optional<UninstallStep> UninstallState::step() const {
  // The other cases carry stopTunnel as a filler, which must not pass for a step under way.
  if (case_ != Case::working) return std::nullopt;
  return step_;
}

std::string_view name(UninstallState::Case kind) {
  switch (kind) {
    case UninstallState::Case::working:
      return "working";
    case UninstallState::Case::finished:
      return "finished";
    case UninstallState::Case::confirming:
      return "confirming";
    case UninstallState::Case::waitingForApproval:
      return "waitingForApproval";
  }
  return "confirming";
}

std::ostream& operator<<(std::ostream& out, const UninstallState& state) {
  out << name(state.kind());
  // At most one of these two adds anything: working(clearData) or finished{...}, while the other
  // cases print just their name.
  if (const auto step = state.step()) out << "(" << *step << ")";
  if (const UninstallReport* report = state.report()) out << *report;
  return out;
}

}  // namespace trelk::uninstall
