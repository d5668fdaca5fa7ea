// Where to send a UDP session's datagrams, given the relay address that the proxy announced and
// the proxy's own address. Proxies behind NAT or NAT64 often announce an address that the client
// cannot reach; the proxy's own address with the relay's port is the better guess then.
#ifndef TRELK_SOCKS5_RELAY_H
#define TRELK_SOCKS5_RELAY_H

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace trelk::socks5 {

asio::ip::udp::endpoint ResolveRelay(const asio::ip::udp::endpoint& relay,
                                     const asio::ip::udp::endpoint& proxy);

// A global unicast address outside the private ranges and the shared address space.
bool IsPublic(const asio::ip::address& address);
// The proxy is IPv6, the relay IPv4, and the proxy's last four bytes are the relay's (NAT64).
bool EmbedsIPv4(const asio::ip::address& proxy, const asio::ip::address& relay);

}  // namespace trelk::socks5

#endif
