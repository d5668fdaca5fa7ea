// Where a TCP flow lives when several stacks share the flows of one device, a stack per queue
// of a multi-queue tun: the device picks a flow's queue by a hash of its addresses, so a few
// flows often fall on one queue while others stay idle, and the stack a connection request
// arrives at may hand it to a less busy one. The device then sends the flow's packets to the
// queue that last wrote one of them, the new stack's; the few that still arrive at the first
// stack (a repeated SYN, any packet after the device forgot the flow) are passed on.
//
// The stack calls these on its own thread, per connection request, per connection made or
// ended, and for a segment of a connection it does not hold; never for the packets of its own
// connections.
#pragma once

#include <cstdint>
#include <span>

#include "netstack/wire/address.h"

namespace netstack {

// An inbound packet as the link delivered it.
struct InboundPacket {
  int version = 0;
  std::span<const uint8_t> bytes;
  bool trusted = false;  // as for NetworkDispatcher::DeliverTrustedPacket
};

class TcpSteering {
 public:
  virtual ~TcpSteering() = default;
  // A connection request for a flow this stack does not hold: true when the packet went to
  // another stack, which takes the flow on. On false the stack handles the request itself and
  // then calls Placed.
  virtual bool Place(const FlowId& id, const InboundPacket& packet) = 0;
  // This stack has handled a request that Place left to it; `taken`: it holds the flow now.
  virtual void Placed(const FlowId& id, bool taken) = 0;
  // A segment for a connection this stack does not hold: true when it went to the stack that
  // holds it.
  virtual bool Redirect(const FlowId& id, const InboundPacket& packet) = 0;
  // This stack began or stopped holding a connection.
  virtual void Opened(const FlowId& id) = 0;
  virtual void Closed(const FlowId& id) = 0;
};

}  // namespace netstack
