/*
 * Builds the reply in a copy of the request, so a false return leaves the stack the packet
 * unchanged.
 */
#include "netstack/stack/echo.h"

#include <vector>

#include "netstack/wire/icmp.h"

namespace netstack {

bool AnswerEcho(Stack& stack, NicId nic, const IcmpPacket& packet) {
  if (packet.message.size() < wire::kIcmpHeaderSize || packet.message[0] != wire::icmp4::kEchoRequest)
    return false;
  if (packet.ip.dst.IsMulticastOrBroadcast()) return false;
  auto route = stack.FindRoute(nic, packet.ip.dst, packet.ip.src);
  if (!route) return false;
  std::vector<uint8_t> m(packet.message.begin(), packet.message.end());
  m[0] = wire::icmp4::kEchoReply;
  m[1] = 0;
  // Comes after the type and code are set, because the ICMP checksum covers both bytes.
  wire::FinishIcmpV4(m);
  if (!stack.WritePacket(*route, wire::kProtoIcmp, stack.DefaultTtl(IpVersion::kV4), 0, m)) return false;
  return true;
}

}  // namespace netstack
