/*
 * Turns configuration text into checked settings in two stages. Decoding fills a plain record
 * through a table of key names and pointers to its members; the second stage checks the values and
 * builds the dialer settings, prefixes, address pool and resolver addresses. Between the two, a
 * start has to call applyDefaults, since decoding leaves absent keys at zero or empty and prepare
 * rejects an empty IPv6 mode. A check needs only newDialer, which both paths share.
 */
#include "config.h"

#include "flow/target.h"

namespace trelk {
namespace {

// Wraps the field table of an inner record. The table is shared, but its pointers lead into the
// record itself, so the record must stay in place while the table is used.
template <class T>
std::shared_ptr<const Fields> Nested(T& record) {
  return std::make_shared<const Fields>(record.fields());
}

// A zero or empty value counts as not given, even if the text spelled it out: an mtu of 0 becomes
// 1500, while a buffer size of -1 is kept. Both arguments deduce T, so the default must have
// exactly the field's type, hence the suffixes and casts at the calls.
template <class T>
void Default(T& field, T value) {
  if (field == T{}) field = value;
}

}  // namespace

Fields ProxyConfig::fields() {
  return {
      {"kind", &kind}, {"host", &host}, {"port", &port}, {"username", &username}, {"password", &password}};
}

// The order here is also the order in which the unknown-key error lists the expected keys. A new
// member needs an entry here, or its key is refused as unknown.
Fields Config::fields() {
  return {{"mtu", &mtu},
          {"proxy", Nested(proxy)},
          {"proxy_dial_hosts", &proxy_dial_hosts},
          {"ipv6", &ipv6},
          {"fake_ipv4", &fake_ipv4},
          {"fake_ipv6", &fake_ipv6},
          {"fake_pool_size", &fake_pool_size},
          {"fake_generation", &fake_generation},
          {"dns_listen", &dns_listen},
          {"tcp_sndbuf", &tcp_sndbuf},
          {"tcp_rcvbuf", &tcp_rcvbuf},
          {"max_conns", &max_conns},
          {"gomemlimit", &gomemlimit},
          {"gc_percent", &gc_percent},
          {"trace_udp", &trace_udp}};
}

// The proxy, the dial hosts, the generation, the resolver list and the trace flag get no default,
// so their zero values reach prepare unchanged.
void Config::applyDefaults() {
  Default(mtu, 1500u);
  Default(ipv6, std::string("on"));
  Default(fake_ipv4, std::string("198.19.0.0/16"));
  Default(fake_ipv6, std::string("fd12:3456:789b::/96"));
  Default(fake_pool_size, 8192u);
  Default(tcp_sndbuf, std::int64_t{32768});
  Default(tcp_rcvbuf, std::int64_t{32768});
  Default(max_conns, std::int64_t{200});
  Default(gomemlimit, std::int64_t{32} << 20);
  Default(gc_percent, std::int64_t{20});
}

Fields CheckerConfig::fields() {
  return {{"proxy", Nested(proxy)}, {"proxy_dial_hosts", &proxy_dial_hosts}, {"timeout", &timeout}};
}

flow::Result<Config> decodeConfig(std::string_view text) {
  Config config;
  // A record that was partly filled before the error is dropped, so callers get either a complete
  // decode or the error.
  if (flow::Status s = decodeStrict(text, config.fields()); !s) return std::unexpected(s.error());
  return config;
}

flow::Result<CheckerConfig> decodeCheckerConfig(std::string_view text) {
  CheckerConfig config;
  if (flow::Status s = decodeStrict(text, config.fields()); !s) return std::unexpected(s.error());
  return config;
}

flow::Result<std::vector<std::string>> proxyCandidates(const ProxyConfig& proxy,
                                                       const std::vector<std::string>& hosts) {
  // Checked before the hosts, so a bad port is reported even when the host list is empty. An
  // omitted port is 0 and fails here.
  if (proxy.port < 1 || proxy.port > 65535) {
    return std::unexpected(flow::Errorf("the proxy port is out of range: %d", proxy.port));
  }
  std::vector<std::string> candidates;
  for (const std::string& host : hosts) {
    // Parsing only validates: the candidate below is made from the configured text, which keeps a
    // zone such as the one in "fe80::1%eth0".
    if (flow::Result<asio::ip::address> addr = flow::ParseAddr(host); !addr) {
      return std::unexpected(
          flow::Errorf("the proxy address to dial is not an IP (%q): %w", host, addr.error()));
    }
    // Of the two kinds of IP text only IPv6 holds a colon, and it needs brackets to set the port
    // apart: "[2001:db8::1]:1080".
    candidates.push_back(host.find(':') != std::string::npos ? log::Sprintf("[%s]:%d", host, proxy.port)
                                                             : log::Sprintf("%s:%d", host, proxy.port));
  }
  return candidates;
}

flow::Result<TLSSettings> proxyTLS(const ProxyConfig& proxy) {
  if (proxy.host.empty()) {
    return std::unexpected(flow::Error("https: the proxy host is required to verify its certificate"));
  }
  return TLSSettings{proxy.host};
}

flow::Result<DialerSettings> newDialer(const ProxyConfig& proxy, const std::vector<std::string>& hosts) {
  flow::Result<std::vector<std::string>> candidates = proxyCandidates(proxy, hosts);
  if (!candidates) return std::unexpected(candidates.error());
  // Must come before front() below, which is undefined on an empty vector.
  if (candidates->empty()) return std::unexpected(flow::Error("the proxy has no address to dial"));
  DialerSettings dialer;
  dialer.candidates = std::move(*candidates);
  dialer.address = dialer.candidates.front();
  dialer.username = proxy.username;
  dialer.password = proxy.password;
  // Kinds are compared exactly, so "SOCKS5" ends in the unknown-type error.
  if (proxy.kind == "https") {
    flow::Result<TLSSettings> tls = proxyTLS(proxy);
    if (!tls) return std::unexpected(tls.error());
    dialer.kind = ProxyKind::kHTTPS;
    dialer.tls = std::move(*tls);
  } else if (proxy.kind == "socks5") {
    dialer.kind = ProxyKind::kSocks5;
    dialer.udpRefusalTTL = std::chrono::seconds(60);
  } else if (proxy.kind == "http") {
    dialer.kind = ProxyKind::kHTTP;
  } else {
    return std::unexpected(flow::Errorf("unknown proxy type: %q", proxy.kind));
  }
  return dialer;
}

flow::Result<Prepared> prepare(const Config& config) {
  Prepared out;
  if (config.ipv6 == "on") {
    out.allowIPv6 = true;
  } else if (config.ipv6 == "off") {
    out.allowIPv6 = false;
  } else {
    return std::unexpected(flow::Errorf("IPv6 mode %q is neither %q nor %q", config.ipv6, "on", "off"));
  }
  flow::Result<DialerSettings> dialer = newDialer(config.proxy, config.proxy_dial_hosts);
  if (!dialer) return std::unexpected(dialer.error());
  out.dialer = std::move(*dialer);
  flow::Result<flow::Prefix> v4 = flow::ParsePrefix(config.fake_ipv4);
  if (!v4) return std::unexpected(flow::Errorf("fake-IP v4 pool: %w", v4.error()));
  out.fakeV4 = *v4;
  flow::Result<flow::Prefix> v6 = flow::ParsePrefix(config.fake_ipv6);
  if (!v6) return std::unexpected(flow::Errorf("fake-IP v6 pool: %w", v6.error()));
  out.fakeV6 = *v6;
  // The pool is created before the resolver addresses are read, so its errors come first; if an
  // address then fails, the pool is destroyed with out.
  flow::Result<std::unique_ptr<fakeip::Mapper>> pool =
      fakeip::Mapper::New(out.fakeV4, out.fakeV6, config.fake_pool_size, config.fake_generation);
  if (!pool) return std::unexpected(pool.error());
  out.fake = std::move(*pool);
  for (const std::string& text : config.dns_listen) {
    flow::Result<asio::ip::address> addr = flow::ParseAddr(text);
    if (!addr) return std::unexpected(flow::Errorf("resolver address: %w", addr.error()));
    out.dnsListen.push_back(*addr);
  }
  return out;
}

}  // namespace trelk
