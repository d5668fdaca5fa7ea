/*
 * Turns the candidate addresses into a dial function and hands it to the SOCKS5 or HTTP client
 * that will connect through it. A bad address list or trust store comes back as an error, with no
 * client made.
 */
#include "upstream.h"

#include "httpproxy/dialer.h"
#include "proxyaddr/addresses.h"
#include "socks5/dialer.h"

namespace trelk {

flow::Result<std::shared_ptr<flow::Upstream>> makeUpstream(const DialerSettings& settings) {
  flow::Result<std::shared_ptr<proxyaddr::Addresses>> addresses =
      proxyaddr::Addresses::New(settings.candidates);
  if (!addresses) return std::unexpected(addresses.error());
  proxyaddr::DialFunc dial = proxyaddr::Addresses::Bind(std::move(*addresses));
  switch (settings.kind) {
    case ProxyKind::kSocks5:
      return std::make_shared<socks5::Dialer>(std::move(dial), settings.address, settings.username,
                                              settings.password, settings.udpRefusalTTL);
    // Both kinds go on below the switch, where settings.tls and not the kind decides whether TLS
    // is used.
    case ProxyKind::kHTTP:
    case ProxyKind::kHTTPS:
      break;
  }
  std::optional<httpproxy::TLS> tls;
  if (settings.tls) {
    // Loaded only when TLS is asked for, so a plain HTTP proxy cannot fail on the trust store.
    flow::Result<std::shared_ptr<const tlsstream::ClientConfig>> trust = tlsstream::ClientConfig::New();
    if (!trust) return std::unexpected(flow::Errorf("https: %w", trust.error()));
    tls = httpproxy::TLS{std::move(*trust), settings.tls->serverName};
  }
  return std::make_shared<httpproxy::Dialer>(std::move(dial), settings.address, settings.username,
                                             settings.password, std::move(tls));
}

}  // namespace trelk
