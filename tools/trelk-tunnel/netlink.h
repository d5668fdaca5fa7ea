// A small rtnetlink client: the few link, address and route requests that the tunnel set-up
// needs, each answered by the kernel's acknowledgement or an errno value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelk::tunsetup {

// An IPv4 or IPv6 address, bytes in network order.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};

  // A numeric address; names and zones are not accepted.
  static std::optional<IpAddress> Parse(std::string_view text);
  std::size_t Size() const;
  std::string ToString() const;
  bool operator==(const IpAddress&) const = default;
};

struct Prefix {
  IpAddress address;
  int length = 0;

  std::string ToString() const;
};

// Marks the routes this code adds (shown by `ip route` as "proto 84"), so that a delete never
// takes another program's route and a route left by a killed run can be told apart.
inline constexpr std::uint8_t kRouteProtocol = 84;

// A route of the main table. A lookup fills it from the kernel's answer; gateway and ifindex
// say where the destination goes.
struct Route {
  Prefix destination;
  std::optional<IpAddress> gateway;
  int ifindex = 0;
  std::uint8_t type = 1;  // RTN_UNICAST
};

class Netlink {
 public:
  // errno on failure (EPERM when CAP_NET_ADMIN is missing).
  static std::expected<Netlink, int> Open();

  Netlink(Netlink&& other) noexcept;
  Netlink& operator=(Netlink&& other) noexcept;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  ~Netlink();

  std::expected<void, int> SetLinkUp(int ifindex, std::uint32_t mtu, std::uint32_t tx_queue_length);
  std::expected<void, int> DeleteLink(int ifindex);
  // IPv6 addresses skip duplicate address detection: nobody else is on a tun.
  std::expected<void, int> AddAddress(int ifindex, const Prefix& prefix);
  // Fails with EEXIST when the main table already holds a route for the destination.
  std::expected<void, int> AddRoute(const Route& route);
  std::expected<void, int> DeleteRoute(const Route& route);
  // Where the kernel sends a packet to `destination` now; ENETUNREACH when nowhere.
  std::expected<Route, int> LookupRoute(const IpAddress& destination);

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  // Sends one request and reads until its acknowledgement; replies before it are returned.
  std::expected<std::vector<std::vector<std::uint8_t>>, int> Exchange(std::vector<std::uint8_t> request);
  std::expected<void, int> Send(std::vector<std::uint8_t> request);

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace trelk::tunsetup
