/*
 * Turns a profile identifier and its proxy into JSON and wraps that JSON as the single data entry
 * of a provider configuration. Writing goes through toJson(), encode() and
 * providerConfiguration(), with an encoding failure passed up as an error text. Reading goes back
 * through fromProviderConfiguration() and fromJson(), and gives none at the first step that does
 * not fit. The encoded text holds the password, so printing uses redactedDescription() instead.
 */
#include "tunnel/tunnel_configuration.h"

#include <sstream>

#include "values/json_read.h"

namespace trelk::tunnel {

namespace json = values::json;

nlohmann::json TunnelConfiguration::toJson() const {
  return {{"profileID", json::toJson(profileID)}, {"config", config.toJson()}};
}

std::optional<TunnelConfiguration> TunnelConfiguration::fromJson(const nlohmann::json& value) {
  return json::decode(value, [](const json::Json& object) {
    return TunnelConfiguration{json::requireUuid(object, "profileID"),
                               json::requireRecord<profiles::ProxyConfig>(object, "config")};
  });
}

std::expected<std::string, std::string> TunnelConfiguration::encode() const {
  try {
    // dump() is the step that finds invalid UTF-8: by default the library throws type_error there
    // instead of replacing the bytes.
    return toJson().dump();
  } catch (const nlohmann::json::type_error&) {
    // The library's own message quotes the offending byte, which may be part of the password.
    return std::unexpected("The tunnel configuration holds text that is not valid UTF-8");
  }
}

std::expected<plist::Dictionary, std::string> TunnelConfiguration::providerConfiguration() const {
  auto text = encode();
  if (!text) return std::unexpected(std::move(text.error()));
  return plist::Dictionary{{std::string(providerConfigurationKey), plist::Value::data(*text)}};
}

std::optional<TunnelConfiguration> TunnelConfiguration::fromProviderConfiguration(
    const std::optional<plist::Dictionary>& providerConfiguration) {
  if (!providerConfiguration) return std::nullopt;
  const auto entry = providerConfiguration->find(providerConfigurationKey);
  if (entry == providerConfiguration->end()) return std::nullopt;
  // Only data counts: the same JSON stored as text is not what a save writes.
  const plist::Data* data = entry->second.asData();
  if (data == nullptr) return std::nullopt;
  // The view borrows the bytes from the dictionary, which outlives the parse. It carries its own
  // length, so the data needs no terminating zero.
  const auto parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!parsed) return std::nullopt;
  return fromJson(*parsed);
}

std::string TunnelConfiguration::serverAddress() const {
  return config.host + ":" + std::to_string(config.port);
}

std::string TunnelConfiguration::redactedDescription() const {
  return "profile=" + profileID.string() + " proxy=" + config.redactedDescription();
}

std::ostream& operator<<(std::ostream& out, const TunnelConfiguration& configuration) {
  return out << configuration.redactedDescription();
}

std::string tunnelExtensionIdentifier(std::optional<std::string_view> bundleIdentifier) {
  return std::string(bundleIdentifier.value_or("")) + ".tunnel";
}

}  // namespace trelk::tunnel
