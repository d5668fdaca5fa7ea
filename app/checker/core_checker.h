// The application's proxy check: resolve the proxy's host, then have the engine look up the exit
// address and UDP support through the proxy with trelk_check. Both steps block, so they run on
// threads of the checker's own, never on the caller's.
#ifndef TRELK_CHECKER_CORE_CHECKER_H
#define TRELK_CHECKER_CORE_CHECKER_H

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "checker/resolve.h"
#include "logging/logger.h"
#include "profiles/check_result.h"
#include "profiles/proxy_config.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace trelk::checker {

// The request could not be encoded (a field holds text that is not valid UTF-8). The text is
// fixed: the encoder's own message would quote the bytes, which may be the password's.
struct RequestEncodingError {
  friend bool operator==(const RequestEncodingError&, const RequestEncodingError&) = default;
};
std::string checkErrorMessage(const RequestEncodingError&);

using CheckError = std::variant<ResolveError, profiles::IPCheckError, RequestEncodingError>;
using CheckOutcome = std::expected<profiles::ProxyCheckResult, CheckError>;

class ProxyChecker {
 public:
  virtual ~ProxyChecker() = default;
  // Checks a normalized proxy. Awaited in a task on the executor the checker reports to.
  virtual runtime::Task<CheckOutcome> check(profiles::ProxyConfig proxy) = 0;
};

// The two engine functions the check uses; tests put stand-ins in their place.
struct EngineCheckFunctions {
  char* (*check)(const char* request);
  void (*release)(char* text);
};
EngineCheckFunctions realEngine();

class CoreChecker final : public ProxyChecker {
 public:
  // Checks report back on `executor` (the main thread's). `log` defaults to the "checker" logger.
  explicit CoreChecker(runtime::Executor& executor, double timeout = 40,
                       EngineCheckFunctions engine = realEngine(),
                       std::shared_ptr<const logging::TrelkLogger> log = nullptr);

  // Each check holds a thread of its own for its resolution and its engine call, so checks never
  // wait for each other. A caller cancelled meanwhile still waits for the check and gets its
  // outcome; the check owns copies of everything it uses.
  runtime::Task<CheckOutcome> check(profiles::ProxyConfig proxy) override;

  // The blocking steps, on the calling thread.
  CheckOutcome resolveAndCheck(const profiles::ProxyConfig& proxy) const;
  CheckOutcome engineCheck(const profiles::ProxyConfig& proxy,
                           const std::vector<std::string>& dialHosts) const;
  profiles::IPCheckError engineError(std::string_view code, const std::optional<std::string>& detail) const;

  double timeout() const { return timeout_; }

 private:
  runtime::Executor& executor_;
  const double timeout_;
  const EngineCheckFunctions engine_;
  const std::shared_ptr<const logging::TrelkLogger> log_;
};

}  // namespace trelk::checker

#endif
