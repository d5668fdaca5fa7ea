#include "upstream.h"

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
    case ProxyKind::kHTTP:
    case ProxyKind::kHTTPS:
      break;
  }
  return std::unexpected(flow::Error("the HTTP CONNECT client is not part of this build yet"));
}

}  // namespace trelk
