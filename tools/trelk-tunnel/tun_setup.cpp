#include "trelk-tunnel/tun_setup.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <utility>

namespace trelk::tunsetup {

std::vector<IpAddress> TunnelNetwork::DnsAddresses() const {
  std::vector<IpAddress> addresses{dns_ipv4};
  if (ipv6) addresses.push_back(dns_ipv6);
  return addresses;
}

bool SystemHasIpv6() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  // New devices get no IPv6 where it is switched off for them.
  std::ifstream disabled("/proc/sys/net/ipv6/conf/default/disable_ipv6");
  int value = 0;
  return !(disabled >> value) || value == 0;
}

std::uint32_t QueueCount(std::uint32_t requested) {
  if (requested > 0) return requested;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const auto processors = static_cast<std::uint32_t>(CPU_COUNT(&allowed));
  return std::clamp<std::uint32_t>(processors, 1, kDefaultQueueCap);
}

std::optional<std::uint32_t> ParseThreads(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxQueues)
    return std::nullopt;
  return value;
}

namespace {

constexpr const char* kRunAsRoot = "run as root";

std::string NetlinkFailure(const std::string& what, int error) {
  if (error == EPERM || error == EACCES)
    return "could not " + what + ": it needs CAP_NET_ADMIN, " + kRunAsRoot;
  return "could not " + what + ": " + std::strerror(error);
}

// One queue of a non-persistent tun device: it disappears, with its addresses and routes, when
// the last descriptor of its last queue closes, also when this process dies without cleaning up.
// The first queue makes the device; each further one attaches to it.
std::expected<int, std::string> OpenQueue(const std::string& name, bool first, bool multiQueue) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENODEV || error == ENXIO)
      return std::unexpected(
          "/dev/net/tun is missing: this system offers no tun devices (load the tun module)");
    if (error == EACCES || error == EPERM)
      return std::unexpected(std::string("no permission to open /dev/net/tun: ") + kRunAsRoot);
    return std::unexpected(std::string("could not open /dev/net/tun: ") + std::strerror(error));
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Never attach to a device of that name that someone else made. The virtio-net header lets
  // the engine read and write TCP segments of up to 64 KB (it sets up the offloads itself).
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (first ? IFF_TUN_EXCL : 0) |
                                         (multiQueue ? IFF_MULTI_QUEUE : 0));
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    close(fd);
    if (error == EPERM || error == EACCES)
      return std::unexpected(std::string("creating a tun device needs CAP_NET_ADMIN: ") + kRunAsRoot);
    if (error == EBUSY && first)
      return std::unexpected("a device named " + name + " already exists (is another tunnel running?)");
    if (first)
      return std::unexpected("could not create the tun device " + name + ": " + std::strerror(error));
    return std::unexpected("could not open another queue of the tun device " + name + ": " +
                           std::strerror(error));
  }
  return fd;
}

Route AllInto(int ifindex, const char* network, int length) {
  Route route;
  route.destination = {*IpAddress::Parse(network), length};
  route.ifindex = ifindex;
  return route;
}

}  // namespace

std::expected<TunnelSetup, std::string> TunnelSetup::Create(const TunnelNetwork& network,
                                                            const std::vector<IpAddress>& proxy) {
  auto netlink = Netlink::Open();
  if (!netlink) return std::unexpected(NetlinkFailure("open a route socket", netlink.error()));
  TunnelSetup setup(std::move(*netlink), network.device);
  if (auto built = setup.Build(network, proxy); !built) {
    setup.Remove();
    return std::unexpected(built.error());
  }
  return setup;
}

