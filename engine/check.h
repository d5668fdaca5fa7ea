// The check entry: the proxy check request decoded, the exit-address and UDP check run through a
// proxy client made for it alone, and the outcome answered as one JSON reply.
#ifndef TRELK_CHECK_H
#define TRELK_CHECK_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "flow/context.h"
#include "ipcheck/info.h"
#include "ipcheck/services.h"

namespace trelk {

// The budget of a check whose request gives none, and the bound of each of its attempts.
inline constexpr flow::Duration kDefaultCheckBudget = std::chrono::seconds(40);
inline constexpr flow::Duration kCheckAttempt = std::chrono::seconds(10);

struct CheckResult {
  std::optional<ipcheck::Info> ip;  // the exit address, when one was found
  std::optional<bool> udp;          // the UDP probe's verdict, when it reached one
  std::string error;                // one of the error codes, or empty
  std::string errorDetail;
};

// The request's "timeout" in seconds when above 0, saturating at the clock's range; otherwise the
// default budget.
flow::Duration checkBudget(std::int64_t timeout);

// Runs the check on the calling thread, asking the given address services (the built-in ones
// unless a test gives its own).
CheckResult runCheck(const CheckerConfig& request,
                     const std::vector<ipcheck::Service>& services = ipcheck::DefaultServices());
// The reply's compact JSON ("ip", "udp", "error", "errorDetail", each left out when empty), or
// the "marshal_failed" reply.
std::string encodeResult(const CheckResult& result);
std::string makeErrorJSON(std::string_view code, std::string_view detail);
// The whole entry: nullopt stands for a NULL request.
std::string check(std::optional<std::string_view> request,
                  const std::vector<ipcheck::Service>& services = ipcheck::DefaultServices());

}  // namespace trelk

#endif
