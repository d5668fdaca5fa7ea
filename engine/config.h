// The engine's configuration: the JSON of every start and the proxy part of every check, its
// defaults, and the checks that turn it into the values a start assembles.
#ifndef TRELK_CONFIG_H
#define TRELK_CONFIG_H

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.h"
#include "fakeip/mapper.h"
#include "flow/error.h"
#include "flow/prefix.h"

namespace trelk {

// The proxy to use ("proxy"). No field has a default.
struct ProxyConfig {
  std::string kind;  // "socks5", "http" or "https", exactly
  std::string host;  // only the TLS server name of an "https" proxy; never resolved or dialled
  std::int64_t port = 0;
  std::string username;  // a login is offered only when not empty
  std::string password;

  Fields fields();
};

struct Config {
  std::uint32_t mtu = 0;
  ProxyConfig proxy;
  std::vector<std::string> proxy_dial_hosts;
  std::string ipv6;
  std::string fake_ipv4;
  std::string fake_ipv6;
  std::uint32_t fake_pool_size = 0;
  std::uint32_t fake_generation = 0;
  std::vector<std::string> dns_listen;
  std::int64_t tcp_sndbuf = 0;
  std::int64_t tcp_rcvbuf = 0;
  std::int64_t max_conns = 0;
  std::int64_t gomemlimit = 0;
  std::int64_t gc_percent = 0;
  bool trace_udp = false;

  Fields fields();
  // Replaces each zero field that has a default by that default.
  void applyDefaults();
};

// The request of a proxy check.
struct CheckerConfig {
  ProxyConfig proxy;
  std::vector<std::string> proxy_dial_hosts;
  std::int64_t timeout = 0;  // seconds; 0 or less means the default budget

  Fields fields();
};

flow::Result<Config> decodeConfig(std::string_view text);
flow::Result<CheckerConfig> decodeCheckerConfig(std::string_view text);

enum class ProxyKind { kSocks5, kHTTP, kHTTPS };

// TLS client settings for an "https" proxy: the certificate is verified against the system's
// trust store for serverName; everything else keeps the TLS client's defaults.
struct TLSSettings {
  std::string serverName;
  bool operator==(const TLSSettings&) const = default;
};

// What a proxy client is built from: the checked settings of "proxy" and "proxy_dial_hosts".
struct DialerSettings {
  ProxyKind kind = ProxyKind::kSocks5;
  // "ip:port" texts ("[ip]:port" for IPv6), in configured order, duplicates kept; at least one.
  std::vector<std::string> candidates;
  std::string address;             // the first candidate, shown in the dialer's description
  std::optional<TLSSettings> tls;  // "https" only
  // How long the SOCKS5 client's UDP refusal gate stays shut ("socks5" only).
  std::chrono::seconds udpRefusalTTL{0};
  std::string username;
  std::string password;
};

// The candidate texts: port, then each dial host, in that order.
flow::Result<std::vector<std::string>> proxyCandidates(const ProxyConfig& proxy,
                                                       const std::vector<std::string>& hosts);
// The TLS settings of an "https" proxy.
flow::Result<TLSSettings> proxyTLS(const ProxyConfig& proxy);
// Checks port, dial hosts, kind and TLS host, in that order.
flow::Result<DialerSettings> newDialer(const ProxyConfig& proxy, const std::vector<std::string>& hosts);

// What a start assembles, from a defaulted configuration.
struct Prepared {
  DialerSettings dialer;
  flow::Prefix fakeV4;
  flow::Prefix fakeV6;
  std::shared_ptr<fakeip::Mapper> fake;  // the fake-address pool
  std::vector<asio::ip::address> dnsListen;
  bool allowIPv6 = true;
};

// IPv6 mode, dialer, the two fake prefixes and the pool, the DNS listen addresses; the first
// failure ends it.
flow::Result<Prepared> prepare(const Config& config);

}  // namespace trelk

#endif
