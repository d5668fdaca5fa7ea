// Until the connection machine is part of the build, TCP segments are dropped and counted.
#include "netstack/stack/stack.h"

namespace netstack {

void Stack::HandleTcp(const wire::IpPacket&) { counters_.rx_unknown_protocol.Add(); }

void Stack::CloseTcp() {}

}  // namespace netstack
