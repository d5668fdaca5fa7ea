/*
 * Answers one proxy check, from request text to JSON text. The request is decoded, a dialer and
 * then an upstream are built from it, the check runs to its end on an event loop of its own, and
 * the result is encoded. Failures in decoding or setup become error codes in the reply, while an
 * exception from the check's task is rethrown to the caller.
 */
#include "check.h"

#include <asio/io_context.hpp>
#include <exception>
#include <nlohmann/json.hpp>

#include "flow/task.h"
#include "ipcheck/check.h"
#include "upstream.h"

namespace trelk {

flow::Duration checkBudget(std::int64_t timeout) {
  if (timeout <= 0) return kDefaultCheckBudget;
  // Rounded down to whole seconds, so a timeout up to this bound converts back without overflow:
  // 9223372036 when the duration counts nanoseconds in 64 bits.
  constexpr std::int64_t kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(flow::Duration::max()).count();
  if (timeout > kLongest) return flow::Duration::max();
  return std::chrono::seconds(timeout);
}

CheckResult runCheck(const CheckerConfig& request, const std::vector<ipcheck::Service>& services) {
  flow::Result<DialerSettings> dialer = newDialer(request.proxy, request.proxy_dial_hosts);
  if (!dialer) return {std::nullopt, std::nullopt, "invalid_proxy", dialer.error().Message()};
  flow::Result<std::shared_ptr<flow::Upstream>> upstream = makeUpstream(*dialer);
  if (!upstream) return {std::nullopt, std::nullopt, "invalid_proxy", upstream.error().Message()};

  // The check's own run time on the caller's thread: nothing is shared with an engine or another
  // check, and every task has ended when run returns.
  asio::io_context io(1);
  std::optional<ipcheck::Result> outcome;
  std::exception_ptr failure;
  flow::Spawn(io, ipcheck::run(std::move(*upstream), services, checkBudget(request.timeout), kCheckAttempt),
              [&](std::exception_ptr e, ipcheck::Result r) {
                failure = e;
                // outcome stays empty on an exception, so the rethrow after the run must come
                // before outcome is dereferenced.
                if (!e) outcome = std::move(r);
              });
  io.run();
  if (failure) std::rethrow_exception(failure);

  CheckResult result;
  result.ip = std::move(outcome->IP);
  // Copied whether or not an address was found, so a reply can carry "udp" beside
  // "ip_check_failed".
  result.udp = outcome->UDP;
  if (!result.ip) {
    result.error = "ip_check_failed";
    result.errorDetail = outcome->Err ? outcome->Err->Message() : std::string("no IP service responded");
  }
  return result;
}

std::string encodeResult(const CheckResult& result) {
  // The ordered object keeps insertion order, so the order of these assignments is the key order
  // of the reply.
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (result.ip) reply["ip"] = ipcheck::ToJSON(*result.ip);
  if (result.udp) reply["udp"] = *result.udp;
  if (!result.error.empty()) reply["error"] = result.error;
  if (!result.errorDetail.empty()) reply["errorDetail"] = result.errorDetail;
  try {
    // dump throws on text that is not valid UTF-8, which an error detail taken from a proxy's
    // answer can hold.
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

std::string check(std::optional<std::string_view> request, const std::vector<ipcheck::Service>& services) {
  if (!request) return makeErrorJSON("invalid_config", "config is required");
  flow::Result<CheckerConfig> config = decodeCheckerConfig(*request);
  if (!config) return makeErrorJSON("invalid_config", config.error().Message());
  return encodeResult(runCheck(*config, services));
}

}  // namespace trelk
