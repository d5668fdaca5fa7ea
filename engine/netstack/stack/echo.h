// The answer to an ICMPv4 echo request for any address, sent from the address that was pinged.
#pragma once

#include "netstack/stack/stack.h"

namespace netstack {

// Answers an echo request (type 8) that did not arrive for a broadcast or multicast address:
// the request's ICMP header and data with type 0, code 0 and the checksum recomputed, sent
// through a route on `nic` from the request's destination to its source with the default TTL
// and type of service 0. True when the reply was sent; false leaves the packet to the stack.
bool AnswerEcho(Stack& stack, NicId nic, const IcmpPacket& packet);

}  // namespace netstack
