/*
 * Turns the platform's numeric VPN status into the enum, and the enum into text for streams. The
 * two switches are independent, so a new status needs a case in both.
 */
#include "tunnel/tunnel_status.h"

namespace trelk::tunnel {

TunnelStatus tunnelStatusFromPlatform(std::int64_t value) {
  switch (value) {
    case 1:
      return TunnelStatus::off;
    case 2:
      return TunnelStatus::connecting;
    case 3:
      return TunnelStatus::on;
    case 4:
      return TunnelStatus::reconnecting;
    case 5:
      return TunnelStatus::disconnecting;
    // 0 lands here along with unknown numbers such as 6 or -1.
    default:
      return TunnelStatus::unavailable;
  }
}

std::string_view name(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::unavailable:
      return "unavailable";
    case TunnelStatus::off:
      return "off";
    case TunnelStatus::connecting:
      return "connecting";
    case TunnelStatus::on:
      return "on";
    case TunnelStatus::reconnecting:
      return "reconnecting";
    case TunnelStatus::disconnecting:
      return "disconnecting";
  }
  // Reached by an enum value cast from a number that has no case.
  return "unavailable";
}

std::ostream& operator<<(std::ostream& out, TunnelStatus status) { return out << name(status); }

}  // namespace trelk::tunnel
