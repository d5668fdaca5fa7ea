// The engine side of a tunnel program: reading the tunnel configuration ({"profileID", "config"}),
// writing the engine configuration from it, starting the engine over the tunnel, naming the
// engine's log lines. Error texts never carry bytes of the input, so a password in a broken
// configuration cannot reach a message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "trelk-tunnel/netlink.h"
#include "trelk-tunnel/tun_setup.h"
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

// The TCP buffers the tunnel gives the engine (the engine's own default is 32 KiB each way). With
// segmentation offload on the tun, bench/engine measured 128 KiB faster than 32 and 256 KiB for
// one stream each way. Eight streams down moved a quarter more with 256 KiB to send than with 128
// (their data waits behind each other's on the way to the tun), at 2 MiB more memory; 512 KiB
// took the 8 streams past 16 MiB.
inline constexpr std::int64_t kEngineTcpSendBuffer = 256 * 1024;
inline constexpr std::int64_t kEngineTcpReceiveBuffer = 128 * 1024;
// The engine's soft memory limit (its own default is 32 MiB). The engine bounds what it can count;
// the allocator's free fragments come on top, 1-3 MiB with 200 busy flows in bench/engine. With
// this limit the engine's peak stayed at 23-31 MiB with 200 flows and 12-14 MiB with 8 streams;
// what the limit leaves each of many flows sets how much a packet to or from the tun carries: with
// 26 MiB, and the relays taking buffers of their own from it, 200 flows down took 120 packets per
// MB, against 90 now.
inline constexpr std::int64_t kEngineSoftMemoryLimit = std::int64_t{30} << 20;
// The flows the engine carries at once, TCP, UDP and forwarded DNS queries together (its own
// default is 200): a desktop's browser, sync clients and package manager open hundreds at a time.
inline constexpr std::int64_t kEngineMaxConnections = 4096;
// The descriptors asked for past one per flow. The engine keeps 256 of the limit and those open at
// its start out of its flows' reach, and a UDP flow holds two: the limit carries about 4000 TCP
// flows, or 2000 UDP ones, before the engine refuses more.
inline constexpr std::int64_t kEngineSpareDescriptors = 256;

// Raises the process's soft limit of open descriptors toward `wanted`, as far as the hard limit
// lets it; a higher soft limit stays. The soft limit afterwards.
std::int64_t RaiseDescriptorLimit(std::int64_t wanted);

// The engine's start configuration: the proxy, its dial hosts, the tunnel's link and DNS
// settings, the TCP buffers, the soft memory limit and the connection limit; every other key
// keeps the engine's default.
std::string EngineConfiguration(const profiles::ProxyConfig& proxy, const EngineOptions& options);

// Starts the engine for the proxy over the tunnel's device, one shard on each of its queues, whose
// descriptors it takes from setup, with a descriptor limit that lets every flow have its socket to
// the proxy (a desktop session's default soft limit of 1024 would not). The engine's reason when
// it does not start.
std::expected<void, std::string> StartEngine(const profiles::ProxyConfig& proxy,
                                             const tunsetup::TunnelNetwork& network,
                                             tunsetup::TunnelSetup& setup);

// A line of the engine's log for the program's own: "engine info: " and the message, each proxy
// login in it cut as ShortenedLogins cuts it. A level beyond the engine's three (debug, info,
// warning) counts as the nearest of them.
std::string EngineLogLine(int level, std::string_view message);

// The engine names a proxy "scheme://login@address", the address numeric ("ip:port" or
// "[ip6]:port"); the programs' own lines show a proxy only as its redacted description does, the
// login cut to its first character and "…". This gives the message with every such login cut so.
std::string ShortenedLogins(std::string_view message);

// Overwrites a text that held a password before it is released.
void Wipe(std::string& text);

}  // namespace trelk::tunnelconfig
