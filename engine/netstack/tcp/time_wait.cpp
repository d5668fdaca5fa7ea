#include "netstack/tcp/time_wait.h"

#include <algorithm>

#include "netstack/tcp/seq.h"

namespace netstack::tcp {

TimeWait::Outcome TimeWait::Input(const Segment& s, Time now) {
  Outcome outcome;
  const bool timestamped = known_.timestamps && s.timestamps.has_value();
  if (IsConnectionRequest(s)) {
    const bool newer =
        timestamped ? SeqGt(s.timestamps->value, known_.ts_recent) : SeqGt(s.seq, known_.rcv_nxt);
    if (newer) {
      outcome.verdict = Verdict::kNewConnection;
      return outcome;
    }
  }
  // PAWS (RFC 7323 section 5.3): an older timestamp marks an old duplicate.
  if (timestamped && !s.Has(flag::kRst) && SeqLt(s.timestamps->value, known_.ts_recent)) {
    outcome.bad = true;
    outcome.reply = Ack(now);
    return outcome;
  }
  if (!AcceptableSequence(s, known_.rcv_nxt, known_.window)) {
    outcome.bad = true;
    if (!s.Has(flag::kRst)) {
      // The peer's FIN again: our last ACK was lost, so the wait starts over.
      if (s.Has(flag::kFin)) until_ = now + wait_;
      outcome.reply = Ack(now);
    }
    return outcome;
  }
  if (s.Has(flag::kRst)) {
    // RFC 5961 section 3: only an exact match resets; one elsewhere in the window gets a
    // challenge ACK.
    if (s.seq == known_.rcv_nxt) {
      outcome.verdict = Verdict::kClosed;
    } else {
      ChallengeAck(now, outcome);
    }
    return outcome;
  }
  if (s.Has(flag::kSyn)) {  // RFC 5961 section 4
    ChallengeAck(now, outcome);
    return outcome;
  }
  if (!s.Has(flag::kAck)) {
    outcome.bad = true;
    return outcome;
  }
  // Our last ACK acknowledged rcv_nxt.
  if (timestamped && SeqLe(s.seq, known_.rcv_nxt)) known_.ts_recent = s.timestamps->value;
  if (SeqGt(s.ack, known_.snd_nxt)) {  // acknowledges what was never sent
    outcome.bad = true;
    outcome.reply = Ack(now);
  } else if (SeqLt(s.ack, known_.snd_nxt - std::max(known_.max_snd_wnd, 1u))) {  // RFC 5961 5.2
    outcome.bad = true;
    ChallengeAck(now, outcome);
  }
  return outcome;
}

Segment TimeWait::Ack(Time now) const {
  Segment s;
  s.seq = known_.snd_nxt;
  s.ack = known_.rcv_nxt;
  s.flags = flag::kAck;
  s.window = known_.advertised;
  if (known_.timestamps) {
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(now - known_.epoch).count();
    s.timestamps = Timestamps{known_.timestamp_offset + static_cast<std::uint32_t>(ticks), known_.ts_recent};
  }
  return s;
}

void TimeWait::ChallengeAck(Time now, Outcome& outcome) {
  if (challenges_.Take(now)) outcome.reply = Ack(now);
}

}  // namespace netstack::tcp
