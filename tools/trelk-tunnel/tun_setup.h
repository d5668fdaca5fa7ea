// The network side of a running tunnel: a tun device with its addresses and MTU, routes that
// send all traffic into it, and host routes that keep the proxy's own addresses on the path
// they had before, so the engine's connections to the proxy never loop into the tunnel.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
  // The tun's queues, one engine shard on each: 0 takes one per processor this process may run
  // on, up to kDefaultQueueCap.
  std::uint32_t queues = 0;
  Prefix ipv4 = {*IpAddress::Parse("198.18.0.1"), 30};
  IpAddress dns_ipv4 = *IpAddress::Parse("198.18.0.2");
  bool ipv6 = true;
  Prefix ipv6_prefix = {*IpAddress::Parse("fd54:726c:6b00::1"), 64};
  IpAddress dns_ipv6 = *IpAddress::Parse("fd54:726c:6b00::2");

  std::vector<IpAddress> DnsAddresses() const;
};

// The most queues a tun gets by default. bench/engine measured 8 streams each way no faster with
// more shards than this, and every shard holds its threads and buffers even while idle.
inline constexpr std::uint32_t kDefaultQueueCap = 8;
// The most queues a tun may be asked for (the engine's own bound).
inline constexpr std::uint32_t kMaxQueues = 64;

// The queues to open: `requested` when it is not 0, otherwise one per processor this process may
// run on (sched_getaffinity), at most kDefaultQueueCap; at least 1.
std::uint32_t QueueCount(std::uint32_t requested);
// The value of a --threads option: a whole number from 1 to kMaxQueues, else nothing.
std::optional<std::uint32_t> ParseThreads(std::string_view text);

// Whether a new device here gets IPv6 (it can be switched off at boot or by sysctl).
bool SystemHasIpv6();

class TunnelSetup {
 public:
  // Creates the tun device with all its queues open (several make it a multi-queue device; a
  // flow that started before a queue was attached would stay off it), looks up the current route of every
  // proxy address (after removing a host route for it that a killed run left), gives the device its addresses
  // and routes, and pins the routable proxy addresses to their current route. On a failure everything made so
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
  // Hands the descriptors of the tun's queues over; the caller closes them from then on. Empty
  // the second time.
  std::vector<int> TakeDescriptors();
  // Removes the pinned routes and the tun device with its addresses and routes. Idempotent.
  void Remove();

 private:
  TunnelSetup(Netlink netlink, std::string device)
      : netlink_(std::move(netlink)), device_(std::move(device)) {}
  std::expected<void, std::string> Build(const TunnelNetwork& network, const std::vector<IpAddress>& proxy);

  Netlink netlink_;
  std::string device_;
  std::vector<int> queues_;
  int ifindex_ = 0;
  std::vector<Route> pinned_;
  std::vector<IpAddress> reachable_;
};

}  // namespace trelk::tunsetup
