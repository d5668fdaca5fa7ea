// The system's VPN status as the application sees it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace trelk::tunnel {

// One to one with the platform's VPN connection status values 0 to 5.
enum class TunnelStatus { unavailable, off, connecting, on, reconnecting, disconnecting };

// Values outside 0 to 5 have no meaning to us and read as `unavailable`.
TunnelStatus tunnelStatusFromPlatform(std::int64_t value);

// The case name ("connecting"), the form log lines use.
std::string_view name(TunnelStatus status);

std::ostream& operator<<(std::ostream& out, TunnelStatus status);

}  // namespace trelk::tunnel
