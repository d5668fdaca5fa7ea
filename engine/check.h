// The check entry: the proxy check request decoded and answered as one JSON reply.
#ifndef TRELK_CHECK_H
#define TRELK_CHECK_H

#include <optional>
#include <string>
#include <string_view>

#include "config.h"

namespace trelk {

struct CheckResult {
  std::optional<bool> udp;  // the UDP probe's verdict, when it reached one
  std::string error;        // one of the error codes, or empty
  std::string errorDetail;
};

CheckResult runCheck(const CheckerConfig& request);
// The reply's compact JSON ("ip", "udp", "error", "errorDetail", each left out when empty).
std::string encodeResult(const CheckResult& result);
std::string makeErrorJSON(std::string_view code, std::string_view detail);
// The whole entry: nullopt stands for a NULL request.
std::string check(std::optional<std::string_view> request);

}  // namespace trelk

#endif
