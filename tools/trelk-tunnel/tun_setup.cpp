#include "trelk-tunnel/tun_setup.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

constexpr const char* kRunAsRoot = "run as root";

std::string NetlinkFailure(const std::string& what, int error) {
  if (error == EPERM || error == EACCES)
    return "could not " + what + ": it needs CAP_NET_ADMIN, " + kRunAsRoot;
  return "could not " + what + ": " + std::strerror(error);
}

// A non-persistent tun device: it disappears, with its addresses and routes, when the last
// descriptor closes, also when this process dies without cleaning up.
std::expected<int, std::string> OpenTun(const std::string& name) {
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
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR;
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    close(fd);
    if (error == EPERM || error == EACCES)
      return std::unexpected(std::string("creating a tun device needs CAP_NET_ADMIN: ") + kRunAsRoot);
    if (error == EBUSY)
      return std::unexpected("a device named " + name + " already exists (is another tunnel running?)");
    return std::unexpected("could not create the tun device " + name + ": " + std::strerror(error));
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
  auto fd = OpenTun(device_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = *fd;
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
      fd_(std::exchange(other.fd_, -1)),
      ifindex_(std::exchange(other.ifindex_, 0)),
      pinned_(std::move(other.pinned_)),
      reachable_(std::move(other.reachable_)) {
  other.pinned_.clear();
}

TunnelSetup::~TunnelSetup() { Remove(); }

int TunnelSetup::TakeDescriptor() { return std::exchange(fd_, -1); }

void TunnelSetup::Remove() {
  for (const Route& pin : pinned_) (void)netlink_.DeleteRoute(pin);
  pinned_.clear();
  if (fd_ >= 0) close(std::exchange(fd_, -1));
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
