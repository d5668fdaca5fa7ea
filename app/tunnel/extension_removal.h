// The outcome of removing the tunnel helper, as the uninstall sequence receives it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace trelk::tunnel {

struct ExtensionRemoval {
  enum class Case { failed, done, afterRestart };

  static ExtensionRemoval failed(std::string message) { return {Case::failed, std::move(message)}; }
  static ExtensionRemoval done() { return {Case::done, {}}; }
  static ExtensionRemoval afterRestart() { return {Case::afterRestart, {}}; }

  Case kind = Case::done;
  std::string message;  // the platform's description of a failure; empty otherwise

  // The message counts only for a failure.
  friend bool operator==(const ExtensionRemoval& a, const ExtensionRemoval& b) {
    return a.kind == b.kind && (a.kind != Case::failed || a.message == b.message);
  }
};

std::string_view name(ExtensionRemoval::Case kind);
// done, afterRestart, or failed("message").
std::string describe(const ExtensionRemoval& removal);
std::ostream& operator<<(std::ostream& out, const ExtensionRemoval& removal);

}  // namespace trelk::tunnel
