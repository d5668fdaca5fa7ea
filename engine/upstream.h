// The proxy client that checked dialer settings ask for, over the proxy's candidate addresses.
#ifndef TRELK_UPSTREAM_H
#define TRELK_UPSTREAM_H

#include <memory>

#include "config.h"
#include "flow/error.h"
#include "flow/upstream.h"

namespace trelk {

// A SOCKS5 proxy gives a socks5::Dialer (whose UDP probe the check uses); an HTTP or HTTPS proxy
// gives an httpproxy::Dialer (with the system's trust store for "https").
flow::Result<std::shared_ptr<flow::Upstream>> makeUpstream(const DialerSettings& settings);

}  // namespace trelk

#endif
