// Two machines wired back to back, for tests and benchmarks. The machine only opens passively,
// so the pair plays the active opener's part once: the client's SYN opens A; A's SYN-ACK, turned
// into a request, opens B with the client's sequence numbers; B's SYN-ACK, turned into the
// client's ACK, completes A; and one ACK in A's numbers completes B. From then on both are
// ordinary peers whose segments go wherever a_out and b_out send them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "netstack/tcp/connection.h"

namespace netstack::tcp::testing {

struct Pair {
  std::unique_ptr<Connection> a;
  std::unique_ptr<Connection> b;
  std::function<void(const Segment&)> a_out;  // A's segments
  std::function<void(const Segment&)> b_out;  // B's segments
  std::function<void(unsigned)> a_events;
  std::function<void(unsigned)> b_events;
};

inline std::uint8_t WindowShiftFor(std::size_t buffer) {
  std::uint8_t s = 0;
  while (s < 14 && (buffer >> s) > 0xffff) ++s;
  return s;
}

// Both machines use `config` apart from their initial sequence numbers. Null when a handshake
// does not complete.
inline std::unique_ptr<Pair> ConnectPair(const Config& config, std::uint32_t client_iss,
                                         std::uint32_t server_iss, Time now) {
  auto p = std::make_unique<Pair>();
  Pair* raw = p.get();
  std::vector<Segment> handshake;
  p->a_out = p->b_out = [&](const Segment& s) { handshake.push_back(s); };
  auto callbacks = [raw](bool a) {
    return Callbacks{
        [raw, a](const Segment& s) { (a ? raw->a_out : raw->b_out)(s); },
        [raw, a](unsigned e) {
          auto& f = a ? raw->a_events : raw->b_events;
          if (f) f(e);
        },
    };
  };
  const std::uint8_t shift = WindowShiftFor(config.receive_buffer);

  Segment syn;
  syn.seq = client_iss;
  syn.flags = flag::kSyn;
  syn.window = static_cast<std::uint16_t>(std::min<std::size_t>(config.receive_buffer, 0xffff));
  syn.mss = config.mss;
  syn.window_scale = shift;
  syn.sack_permitted = true;
  syn.timestamps = Timestamps{config.timestamp_offset, 0};
  Config ca = config;
  ca.iss = server_iss;
  p->a = std::make_unique<Connection>(syn, now, ca, callbacks(true));
  if (handshake.size() != 1) return nullptr;
  Segment request = handshake[0];
  request.flags = flag::kSyn;
  request.ack = 0;
  handshake.clear();

  Config cb = config;
  cb.iss = client_iss;
  p->b = std::make_unique<Connection>(request, now, cb, callbacks(false));
  if (handshake.size() != 1) return nullptr;
  Segment ack_for_a = handshake[0];
  handshake.clear();
  ack_for_a.flags = flag::kAck;
  ack_for_a.seq = client_iss + 1;
  ack_for_a.window = static_cast<std::uint16_t>(ack_for_a.window >> shift);
  ack_for_a.mss.reset();
  ack_for_a.window_scale.reset();
  ack_for_a.sack_permitted = false;
  p->a->Input(ack_for_a, now);

  Segment ack_for_b = request;
  ack_for_b.flags = flag::kAck;
  ack_for_b.seq = server_iss + 1;
  ack_for_b.ack = client_iss + 1;
  ack_for_b.window = static_cast<std::uint16_t>(request.window >> shift);
  if (ack_for_b.timestamps && ack_for_a.timestamps) ack_for_b.timestamps->echo = ack_for_a.timestamps->value;
  ack_for_b.mss.reset();
  ack_for_b.window_scale.reset();
  ack_for_b.sack_permitted = false;
  p->b->Input(ack_for_b, now);

  const bool ok =
      handshake.empty() && p->a->state() == State::kEstablished && p->b->state() == State::kEstablished;
  p->a_out = p->b_out = nullptr;
  return ok ? std::move(p) : nullptr;
}

}  // namespace netstack::tcp::testing
