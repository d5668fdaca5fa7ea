// What a receiver accepts of an arriving segment, for a connection and for what is left of one in
// TIME-WAIT alike: the window test, and the rate limit of challenge ACKs.
#pragma once

#include <chrono>
#include <cstdint>

#include "netstack/tcp/clock.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/seq.h"

namespace netstack::tcp {

// RFC 9293 section 3.10.7.4: some of the segment lies in the `window` bytes from `rcv_nxt`. A zero
// window still takes ACKs and resets at exactly rcv_nxt; the data is cut later.
inline bool AcceptableSequence(const Segment& s, std::uint32_t rcv_nxt, std::uint32_t window) {
  const std::uint32_t length = s.SeqLength();
  auto in_window = [&](std::uint32_t x) { return SeqLe(rcv_nxt, x) && SeqLt(x, rcv_nxt + window); };
  if (window == 0) return s.seq == rcv_nxt;
  if (length == 0) return in_window(s.seq);
  return in_window(s.seq) || in_window(s.seq + length - 1);
}

// Challenge ACKs (RFC 5961) a connection sends at most in a second.
class ChallengeAckLimit {
 public:
  static constexpr int kPerSecond = 10;

  explicit ChallengeAckLimit(Time start = {}) : window_(start) {}

  // Whether one more may go now; counts it when it may.
  bool Take(Time now) {
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      sent_ = 0;
    }
    if (sent_ >= kPerSecond) return false;
    ++sent_;
    return true;
  }

 private:
  Time window_;
  int sent_ = 0;
};

}  // namespace netstack::tcp
