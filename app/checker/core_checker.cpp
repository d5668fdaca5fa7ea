/*
 * Runs one proxy check as a chain of blocking steps on a detached thread and hands the outcome
 * back to the awaiting task through a promise. The chain resolves the host, encodes a JSON
 * request, calls the engine and decodes its JSON reply. Each step that fails ends the chain with
 * its own kind of CheckError.
 */
#include "checker/core_checker.h"

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "runtime/future.h"
#include "trelk.h"
#include "values/json_read.h"
#include "values/localized.h"

namespace trelk::checker {

using profiles::IPCheckError;
using profiles::ProxyCheckResult;
namespace json = values::json;

namespace {

struct CheckResponse {
  std::optional<profiles::IPInfoResult> ip;
  std::optional<bool> udp;
  std::optional<std::string> error;
  std::optional<std::string> errorDetail;
};

// Gives none for text that does not parse, which engineCheck reports as invalidResponse.
std::optional<CheckResponse> decodeResponse(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return std::nullopt;
  return json::decode(*value, [](const json::Json& v) {
    const auto& object = json::requireObject(v);
    return CheckResponse{
        .ip = json::optionalRecord<profiles::IPInfoResult>(object, "ip"),
        .udp = json::optionalBool(object, "udp"),
        .error = json::optionalString(object, "error"),
        .errorDetail = json::optionalString(object, "errorDetail"),
    };
  });
}

// Whole seconds of the budget; a budget beyond the integer range saturates.
std::int64_t wholeSeconds(double budget) {
  // Written as a negation so that NaN, which compares false with everything, also gives 0.
  if (!(budget > 0)) return 0;
  // The integer maximum rounds up to 2^63 as a double, so this catches each value too large for
  // the cast below. A budget of 40.9 passes and becomes 40.
  if (budget >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(std::trunc(budget));
}

const logging::TrelkLogger& checkerLog() {
  static const logging::TrelkLogger log(logging::kCheckerCategory);
  return log;
}

}  // namespace

std::string checkErrorMessage(const RequestEncodingError&) {
  return values::localized("CheckError", "Check failed");
}

EngineCheckFunctions realEngine() { return {trelk_check, trelk_free}; }

CoreChecker::CoreChecker(runtime::Executor& executor, double timeout, EngineCheckFunctions engine,
                         std::shared_ptr<const logging::TrelkLogger> log)
    : executor_(executor), timeout_(timeout), engine_(engine), log_(std::move(log)) {}

runtime::Task<CheckOutcome> CoreChecker::check(profiles::ProxyConfig proxy) {
  auto [promise, future] = runtime::makePromise<CheckOutcome>(executor_);
  // The thread owns copies of everything it uses, so a caller that is gone leaves it nothing
  // freed to touch; its late result goes nowhere.
  std::thread([checker = *this, proxy = std::move(proxy), promise = std::move(promise)]() mutable {
    // Runs on the new thread against the copied checker, so `this` may be gone by now.
    promise.resolve(checker.resolveAndCheck(proxy));
  }).detach();
  // Cancelling the caller does not abandon the check: it still gets the check's own outcome.
  auto outcome = co_await std::move(future).untilSettled();
  // The thread always resolves; a broken promise would mean the check never ran.
  if (!outcome) co_return std::unexpected(CheckError(IPCheckError::allFailed));
  co_return std::move(*outcome);
}

CheckOutcome CoreChecker::resolveAndCheck(const profiles::ProxyConfig& proxy) const {
  auto resolved = resolveProxyHost(proxy.host);
  if (!resolved) return std::unexpected(CheckError(std::move(resolved.error())));
  // Passes on the resolved addresses, so the engine can dial without looking the host up itself.
  return engineCheck(proxy, resolved->all);
}

CheckOutcome CoreChecker::engineCheck(const profiles::ProxyConfig& proxy,
                                      const std::vector<std::string>& dialHosts) const {
  std::string request;
  try {
    const json::Json body = {
        {"proxy", proxy.toJson()}, {"proxy_dial_hosts", dialHosts}, {"timeout", wholeSeconds(timeout_)}};
    // Text that is not valid UTF-8 makes the encoder throw here, before the engine is called.
    request = body.dump();
  } catch (const json::Json::exception&) {
    return std::unexpected(CheckError(RequestEncodingError{}));
  }
  // std::string keeps the one terminating zero byte the engine reads up to.
  char* reply = engine_.check(request.c_str());
  if (reply == nullptr) return std::unexpected(CheckError(IPCheckError::allFailed));
  // The reply goes back through the engine's own release function, even if copying the text
  // throws.
  std::unique_ptr<char, void (*)(char*)> owned(reply, engine_.release);
  const std::string text(reply);
  // From here on only the copy is used, so the engine's buffer can go before decoding.
  owned.reset();

  const auto response = decodeResponse(text);
  if (!response) return std::unexpected(CheckError(IPCheckError::invalidResponse));
  // An error decides the outcome even when the reply also holds an ip or udp value.
  if (response->error)
    return std::unexpected(CheckError(engineError(*response->error, response->errorDetail)));
  // Either value may be absent, and the check still counts as a success.
  return ProxyCheckResult{.ip = response->ip, .udp = response->udp};
}

IPCheckError CoreChecker::engineError(std::string_view code, const std::optional<std::string>& detail) const {
  // Without a detail nothing is logged; the returned error never carries the detail.
  if (detail) {
    const auto& log = log_ != nullptr ? *log_ : checkerLog();
    log.error([&] { return "check failed: " + std::string(code) + ": " + *detail; });
  }
  // Every code but this one, unknown ones included, becomes invalidResponse.
  return code == "ip_check_failed" ? IPCheckError::allFailed : IPCheckError::invalidResponse;
}

}  // namespace trelk::checker
