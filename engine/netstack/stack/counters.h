// Counters that the stack writes on its own thread and that others read at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace netstack {

class Counter {
 public:
  // Only the stack's thread writes, so a plain load and store suffice (no locked add).
  void Add(int64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  int64_t Load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

struct StackCounters {
  // The NIC.
  Counter rx_packets;        // packets received from the link
  Counter tx_packets;        // packets handed to the link
  Counter tx_dropped;        // outbound packets dropped because the link's queue was full
  Counter tx_acks_replaced;  // pure ACKs written over the same connection's previous one still queued
  // Inbound packets dropped before a transport saw them.
  Counter rx_malformed;         // failed an IP, TCP, UDP or ICMP check (lengths, checksums, options)
  Counter rx_unsupported;       // fragments, source routes
  Counter rx_unknown_protocol;  // an upper layer other than TCP, UDP, ICMP
  Counter rx_not_accepted;      // for an address the NIC does not accept, or a bad source address
  // UDP.
  Counter udp_rcvbuf_err;    // datagrams dropped because an endpoint's receive buffer was full
  Counter udp_send_err;      // datagrams the stack failed to send
  Counter udp_unknown_port;  // datagrams that no endpoint or forwarder took
  // ICMP.
  Counter icmp6_echo_answered;  // ICMPv6 echo replies the stack sent itself
  Counter icmp_errors_sent;     // destination-unreachable messages sent
  Counter icmp_rate_limited;    // ICMP errors the rate limiter held back
  // TCP.
  Counter tcp_requests_dropped;  // connection requests dropped at the in-flight limit
  Counter tcp_resets_sent;       // resets for refused requests and unknown connections
  // Segments with data or a FIN, and no reset, for a connection this stack does not know (nor
  // holds in TIME-WAIT): with one stack per tun queue, a flow whose packets reach another queue's
  // stack. Bare ACKs are left out: a client's ACK of a FIN sent again may come after the
  // connection is closed.
  Counter tcp_unknown_segments;
  Counter tcp_accepted;  // connection endpoints created
};

}  // namespace netstack
