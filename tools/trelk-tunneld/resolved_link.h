// The tunnel's DNS through systemd-resolved, where it runs: the tun link gets the engine's
// servers, the routing domain "." (every name) and the default route for DNS; reverting the link
// drops all of it. Every call waits at most a few seconds for resolved's answer.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "trelk-tunnel/netlink.h"

struct sd_bus;

namespace trelk::tunneld {

class ResolvedLink {
 public:
  // A connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard one) when
  // resolved is on it; none when there is no bus or no resolved, which is no error.
  static std::shared_ptr<sd_bus> Find();

  static std::expected<ResolvedLink, std::string> Apply(std::shared_ptr<sd_bus> bus, int ifindex,
                                                        const std::vector<tunsetup::IpAddress>& servers);

  ResolvedLink(ResolvedLink&& other) noexcept;
  ResolvedLink& operator=(ResolvedLink&&) = delete;
  ~ResolvedLink();

  // Hands the link's DNS back to resolved's own settings. Idempotent.
  std::expected<void, std::string> Restore();

 private:
  ResolvedLink(std::shared_ptr<sd_bus> bus, int ifindex) : bus_(std::move(bus)), ifindex_(ifindex) {}

  std::shared_ptr<sd_bus> bus_;
  int ifindex_ = 0;
};

}  // namespace trelk::tunneld
