#include "check.h"

#include <nlohmann/json.hpp>

namespace trelk {

CheckResult runCheck(const CheckerConfig& request) {
  flow::Result<DialerSettings> dialer = newDialer(request.proxy, request.proxy_dial_hosts);
  if (!dialer) return {std::nullopt, "invalid_proxy", dialer.error().Message()};
  // Reporting a check that did not run as a failure, never as a found address.
  return {std::nullopt, "ip_check_failed", "the exit-address check is not available in this build"};
}

std::string encodeResult(const CheckResult& result) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (result.udp) reply["udp"] = *result.udp;
  if (!result.error.empty()) reply["error"] = result.error;
  if (!result.errorDetail.empty()) reply["errorDetail"] = result.errorDetail;
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception& e) {
    return makeErrorJSON("marshal_failed", e.what());
  }
}

std::string makeErrorJSON(std::string_view code, std::string_view detail) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (!code.empty()) reply["error"] = code;
  if (!detail.empty()) reply["errorDetail"] = detail;
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

std::string check(std::optional<std::string_view> request) {
  if (!request) return makeErrorJSON("invalid_config", "config is required");
  flow::Result<CheckerConfig> config = decodeCheckerConfig(*request);
  if (!config) return makeErrorJSON("invalid_config", config.error().Message());
  return encodeResult(runCheck(*config));
}

}  // namespace trelk
