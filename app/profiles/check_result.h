#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "profiles/proxy_config.h"
#include "values/date.h"
#include "values/localized.h"

namespace trelk::profiles {

// The exit address seen through a proxy and what the lookup service said about it. The keys are those
// of the engine's exit-address record, so its "ip" object decodes straight into this.
struct IPInfoResult {
  std::string address{};
  std::optional<std::string> hostname{};
  std::optional<std::string> city{};
  std::optional<std::string> region{};
  std::optional<std::string> country{};
  std::optional<std::string> countryCode{};
  std::optional<std::string> postal{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};
  std::optional<std::string> timezone{};
  std::optional<std::string> isp{};
  std::optional<std::string> organization{};
  std::optional<std::string> asn{};

  friend bool operator==(const IPInfoResult&, const IPInfoResult&) = default;

  // The check caption: flag and country name.
  std::optional<std::string> flagAndCountry() const;
  // Flag, then city, region and country joined by ", ".
  std::optional<std::string> locationText() const;
  // Provider and autonomous-system number joined by " · ".
  std::optional<std::string> networkText() const;

  nlohmann::json toJson() const;
  // "address" required, every other key optional.
  static std::optional<IPInfoResult> fromJson(const nlohmann::json& value);
};

// Two regional-indicator symbols for a two-letter code in any letter case, or none.
std::optional<std::string> flagEmoji(std::string_view countryCode);

// The check a profile keeps.
struct ProxyCheck {
  IPInfoResult info{};
  values::Date checkedAt{};   // when the check finished
  std::optional<bool> udp{};  // absent: the check cannot tell

  friend bool operator==(const ProxyCheck&, const ProxyCheck&) = default;

  // Which of the stored check (first) and an incoming one (second) to keep: the incoming one only when
  // it is strictly later, so a tie keeps the stored check.
  static std::optional<ProxyCheck> newer(const std::optional<ProxyCheck>& stored,
                                         const std::optional<ProxyCheck>& incoming);

  nlohmann::json toJson() const;
  static std::optional<ProxyCheck> fromJson(const nlohmann::json& value);
};

// The outcome of one check run; only a result with an address becomes a ProxyCheck.
struct ProxyCheckResult {
  std::optional<IPInfoResult> ip{};
  std::optional<bool> udp{};

  friend bool operator==(const ProxyCheckResult&, const ProxyCheckResult&) = default;

  nlohmann::json toJson() const;
  static std::optional<ProxyCheckResult> fromJson(const nlohmann::json& value);
};

// Why a check failed. Its user text comes only through checkErrorMessage.
enum class IPCheckError { allFailed, invalidResponse, cancelled, unsupportedKind };

// Writes the case name, for diagnostics.
std::ostream& operator<<(std::ostream& out, IPCheckError error);

// What a screen shows about a check.
struct IPCheckState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct Success {
    ProxyCheckResult result;
    friend bool operator==(const Success&, const Success&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Idle, Checking, Success, Error> value;

  static IPCheckState idle() { return {Idle{}}; }
  static IPCheckState checking() { return {Checking{}}; }
  static IPCheckState success(ProxyCheckResult result) { return {Success{std::move(result)}}; }
  static IPCheckState error(std::string message) { return {Error{std::move(message)}}; }

  friend bool operator==(const IPCheckState&, const IPCheckState&) = default;
};

// The user text for any error a check raises: a validation error's own text, the check error's text,
// and "Check failed" for everything else (a failed host resolution included).
std::string checkErrorMessage(const ProxyConfigError& error);
std::string checkErrorMessage(IPCheckError error);
template <class Other>
std::string checkErrorMessage(const Other&) {
  return values::localized("CheckError", "Check failed");
}
template <class... Errors>
std::string checkErrorMessage(const std::variant<Errors...>& error) {
  return std::visit([](const auto& e) { return checkErrorMessage(e); }, error);
}

}  // namespace trelk::profiles
