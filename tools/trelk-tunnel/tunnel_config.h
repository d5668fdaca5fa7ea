// Reading the tunnel configuration ({"profileID", "config"}) and writing the engine
// configuration from it. Error texts never carry bytes of the input, so a password
// in a broken configuration cannot reach a message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "trelk-tunnel/netlink.h"
#include "tunnel/tunnel_configuration.h"

namespace trelk::tunnelconfig {

// The JSON must decode as a tunnel configuration: both keys, the proxy with all five fields.
std::expected<tunnel::TunnelConfiguration, std::string> DecodeTunnelConfiguration(std::string_view json);

// The host's numeric addresses in the resolver's order, each once. A numeric host stays itself.
std::expected<std::vector<tunsetup::IpAddress>, std::string> ResolveProxyHost(const std::string& host);

struct EngineOptions {
  std::uint32_t mtu = 0;
  std::vector<tunsetup::IpAddress> dial_hosts;
  std::vector<tunsetup::IpAddress> dns_listen;
  bool ipv6 = true;
};

// The engine's start configuration: the proxy, its dial hosts, the tunnel's link and DNS
// settings; every other key keeps the engine's default.
std::string EngineConfiguration(const profiles::ProxyConfig& proxy, const EngineOptions& options);

// Overwrites a text that held a password before it is released.
void Wipe(std::string& text);

}  // namespace trelk::tunnelconfig
