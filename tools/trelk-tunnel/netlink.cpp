/*
 * Builds rtnetlink requests as byte vectors, sends them over one socket and turns the kernel's
 * answers into a result or a positive errno value. A public method fills a Request with a fixed
 * header and then attributes, Finish writes the total length, and Exchange numbers the message and
 * reads until its acknowledgement. Send keeps only success or failure, while LookupRoute decodes
 * the replies. The socket and its sequence counter are shared by all calls on an object without a
 * lock, so exchanges must run one after another.
 */
#include "trelk-tunnel/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace trelk::tunsetup {

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  IpAddress address;
  // An IPv4 address fills the first 4 bytes and leaves the other 12 zero. Equality compares all
  // 16, so they must stay zero.
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::size_t IpAddress::Size() const { return family == AF_INET ? 4 : 16; }

std::string IpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  // A family that is neither IPv4 nor IPv6, such as the default 0, makes inet_ntop fail and gives
  // an empty string.
  if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::string Prefix::ToString() const { return address.ToString() + "/" + std::to_string(length); }

namespace {

// One request under construction: the netlink header, the family's fixed header, attributes.
class Request {
 public:
  // The acknowledgement is always asked for, because Exchange stops reading only on it or on an
  // error.
  Request(std::uint16_t type, std::uint16_t flags) : bytes_(NLMSG_HDRLEN) {
    auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags | NLM_F_REQUEST | NLM_F_ACK;
  }

  // Copies the raw bytes, so Fixed must be a plain kernel struct. It has to be put before the
  // first attribute, where the kernel expects it.
  template <typename Fixed>
  void Put(const Fixed& fixed) {
    Append(&fixed, sizeof fixed);
  }

  void Attribute(std::uint16_t type, const void* data, std::size_t size) {
    rtattr attribute{};
    // The length covers the attribute's header and data but not the padding: 4 bytes of an IPv4
    // address give 8, 16 bytes of an IPv6 address give 20.
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    attribute.rta_type = type;
    Append(&attribute, sizeof attribute);
    Append(data, size);
  }

  void Attribute(std::uint16_t type, std::uint32_t value) { Attribute(type, &value, sizeof value); }
  void Attribute(std::uint16_t type, const IpAddress& address) {
    Attribute(type, address.bytes.data(), address.Size());
  }

  std::vector<std::uint8_t> Finish() && {
    // The size is known only now. The header is located afresh because appending may have moved
    // the vector's memory.
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    return std::move(bytes_);
  }

 private:
  void Append(const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), from, from + size);
    // Netlink wants each part to start on a multiple of 4 bytes; the gap is filled with zeros, so
    // 21 bytes become 24.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }

  std::vector<std::uint8_t> bytes_;
};

// Adding and deleting share this header, so a delete names the same table, protocol and type as
// the add did.
rtmsg RouteHeader(const Route& route, bool deleting) {
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(route.destination.address.family);
  header.rtm_dst_len = static_cast<unsigned char>(route.destination.length);
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = kRouteProtocol;
  // A delete matches any scope; a route without a gateway reaches its destination on the link.
  header.rtm_scope = deleting ? RT_SCOPE_NOWHERE : route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  header.rtm_type = route.type;
  return header;
}

Request RouteRequest(std::uint16_t type, std::uint16_t flags, const Route& route) {
  Request request(type, flags);
  request.Put(RouteHeader(route, type == RTM_DELROUTE));
  request.Attribute(RTA_DST, route.destination.address);
  // Index 0 means no interface was chosen, so the attribute is left out.
  if (route.ifindex != 0) request.Attribute(RTA_OIF, static_cast<std::uint32_t>(route.ifindex));
  if (route.gateway) request.Attribute(RTA_GATEWAY, *route.gateway);
  return request;
}

}  // namespace

std::expected<Netlink, int> Netlink::Open() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno);
  // The port number stays 0, which lets the kernel assign a unique one to this socket.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(fd);
    return std::unexpected(error);
  }
  return Netlink(fd);
}

// The source is left with -1, so its destructor does not close the socket that now belongs here.
// The counter comes along to keep numbering on that socket rising.
Netlink::Netlink(Netlink&& other) noexcept : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_) {}

Netlink& Netlink::operator=(Netlink&& other) noexcept {
  // Without this test, assigning an object to itself would close its socket and keep the dead
  // descriptor.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    sequence_ = other.sequence_;
  }
  return *this;
}

Netlink::~Netlink() {
  if (fd_ >= 0) close(fd_);
}

