/*
 * Turns a JSON tunnel configuration into a running engine and prepares the engine's log lines. The
 * decoded proxy goes with the network and the device setup to StartEngine, which raises the
 * descriptor limit, writes the engine's own JSON and hands over the device's queues. That JSON
 * holds the password, so it is wiped as soon as the start call returns. Failures come back as text
 * in std::expected. Logging is a separate path: EngineLogLine passes its message through
 * ShortenedLogins, which needs a numeric address to tell where a login ends.
 */
#include "trelk-tunnel/tunnel_config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "trelk.h"

namespace trelk::tunnelconfig {

std::expected<tunnel::TunnelConfiguration, std::string> DecodeTunnelConfiguration(std::string_view json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& error) {
    // Only the position: the parser's own message quotes the input, which may hold the password.
    return std::unexpected("the tunnel configuration is not valid JSON (at byte " +
                           std::to_string(error.byte) + ")");
  }
  auto decoded = tunnel::TunnelConfiguration::fromJson(root);
  if (!decoded)
    return std::unexpected(
        "the tunnel configuration needs \"profileID\" (a UUID) and \"config\" with \"kind\" (socks5, http or "
        "https), \"host\", \"port\", \"username\" and \"password\"");
  return *std::move(decoded);
}

std::expected<std::vector<tunsetup::IpAddress>, std::string> ResolveProxyHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is enough: without this hint the resolver lists the same address once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host never reaches the resolver: it counts as an unknown name, and found stays null.
  const int status = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM only says that errno holds the cause, so errno is read before another call can
    // change it.
    const std::string reason = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    return std::unexpected("could not resolve the proxy host \"" + host + "\": " + reason);
  }
  std::vector<tunsetup::IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    tunsetup::IpAddress address;
    address.family = entry->ai_family;
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    } else {
      continue;
    }
    // A linear search keeps the resolver's order, which sorting would lose: A, B, A becomes A, B.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return std::unexpected("the proxy host \"" + host + "\" has no IP address");
  return addresses;
}

std::string EngineConfiguration(const profiles::ProxyConfig& proxy, const EngineOptions& options) {
  using Ordered = nlohmann::ordered_json;
  Ordered dial_hosts = Ordered::array();
  for (const auto& address : options.dial_hosts) dial_hosts.push_back(address.ToString());
  Ordered dns_listen = Ordered::array();
  for (const auto& address : options.dns_listen) dns_listen.push_back(address.ToString());
  Ordered config = {
      {"mtu", options.mtu},
      {"proxy", proxy.toJson()},
      {"proxy_dial_hosts", dial_hosts},
      {"ipv6", options.ipv6 ? "on" : "off"},
      {"dns_listen", dns_listen},
      {"tcp_sndbuf", kEngineTcpSendBuffer},
      {"tcp_rcvbuf", kEngineTcpReceiveBuffer},
      {"gomemlimit", kEngineSoftMemoryLimit},
      {"max_conns", kEngineMaxConnections},
  };
  return config.dump();
}

std::int64_t RaiseDescriptorLimit(std::int64_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  // With 4352 wanted (4096 flows and 256 spare) and a soft limit of 1024, a hard limit of 524288
  // gives 4352 and one of 4096 gives 4096. wanted must not be negative, as the unsigned cast would
  // make it huge.
  const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(wanted), files.rlim_max);
  if (files.rlim_cur < target) {
    files.rlim_cur = target;
    // files already holds the new value here, so after a refusal it is read again to report the
    // limit in force.
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) getrlimit(RLIMIT_NOFILE, &files);
  }
  return static_cast<std::int64_t>(files.rlim_cur);
}

std::expected<void, std::string> StartEngine(const profiles::ProxyConfig& proxy,
                                             const tunsetup::TunnelNetwork& network,
                                             tunsetup::TunnelSetup& setup) {
  // The result is not checked: a lower limit does not stop the start.
  RaiseDescriptorLimit(kEngineMaxConnections + kEngineSpareDescriptors);
  std::string configuration =
      EngineConfiguration(proxy, {network.mtu, setup.ReachableProxy(), network.DnsAddresses(), network.ipv6});
  const std::vector<int> queues = setup.TakeDescriptors();
  char* reason = trelk_start_queues(configuration.c_str(), queues.data(), static_cast<int>(queues.size()));
  Wipe(configuration);
  if (reason == nullptr) return {};
  // The engine allocated reason, so it is copied first and then given back through trelk_free.
  std::string text = reason;
  trelk_free(reason);
  return std::unexpected(std::move(text));
}

namespace {

// Whether `text` begins with a numeric address and a port, as the engine writes a proxy's.
bool StartsWithNumericAddress(std::string_view text) {
  // In "[fd00::1]:8443" the bracket closes at index 8, so the host is "fd00::1" and the port's
  // colon must be at 9. Only the port's first digit is checked, because more of the message may
  // follow it.
  std::string_view host;
  std::size_t colon = 0;
  int family = AF_INET;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    colon = close + 1;
    family = AF_INET6;
  } else {
    colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
  }
  if (colon >= text.size() || text[colon] != ':' || colon + 1 >= text.size() ||
      !std::isdigit(static_cast<unsigned char>(text[colon + 1])) || host.size() >= INET6_ADDRSTRLEN)
    return false;
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, std::string(host).c_str(), address) == 1;
}

}  // namespace

std::string ShortenedLogins(std::string_view message) {
  static constexpr std::string_view kSchemes[] = {"socks5://", "http://", "https://"};
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; (at = message.find("://", at)) != std::string_view::npos;) {
    const std::size_t begin = at + 3;
    at = begin;
    const bool scheme = std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](std::string_view s) {
      return begin >= s.size() && message.substr(begin - s.size(), s.size()) == s;
    });
    // Without a login the address follows at once; a login may hold "@" itself, so it ends at the
    // first "@" that an address follows.
    if (!scheme || StartsWithNumericAddress(message.substr(begin))) continue;
    std::size_t sign = begin;
    while ((sign = message.find('@', sign)) != std::string_view::npos &&
           !StartsWithNumericAddress(message.substr(sign + 1)))
      ++sign;
    // With no address further on, or an empty login, copied stays where it was and the text goes
    // out unchanged with a later piece.
    if (sign == std::string_view::npos || sign == begin) continue;
    out.append(message.substr(copied, begin - copied));
    out += profiles::ProxyConfig::redactedLogin(message.substr(begin, sign - begin));
    copied = at = sign + 1;
  }
  out.append(message.substr(copied));
  return out;
}

std::string EngineLogLine(int level, std::string_view message) {
  static constexpr const char* kLevels[] = {"debug", "info", "warning"};
  return std::string("engine ") + kLevels[std::clamp(level, 0, 2)] + ": " + ShortenedLogins(message);
}

void Wipe(std::string& text) {
  // Unlike a plain memset, explicit_bzero is not optimised away when the bytes are never read
  // again. It covers size() bytes of the present buffer, so a text must be wiped before it is
  // shortened or reallocated.
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace trelk::tunnelconfig
