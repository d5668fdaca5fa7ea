// What a connection in TIME-WAIT still needs: enough to acknowledge the peer's repeated FIN, to
// take a reset, and to tell a new incarnation of the four-tuple from an old duplicate (RFC 9293
// section 3.10.7.4, RFC 6191). The connection answers through it while it waits out TIME-WAIT,
// and the stack keeps only this, a few dozen bytes, once the connection's user has let go.
#pragma once

#include <cstdint>
#include <optional>

#include "netstack/tcp/acceptance.h"
#include "netstack/tcp/clock.h"
#include "netstack/tcp/segment.h"

namespace netstack::tcp {

class TimeWait {
 public:
  // What the connection knew when it entered TIME-WAIT.
  struct Known {
    std::uint32_t snd_nxt = 0;
    std::uint32_t max_snd_wnd = 0;  // the largest window the peer offered, scaled
    std::uint32_t rcv_nxt = 0;      // past the peer's FIN
    std::uint32_t window = 0;       // bytes past rcv_nxt last advertised
    std::uint16_t advertised = 0;   // the window field that said so
    bool timestamps = false;
    std::uint32_t ts_recent = 0;
    std::uint32_t timestamp_offset = 0;  // our timestamp clock: offset + ms since `epoch`
    Time epoch{};
  };

  enum class Verdict {
    kStay,           // still waiting; the reply, if any, goes to the peer
    kClosed,         // the peer reset it: the wait is over
    kNewConnection,  // a clearly newer connection request: the wait is over, take it as new
  };
  struct Outcome {
    Verdict verdict = Verdict::kStay;
    std::optional<Segment> reply;  // an ACK
    bool bad = false;              // the segment was unacceptable
  };

  TimeWait() = default;
  // Waits until `until`; a repeated FIN starts a wait of `wait` over.
  TimeWait(const Known& known, Time until, Duration wait) : known_(known), until_(until), wait_(wait) {}

  // A segment of the four-tuple.
  Outcome Input(const Segment& s, Time now);
  // When the wait ends.
  Time until() const { return until_; }

 private:
  Segment Ack(Time now) const;
  void ChallengeAck(Time now, Outcome& outcome);

  Known known_;
  Time until_{};
  Duration wait_{};
  ChallengeAckLimit challenges_;
};

}  // namespace netstack::tcp
