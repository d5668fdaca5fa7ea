// The engine's user-space stack: created over the tun link and configured as the engine needs it
// (TTL 64, forwarding, the ICMP rate limit, the TCP options in their order), with the TCP and UDP
// forwarders that hand every new flow to the flow handler and the ICMPv4 echo answer.
#ifndef TRELK_TUNNEL_STACK_H
#define TRELK_TUNNEL_STACK_H

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>

#include "flow/error.h"
#include "netstack/stack/stack.h"
#include "netstack/stack/tcp_endpoint.h"
#include "netstack/stack/udp_endpoint.h"
#include "tunlink/endpoint.h"

namespace trelk::tunnel {

inline constexpr netstack::NicId kNic = 1;
inline constexpr std::size_t kMaxRequestsInFlight = 2048;

enum class Protocol { kTCP, kUDP };

// What the forwarders need of the flow handler: a decision for each new flow before the stack
// accepts it, then the accepted connection with its decision.
class FlowHandler {
 public:
  class Decision {
   public:
    virtual ~Decision() = default;
    virtual bool Refused() const = 0;
    // Gives back what the decision holds (its connection place) when the flow is not served.
    virtual void Release() = 0;
  };

  virtual ~FlowHandler() = default;
  // Runs on the stack's thread and never blocks. `local` is the destination the client asked
  // for, `remote` the client.
  virtual std::unique_ptr<Decision> Route(Protocol protocol, const netstack::AddrPort& local,
                                          const netstack::AddrPort& remote) = 0;
  // Serve the flow on a task of their own.
  virtual void HandleTCP(netstack::TcpStream stream, std::unique_ptr<Decision> decision) = 0;
  virtual void HandleUDP(netstack::UdpConn conn, std::unique_ptr<Decision> decision) = 0;
};

struct StackSettings {
  std::int64_t tcp_send_buffer = 0;                  // bytes
  std::int64_t tcp_receive_buffer = 0;               // bytes
  netstack::tcp::RingMemory* ring_memory = nullptr;  // where rings grow from; none: no bound
};

// Creates the stack, configures it, installs the forwarders and the echo answer, and attaches
// the link (which starts its tasks). On failure the stack is closed and the error returned.
flow::Result<std::unique_ptr<netstack::Stack>> NewStack(asio::any_io_executor executor,
                                                        tunlink::Endpoint& link,
                                                        const StackSettings& settings, FlowHandler& handler);

// The option set-up, in order; the first refusal ends it with its error text.
flow::Status ConfigureStack(netstack::Stack& stack, const StackSettings& settings);

// Keepalive on, the buffer sizes, keepalive 60 s idle, 30 s interval and 9 probes; refusals are
// logged and do not stop the connection.
void TuneAccepted(netstack::TcpEndpoint& endpoint, const StackSettings& settings);

}  // namespace trelk::tunnel

#endif
