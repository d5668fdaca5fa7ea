// What the tunnel runs: which profile and which proxy. The state machine carries it, the VPN
// configuration stores it as JSON inside its provider configuration.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plist/value.h"
#include "profiles/proxy_config.h"
#include "values/uuid.h"

namespace trelk::tunnel {

// The provider configuration's one entry; its value is the configuration's JSON as data.
inline constexpr std::string_view providerConfigurationKey = "configuration";

struct TunnelConfiguration {
  values::Uuid profileID;
  profiles::ProxyConfig config;  // always the normalized form

  // All five proxy fields count, the password included: any change restarts a running tunnel.
  friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;

  // {"profileID": upper-case UUID, "config": the proxy with login and password}.
  nlohmann::json toJson() const;
  // Both keys required, other keys ignored.
  static std::optional<TunnelConfiguration> fromJson(const nlohmann::json& json);

  // The compact UTF-8 JSON text; fails only when a field holds text that is not valid UTF-8.
  std::expected<std::string, std::string> encode() const;

  // {"configuration": the JSON as data}, what a save writes into the VPN configuration.
  std::expected<plist::Dictionary, std::string> providerConfiguration() const;

  // Reads back what providerConfiguration() wrote. An absent or empty dictionary, no entry, an entry
  // of another kind than data, or data that does not decode all give none; nothing is raised.
  static std::optional<TunnelConfiguration> fromProviderConfiguration(
      const std::optional<plist::Dictionary>& providerConfiguration);

  // Host, ":" and port; an IPv6 literal stays without brackets.
  std::string serverAddress() const;

  // The form for log lines: the profile identifier and the proxy redacted, never its password.
  std::string redactedDescription() const;
};

// Prints the redacted form, so that test output and logs never show a password.
std::ostream& operator<<(std::ostream& out, const TunnelConfiguration& configuration);

// The packet-tunnel extension's identity: the bundle identifier followed by ".tunnel"; without a
// bundle identifier, ".tunnel" alone.
std::string tunnelExtensionIdentifier(std::optional<std::string_view> bundleIdentifier);

}  // namespace trelk::tunnel
