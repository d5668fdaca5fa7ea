// The network side of a running tunnel: a tun device with its addresses and MTU, routes that
// send all traffic into it, and host routes that keep the proxy's own addresses on the path
// they had before, so the engine's connections to the proxy never loop into the tunnel.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "trelk-tunnel/netlink.h"

namespace trelk::tunsetup {

// The addresses the tunnel uses. The engine answers DNS on the dns_ addresses, which lie inside
// the tun's prefixes on the far side of the link, so queries to them go into the tun.
struct TunnelNetwork {
  std::string device = "trelk0";
  std::uint32_t mtu = 1500;
  // Packets the kernel holds for the engine to read. The kernel's default of 500 overflows under
  // a few bulk uploads at once, and every overflow is a lost segment the sender must repair.
  std::uint32_t tx_queue_length = 4096;
  Prefix ipv4 = {*IpAddress::Parse("198.18.0.1"), 30};
  IpAddress dns_ipv4 = *IpAddress::Parse("198.18.0.2");
  bool ipv6 = true;
  Prefix ipv6_prefix = {*IpAddress::Parse("fd54:726c:6b00::1"), 64};
  IpAddress dns_ipv6 = *IpAddress::Parse("fd54:726c:6b00::2");

  std::vector<IpAddress> DnsAddresses() const;
};

// Whether a new device here gets IPv6 (it can be switched off at boot or by sysctl).
bool SystemHasIpv6();

class TunnelSetup {
 public:
  // Creates the tun device, looks up the current route of every proxy address (after removing a
  // host route for it that a killed run left), gives the device its addresses and routes, and
  // pins the routable proxy addresses to their current route. On a failure everything made so
  // far is removed again. Error texts are one line for a user.
  static std::expected<TunnelSetup, std::string> Create(const TunnelNetwork& network,
                                                        const std::vector<IpAddress>& proxy);

  TunnelSetup(TunnelSetup&& other) noexcept;
  TunnelSetup& operator=(TunnelSetup&&) = delete;
  TunnelSetup(const TunnelSetup&) = delete;
  TunnelSetup& operator=(const TunnelSetup&) = delete;
  ~TunnelSetup();

  // The proxy addresses that have a route outside the tunnel, in the given order: the only
  // ones worth dialling.
  const std::vector<IpAddress>& ReachableProxy() const { return reachable_; }
  // Hands the tun descriptor over; the caller closes it from then on.
  int TakeDescriptor();
  // Removes the pinned routes and the tun device with its addresses and routes. Idempotent.
  void Remove();

 private:
  TunnelSetup(Netlink netlink, std::string device)
      : netlink_(std::move(netlink)), device_(std::move(device)) {}
  std::expected<void, std::string> Build(const TunnelNetwork& network, const std::vector<IpAddress>& proxy);

  Netlink netlink_;
  std::string device_;
  int fd_ = -1;
  int ifindex_ = 0;
  std::vector<Route> pinned_;
  std::vector<IpAddress> reachable_;
};

}  // namespace trelk::tunsetup
