/*
 * Picks the endpoint for a session's datagrams by trying rules in a fixed order, where the first
 * match wins. An unspecified relay address, a non-public relay behind a public proxy and an IPv4
 * relay embedded in the proxy's IPv6 address each give way to the proxy's address with the relay's
 * port. The rules after the first compare unmapped addresses, yet the returned endpoint carries
 * the address in the form it was passed in.
 */
#include "socks5/relay.h"

#include <cstring>

#include "log/log.h"
#include "socks5/wire.h"

namespace trelk::socks5 {
namespace {

bool InV4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == net;
}

// Compares addresses apart from an IPv6 zone, which the proxy's address may carry and an
// announced relay never does.
bool SameHost(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

}  // namespace

bool IsPublic(const asio::ip::address& address) {
  const asio::ip::address a = Unmap(address);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const asio::ip::address_v4 v4 = a.to_v4();
    if (v4 == asio::ip::address_v4::broadcast()) return false;
    return !InV4(v4, 0xA9FE0000, 16)      // 169.254.0.0/16, link-local
           && !InV4(v4, 0x0A000000, 8)    // 10.0.0.0/8
           && !InV4(v4, 0xAC100000, 12)   // 172.16.0.0/12
           && !InV4(v4, 0xC0A80000, 16)   // 192.168.0.0/16
           && !InV4(v4, 0x64400000, 10);  // 100.64.0.0/10, shared address space
  }
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_link_local()) return false;
  return (v6.to_bytes()[0] & 0xFE) != 0xFC;  // fc00::/7
}

bool EmbedsIPv4(const asio::ip::address& proxy, const asio::ip::address& relay) {
  if (!proxy.is_v6() || !relay.is_v4()) return false;
  const auto p = proxy.to_v6().to_bytes();
  const auto r = relay.to_v4().to_bytes();
  return std::memcmp(p.data() + 12, r.data(), 4) == 0;
}

asio::ip::udp::endpoint ResolveRelay(const asio::ip::udp::endpoint& relay,
                                     const asio::ip::udp::endpoint& proxy) {
  const asio::ip::udp::endpoint viaProxy(proxy.address(), relay.port());
  if (relay.address().is_unspecified()) return viaProxy;
  const asio::ip::address r = Unmap(relay.address());
  const asio::ip::address p = Unmap(proxy.address());
  if (IsPublic(p) && !IsPublic(r)) {
    log::Debugf("proxy returned a non-public relay %s; sending to the proxy address %s instead", relay,
                proxy.address());
    return viaProxy;
  }
  if (EmbedsIPv4(p, r)) {
    log::Debugf("proxy returned its IPv4 relay %s behind NAT64; sending to %s instead", relay,
                proxy.address());
    return viaProxy;
  }
  // The proxy's own address keeps its zone, which a link-local relay needs.
  if (SameHost(r, p)) return viaProxy;
  log::Debugf("proxy returned a relay on a different address (%s instead of %s)", relay, proxy.address());
  return relay;
}

}  // namespace trelk::socks5