// For a route lookup, the kernel's route message is collected first and the acknowledgement with
// error 0 then ends the loop. The replies are copies with their headers, since the buffer is
// overwritten by the next recv.
std::expected<std::vector<std::vector<std::uint8_t>>, int> Netlink::Exchange(
    std::vector<std::uint8_t> request) {
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  header->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(errno);

  std::vector<std::vector<std::uint8_t>> replies;
  std::vector<std::uint8_t> buffer(32768);
  for (;;) {
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    int remaining = static_cast<int>(got);
    // One datagram can carry several messages; NLMSG_NEXT steps to the next and lowers remaining.
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, remaining);
         reply = NLMSG_NEXT(reply, remaining)) {
      if (reply->nlmsg_seq != sequence_) continue;  // a late answer to an earlier request
      if (reply->nlmsg_type == NLMSG_ERROR) {
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(EPROTO);
        // The kernel sends errno negated: -17 becomes 17, EEXIST. Zero is the plain
        // acknowledgement and completes the request.
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
        if (error != 0) return std::unexpected(error);
        return replies;
      }
      const auto* begin = reinterpret_cast<const std::uint8_t*>(reply);
      replies.emplace_back(begin, begin + reply->nlmsg_len);
    }
  }
}

std::expected<void, int> Netlink::Send(std::vector<std::uint8_t> request) {
  auto replies = Exchange(std::move(request));
  if (!replies) return std::unexpected(replies.error());
  return {};
}

std::expected<void, int> Netlink::SetLinkUp(int ifindex, std::uint32_t mtu, std::uint32_t tx_queue_length) {
  Request request(RTM_NEWLINK, 0);
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = ifindex;
  link.ifi_flags = IFF_UP;
  // The change mask limits the request to the up flag; the link's other flags stay as they are.
  link.ifi_change = IFF_UP;
  request.Put(link);
  request.Attribute(IFLA_MTU, mtu);
  request.Attribute(IFLA_TXQLEN, tx_queue_length);
  return Send(std::move(request).Finish());
}

std::expected<void, int> Netlink::DeleteLink(int ifindex) {
  Request request(RTM_DELLINK, 0);
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = ifindex;
  request.Put(link);
  return Send(std::move(request).Finish());
}

std::expected<void, int> Netlink::AddAddress(int ifindex, const Prefix& prefix) {
  // With these flags an address that is already on the interface is refused with EEXIST instead of
  // being replaced.
  Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg address{};
  address.ifa_family = static_cast<unsigned char>(prefix.address.family);
  address.ifa_prefixlen = static_cast<unsigned char>(prefix.length);
  address.ifa_flags = prefix.address.family == AF_INET6 ? IFA_F_NODAD : 0;
  address.ifa_scope = RT_SCOPE_UNIVERSE;
  address.ifa_index = static_cast<unsigned>(ifindex);
  request.Put(address);
  request.Attribute(IFA_LOCAL, prefix.address);
  // On a point-to-point link this attribute names the far end; giving the local address again
  // means there is no separate peer.
  request.Attribute(IFA_ADDRESS, prefix.address);
  return Send(std::move(request).Finish());
}

std::expected<void, int> Netlink::AddRoute(const Route& route) {
  return Send(RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route).Finish());
}

std::expected<void, int> Netlink::DeleteRoute(const Route& route) {
  // A route that is already gone is returned as an error too, not taken as success.
  return Send(RouteRequest(RTM_DELROUTE, 0, route).Finish());
}

std::expected<Route, int> Netlink::LookupRoute(const IpAddress& destination) {
  Route wanted;
  // A single host is asked for: 4 bytes give length 32, 16 bytes give 128. The result keeps this
  // destination, not the wider prefix of the route that matched.
  wanted.destination = {destination, static_cast<int>(destination.Size() * 8)};
  Request request(RTM_GETROUTE, 0);
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(destination.family);
  header.rtm_dst_len = static_cast<unsigned char>(wanted.destination.length);
  request.Put(header);
  request.Attribute(RTA_DST, destination);
  auto replies = Exchange(std::move(request).Finish());
  if (!replies) return std::unexpected(replies.error());

  for (const auto& bytes : *replies) {
    const auto* reply = reinterpret_cast<const nlmsghdr*>(bytes.data());
    if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    const auto* found = static_cast<const rtmsg*>(NLMSG_DATA(reply));
    // The gateway stays empty unless the kernel names one, which is how a destination directly on
    // the link shows.
    Route route = wanted;
    route.type = found->rtm_type;
    int length = static_cast<int>(RTM_PAYLOAD(reply));
    for (const auto* attribute = RTM_RTA(found); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      const auto size = RTA_PAYLOAD(attribute);
      // Sizes are checked before copying, so an attribute of an unexpected length is passed over
      // and cannot overrun the target.
      if (attribute->rta_type == RTA_OIF && size == sizeof(std::uint32_t)) {
        std::uint32_t ifindex = 0;
        std::memcpy(&ifindex, RTA_DATA(attribute), sizeof ifindex);
        route.ifindex = static_cast<int>(ifindex);
      } else if (attribute->rta_type == RTA_GATEWAY && size == destination.Size()) {
        IpAddress gateway;
        gateway.family = destination.family;
        std::memcpy(gateway.bytes.data(), RTA_DATA(attribute), size);
        route.gateway = gateway;
      }
    }
    return route;
  }
  // The kernel acknowledged the request, but no reply held a usable route.
  return std::unexpected(ENETUNREACH);
}

}  // namespace trelk::tunsetup