std::expected<void, std::string> TunnelSetup::Build(const TunnelNetwork& network,
                                                    const std::vector<IpAddress>& proxy) {
  // The device comes first: made exclusively, it proves that no other tunnel runs here, so the
  // proxy routes below are nobody else's.
  const std::uint32_t queues = QueueCount(network.queues);
  if (queues > kMaxQueues)
    return std::unexpected("a tun device takes at most " + std::to_string(kMaxQueues) + " queues here");
  for (std::uint32_t i = 0; i < queues; ++i) {
    auto fd = OpenQueue(device_, i == 0, queues > 1);
    if (!fd) return std::unexpected(fd.error());
    queues_.push_back(*fd);
  }
  ifindex_ = static_cast<int>(if_nametoindex(device_.c_str()));
  if (ifindex_ == 0) return std::unexpected("the tun device " + device_ + " vanished while it was set up");

  // Looked up while the device has no routes yet, so each lookup shows the way out.
  std::vector<Route> pins;
  std::string unreachable;
  for (const IpAddress& address : proxy) {
    if (address.family == AF_INET6 && !network.ipv6) continue;
    Route stale;  // a host route of ours left by a run that was killed
    stale.destination = {address, static_cast<int>(address.Size() * 8)};
    (void)netlink_.DeleteRoute(stale);
    auto route = netlink_.LookupRoute(address);
    if (!route && (route.error() == EPERM || route.error() == EACCES))
      return std::unexpected(NetlinkFailure("look up routes", route.error()));
    if (!route || (route->type != RTN_UNICAST && route->type != RTN_LOCAL)) {
      unreachable += (unreachable.empty() ? "" : ", ") + address.ToString();
      continue;
    }
    // An address of this machine never leaves it, tunnel or not: it needs no host route.
    if (route->type == RTN_UNICAST) pins.push_back(*route);
    reachable_.push_back(address);
  }
  if (reachable_.empty()) {
    if (unreachable.empty()) return std::unexpected(std::string("the proxy has no address to reach"));
    return std::unexpected("there is no route to the proxy at " + unreachable);
  }

  if (auto up = netlink_.SetLinkUp(ifindex_, network.mtu, network.tx_queue_length); !up)
    return std::unexpected(NetlinkFailure("set up the tun device " + device_, up.error()));
  std::vector<Prefix> addresses{network.ipv4};
  if (network.ipv6) addresses.push_back(network.ipv6_prefix);
  for (const Prefix& prefix : addresses) {
    if (auto added = netlink_.AddAddress(ifindex_, prefix); !added)
      return std::unexpected(NetlinkFailure("add the address " + prefix.ToString(), added.error()));
  }

  // Two halves of the address space outrank any default route without replacing it; more
  // specific routes, such as those of directly attached networks, keep their way.
  std::vector<Route> routes{AllInto(ifindex_, "0.0.0.0", 1), AllInto(ifindex_, "128.0.0.0", 1)};
  if (network.ipv6) {
    routes.push_back(AllInto(ifindex_, "::", 1));
    routes.push_back(AllInto(ifindex_, "8000::", 1));
  }
  for (const Route& route : routes) {
    if (auto added = netlink_.AddRoute(route); !added)
      return std::unexpected(NetlinkFailure("add the route " + route.destination.ToString(), added.error()));
  }

  for (const Route& pin : pins) {
    auto added = netlink_.AddRoute(pin);
    if (added) {
      pinned_.push_back(pin);
    } else if (added.error() != EEXIST) {  // a host route of someone else's already holds it
      return std::unexpected(NetlinkFailure(
          "keep the proxy at " + pin.destination.address.ToString() + " outside the tunnel", added.error()));
    }
  }
  return {};
}

TunnelSetup::TunnelSetup(TunnelSetup&& other) noexcept
    : netlink_(std::move(other.netlink_)),
      device_(std::move(other.device_)),
      queues_(std::exchange(other.queues_, {})),
      ifindex_(std::exchange(other.ifindex_, 0)),
      pinned_(std::move(other.pinned_)),
      reachable_(std::move(other.reachable_)) {
  other.pinned_.clear();
}

TunnelSetup::~TunnelSetup() { Remove(); }

std::vector<int> TunnelSetup::TakeDescriptors() { return std::exchange(queues_, {}); }

void TunnelSetup::Remove() {
  for (const Route& pin : pinned_) (void)netlink_.DeleteRoute(pin);
  pinned_.clear();
  for (const int fd : std::exchange(queues_, {})) close(fd);
  if (ifindex_ != 0) {
    // Once every descriptor is closed the device is gone; one still held elsewhere is removed
    // here, but only while the index still names our device.
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(ifindex_), name) != nullptr && device_ == name)
      (void)netlink_.DeleteLink(ifindex_);
    ifindex_ = 0;
  }
}

}  // namespace trelk::tunsetup
