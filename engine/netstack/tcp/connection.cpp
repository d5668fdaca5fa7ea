#include "netstack/tcp/connection.h"

#include <algorithm>

#include "netstack/tcp/seq.h"

namespace netstack::tcp {

namespace {

using std::chrono::milliseconds;

constexpr std::uint16_t kMinMss = 64;                // a peer asking for less is not believed
constexpr std::uint16_t kTimestampOptionBytes = 12;  // the option and two NOPs, on every segment
constexpr std::uint32_t kMaxCongestionWindow = 1u << 30;
// Tail loss probes wait at least this long, and this much more when one segment is in flight
// (the peer may be delaying its ACK; RFC 8985 section 7.2).
constexpr Duration kMinProbeTimeout = milliseconds(10);
constexpr Duration kWorstDelayedAck = milliseconds(200);
// A connection that moved no data for this long gives back what its empty rings hold, so that
// idle connections leave the memory to those that move data.
constexpr Duration kQuiet = std::chrono::seconds(1);

std::uint8_t ShiftFor(std::size_t buffer) {
  std::uint8_t shift = 0;
  while (shift < 14 && (buffer >> shift) > 0xffff) ++shift;
  return shift;
}

bool Receiving(State s) { return s == State::kEstablished || s == State::kFinWait1 || s == State::kFinWait2; }

bool Sending(State s) {
  return s == State::kEstablished || s == State::kCloseWait || s == State::kFinWait1 ||
         s == State::kLastAck || s == State::kClosing;
}

// Whether (t1, seq1) was sent after (t2, seq2); equal times fall back to sequence order.
bool SentAfter(Time t1, std::uint32_t seq1, Time t2, std::uint32_t seq2) {
  return t1 > t2 || (t1 == t2 && SeqGt(seq1, seq2));
}

template <typename T>
void Earliest(std::optional<Time>& best, const std::optional<T>& t) {
  if (t && (!best || *t < *best)) best = *t;
}

}  // namespace

bool IsConnectionRequest(const Segment& s) {
  return (s.flags & (flag::kSyn | flag::kAck | flag::kRst | flag::kFin)) == flag::kSyn;
}

std::optional<Segment> ResetFor(const Segment& in) {
  if (in.Has(flag::kRst)) return std::nullopt;
  Segment r;
  if (in.Has(flag::kAck)) {
    r.seq = in.ack;
    r.flags = flag::kRst;
  } else {
    r.ack = in.seq + in.SeqLength();
    r.flags = flag::kRst | flag::kAck;
  }
  return r;
}

const char* StateName(State state) {
  switch (state) {
    case State::kSynReceived:
      return "SYN-RECEIVED";
    case State::kEstablished:
      return "ESTABLISHED";
    case State::kFinWait1:
      return "FIN-WAIT-1";
    case State::kFinWait2:
      return "FIN-WAIT-2";
    case State::kCloseWait:
      return "CLOSE-WAIT";
    case State::kClosing:
      return "CLOSING";
    case State::kLastAck:
      return "LAST-ACK";
    case State::kTimeWait:
      return "TIME-WAIT";
    case State::kClosed:
      return "CLOSED";
  }
  return "?";
}

const char* ErrorName(Error error) {
  switch (error) {
    case Error::kNone:
      return "none";
    case Error::kReset:
      return "connection reset by peer";
    case Error::kTimedOut:
      return "connection timed out";
    case Error::kAborted:
      return "connection aborted";
  }
  return "?";
}

Connection::Connection(const Segment& syn, Time now, const Config& config, Callbacks callbacks)
    : config_(config),
      callbacks_(std::move(callbacks)),
      epoch_(now),
      rtt_(config.initial_rto, config.min_rto, config.max_rto),
      last_received_(now),
      challenges_(now) {
  config_.send_buffer = std::clamp(config_.send_buffer, kMinBuffer, kMaxBuffer);
  config_.receive_buffer = std::clamp(config_.receive_buffer, kMinBuffer, kMaxBuffer);
  config_.mss = std::max(config_.mss, kMinMss);
  // The receive ring is sized before the SYN-ACK offers its window, from a quarter of the
  // opening share, as which way the data will go is not known yet; it takes more once its
  // window holds the peer back. With ring memory the send ring takes its memory at the first
  // write, so a connection that only receives holds none of it.
  send_ring_ = RingBuffer(config_.memory != nullptr ? kMinBuffer : config_.send_buffer);
  receive_ring_ = RingBuffer(Budgeted(receive_charge_, config_.receive_buffer, OpeningReceiveShare()));
  if (!IsConnectionRequest(syn)) {
    state_ = State::kClosed;
    return;
  }

  irs_ = syn.seq;
  rcv_nxt_ = irs_ + 1;
  iss_ = config_.iss;
  snd_una_ = iss_;
  snd_nxt_ = iss_ + 1;
  rack_fack_ = snd_nxt_;

  timestamps_ok_ = config_.timestamps && syn.timestamps.has_value();
  if (timestamps_ok_) ts_recent_ = syn.timestamps->value;
  sack_ok_ = config_.sack && syn.sack_permitted;
  if (config_.window_scaling && syn.window_scale) {
    window_scaling_ok_ = true;
    send_shift_ = std::min<std::uint8_t>(*syn.window_scale, 14);
    receive_shift_ = ShiftFor(config_.receive_buffer);
  }
  const std::uint16_t peer_mss = std::max(syn.mss.value_or(config_.default_peer_mss), kMinMss);
  send_mss_ = std::min(peer_mss, config_.mss) - (timestamps_ok_ ? kTimestampOptionBytes : 0);
  snd_wnd_ = syn.window;  // never scaled in a SYN
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss_;
  // Initial window of RFC 6928.
  cwnd_ = std::min<std::uint32_t>(10u * send_mss_, std::max<std::uint32_t>(2u * send_mss_, 14600));

  SendSynAck(now);
  retransmit_at_ = now + rtt_.rto();
}

// ---------------------------------------------------------------------------------------------
// Output

std::uint32_t Connection::TimestampAt(Time t) const {
  return config_.timestamp_offset +
         static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(t - epoch_).count());
}

void Connection::Emit(const Segment& s) {
  if (s.Has(flag::kAck)) {
    last_ack_sent_ = s.ack;
    ack_now_ = false;
    unacked_bytes_ = 0;
    delayed_ack_at_.reset();
  }
  ++counters_.segments_sent;
  if (callbacks_.output) callbacks_.output(s);
}

void Connection::SendSynAck(Time now) {
  Segment s;
  s.seq = iss_;
  s.ack = rcv_nxt_;
  s.flags = flag::kSyn | flag::kAck;
  s.window = static_cast<std::uint16_t>(std::min<std::size_t>(receive_ring_.free(), 0xffff));
  rcv_adv_ = rcv_nxt_ + s.window;
  s.mss = config_.mss;
  if (window_scaling_ok_) s.window_scale = receive_shift_;
  s.sack_permitted = sack_ok_;
  if (timestamps_ok_) s.timestamps = Timestamps{TimestampAt(now), ts_recent_};
  syn_ack_sent_ = now;
  Emit(s);
}

std::size_t Connection::SackOptionBytes() const {
  if (!sack_ok_ || out_of_order_.empty()) return 0;
  const std::size_t blocks = std::min<std::size_t>(out_of_order_.size(), timestamps_ok_ ? 3 : 4);
  return 4 + 8 * blocks;  // kind, length, blocks, two NOPs
}

void Connection::SendSegment(std::uint8_t flags, std::uint32_t seq, std::size_t offset, std::size_t length,
                             Time now) {
  Segment s;
  s.seq = seq;
  s.ack = rcv_nxt_;
  s.flags = flags | flag::kAck;
  s.window = AdvertisedWindow();
  if (timestamps_ok_) s.timestamps = Timestamps{TimestampAt(now), ts_recent_};
  if (sack_ok_ && !out_of_order_.empty()) {
    std::size_t room = std::min<std::size_t>(timestamps_ok_ ? 3 : 4, kMaxSackBlocks);
    // A packet's data and options fit one MSS. A segment that the link splits carries every
    // block in each of its packets, with less data in each.
    if (length <= send_mss_)
      while (room > 0 && length + 4 + 8 * room > send_mss_) --room;
    s.sack_count = static_cast<std::uint8_t>(out_of_order_.Blocks(std::span(s.sack).first(room)));
  }
  const std::size_t packet_data = send_mss_ - (s.sack_count > 0 ? 4 + 8 * s.sack_count : 0);
  if (length > packet_data) s.segment_size = static_cast<std::uint16_t>(packet_data);
  const auto [head, tail] = send_ring_.View(offset, length);
  s.payload = head;
  s.payload_tail = tail;
  Emit(s);
}

void Connection::SendReset(std::uint32_t seq) {
  Segment s;
  s.seq = seq;
  s.flags = flag::kRst;
  Emit(s);
}

void Connection::ChallengeAck(Time now) {
  if (challenges_.Take(now)) SendAck(now);
}

std::uint16_t Connection::AdvertisedWindow() {
  const std::uint32_t promised = Promised();
  std::uint32_t target = static_cast<std::uint32_t>(receive_ring_.free());
  // Receiver-side silly window avoidance (RFC 9293 section 3.8.6.2.2): the right edge moves
  // only in WindowStep()s. It never moves left.
  const std::uint32_t step = WindowStep();
  if (target < promised || target - promised < step) target = promised;
  std::uint32_t raw = target >> receive_shift_;
  if ((raw << receive_shift_) < promised) ++raw;  // rounding must not pull the edge back
  raw = std::min<std::uint32_t>(raw, 0xffff);
  rcv_adv_ = SeqMax(rcv_adv_, rcv_nxt_ + (raw << receive_shift_));
  return static_cast<std::uint16_t>(raw);
}

// min(buffer / 2, MSS), where a link that takes large segments whole counts one of those as the
// MSS: a window opened by less would have the peer send segments shorter than it can. The peer
// fills such a segment with whole packets, as many as fit; a step past those would hold the
// window shut until a second segment has been read.
std::uint32_t Connection::WindowStep() const {
  std::size_t unit = config_.mss;
  if (LargeSegments() && send_mss_ > 0)
    unit = std::max<std::size_t>(unit, config_.max_segment / send_mss_ * send_mss_);
  return static_cast<std::uint32_t>(std::min(receive_ring_.capacity() / 2, unit));
}

bool Connection::WindowWouldOpen() const {
  const std::uint32_t edge = rcv_nxt_ + static_cast<std::uint32_t>(receive_ring_.free());
  return SeqGt(edge, rcv_adv_) && edge - rcv_adv_ >= WindowStep();
}

// ---------------------------------------------------------------------------------------------
// Input

Connection::Verdict Connection::Input(const Segment& s, Time now) {
  if (state_ == State::kClosed) return Verdict::kTaken;
  ++counters_.segments_received;

  if (state_ == State::kTimeWait) return InputTimeWait(s, now);

  if (IsConnectionRequest(s) && state_ == State::kSynReceived) {
    if (s.seq == irs_) SendSynAck(now);  // our SYN-ACK was lost
    return Verdict::kTaken;
  }

  // PAWS (RFC 7323 section 5.3): an older timestamp marks an old duplicate.
  if (timestamps_ok_ && s.timestamps && !s.Has(flag::kRst) && SeqLt(s.timestamps->value, ts_recent_)) {
    ++counters_.bad_segments;
    SendAck(now);
    return Verdict::kTaken;
  }
  if (!AcceptableSequence(s, rcv_nxt_, Promised())) {
    ++counters_.bad_segments;
    if (!s.Has(flag::kRst)) SendAck(now);
    return Verdict::kTaken;
  }
  if (s.Has(flag::kRst)) {
    // RFC 5961 section 3: only an exact match resets; one elsewhere in the window gets a
    // challenge ACK.
    if (s.seq == rcv_nxt_) {
      const bool closing = state_ == State::kClosing || state_ == State::kLastAck;
      EnterClosed(closing ? Error::kNone : Error::kReset);
    } else {
      ChallengeAck(now);
    }
    return Verdict::kTaken;
  }
  if (s.Has(flag::kSyn)) {  // RFC 5961 section 4
    ChallengeAck(now);
    return Verdict::kTaken;
  }
  if (!s.Has(flag::kAck)) {
    ++counters_.bad_segments;
    return Verdict::kTaken;
  }

  last_received_ = now;
  keepalive_sent_ = 0;
  if (timestamps_ok_ && s.timestamps && SeqLe(s.seq, last_ack_sent_)) ts_recent_ = s.timestamps->value;

  if (state_ == State::kSynReceived) {
    if (!SeqGt(s.ack, snd_una_) || SeqGt(s.ack, snd_nxt_)) {
      SendReset(s.ack);
      return Verdict::kTaken;
    }
    CompleteHandshake(s, now);
  } else if (!ProcessAck(s, now)) {
    return Verdict::kTaken;
  }
  if (state_ == State::kClosed || state_ == State::kTimeWait) {
    FinishAck(now);
    return Verdict::kTaken;
  }
  ProcessData(s, now);
  if (state_ == State::kClosed) return Verdict::kTaken;
  TrySend(now);
  FinishAck(now);
  RefreshKeepalive(now);
  return Verdict::kTaken;
}

void Connection::CompleteHandshake(const Segment& s, Time now) {
  if (syn_ack_retries_ == 0) {
    rtt_.Sample(now - syn_ack_sent_);
  } else if (timestamps_ok_ && s.timestamps && TimestampAt(now) - s.timestamps->echo < 0x80000000u) {
    rtt_.Sample(milliseconds(TimestampAt(now) - s.timestamps->echo));
  } else {
    rtt_.Restart(std::chrono::seconds(3));  // RFC 6298 section 5.7
  }
  snd_una_ = s.ack;
  snd_wnd_ = static_cast<std::uint32_t>(s.window) << send_shift_;
  max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
  snd_wl1_ = s.seq;
  snd_wl2_ = s.ack;
  backoff_ = 0;
  retransmit_at_.reset();
  state_ = fin_queued_ ? State::kFinWait1 : State::kEstablished;
  Notify(event::kEstablished | event::kWritable);
}

bool Connection::ProcessAck(const Segment& s, Time now) {
  const std::uint32_t ack = s.ack;
  if (SeqGt(ack, snd_nxt_)) {  // acknowledges what was never sent
    ++counters_.bad_segments;
    SendAck(now);
    return false;
  }
  if (SeqLt(ack, snd_una_ - std::max(max_snd_wnd_, 1u))) {  // far too old (RFC 5961 section 5.2)
    ++counters_.bad_segments;
    ChallengeAck(now);
    return false;
  }

  const bool new_ack = SeqGt(ack, snd_una_);
  const std::uint32_t flight_before = FlightSize();
  bool window_changed = false;
  if (SeqLt(snd_wl1_, s.seq) || (snd_wl1_ == s.seq && SeqLe(snd_wl2_, ack))) {
    const std::uint32_t window = static_cast<std::uint32_t>(s.window) << send_shift_;
    window_changed = window != snd_wnd_;
    snd_wnd_ = window;
    snd_wl1_ = s.seq;
    snd_wl2_ = ack;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
  }

  if (new_ack) {
    std::optional<Duration> sample;
    scoreboard_.Acknowledge(ack, [&](const SentSegment& r) {
      RackDelivered(r, s, now);
      if (!r.retransmitted) sample = now - r.sent;
    });
    if (!sample && timestamps_ok_ && s.timestamps) {
      // Only the echoed timestamp can time a retransmitted segment.
      const std::uint32_t ticks = TimestampAt(now) - s.timestamps->echo;
      if (ticks < 0x80000000u) sample = milliseconds(ticks);
    }
    if (sample) rtt_.Sample(*sample);

    const std::uint32_t acked = ack - snd_una_;
    const std::size_t data_acked = std::min<std::size_t>(acked, send_ring_.size());
    send_ring_.Consume(data_acked);
    send_ring_.Rewind();
    // While memory is short an emptied send ring gives its memory back; the next write takes it
    // again, as far as there is room.
    if (send_ring_.empty() && send_charge_ > 0 && config_.memory->Short()) LetGo(send_ring_, send_charge_);
    snd_una_ = ack;
    backoff_ = 0;
    dup_acks_ = 0;
    GrowWindow(acked, flight_before);
    // Peers without SACK: a partial ACK during recovery repairs the next hole at once
    // (RFC 6582 section 3.2 step 3).
    if (in_recovery_ && !sack_ok_ && !scoreboard_.empty() && scoreboard_[0].lost) Retransmit(0, now);
    if (data_acked > 0 && CanWrite()) Notify(event::kWritable);
  } else if (!sack_ok_ && s.PayloadSize() == 0 && !s.Has(flag::kFin) && !window_changed &&
             flight_before > 0 && snd_wnd_ > 0) {
    // Peers without SACK: three duplicate ACKs start fast retransmit (RFC 5681 section 3.2). The
    // answers to zero-window probes repeat themselves without any loss.
    if (++dup_acks_ == 3 && !in_recovery_ && !scoreboard_.empty()) {
      scoreboard_.MarkLost(0);
      EnterRecovery(now);
    }
  }

  if (sack_ok_) {
    for (std::size_t i = 0; i < std::min<std::size_t>(s.sack_count, kMaxSackBlocks); ++i) {
      const SackBlock b = s.sack[i];
      if (!SeqLt(b.left, b.right) || SeqLe(b.right, snd_una_) || SeqGt(b.right, snd_nxt_)) continue;
      scoreboard_.MarkSacked(SeqMax(b.left, snd_una_), b.right,
                             [&](const SentSegment& r) { RackDelivered(r, s, now); });
    }
  }

  if (tlp_end_) TailProbeAnswered(s, new_ack);
  if (fin_sent_ && snd_una_ == snd_nxt_) OnFinAcked(now);
  if (state_ == State::kClosed || state_ == State::kTimeWait) return true;

  // The retransmission timer restarts with every advance (RFC 6298 section 5.3).
  if (snd_wnd_ == 0 && (FlightSize() > 0 || send_ring_.size() > 0) && !fin_sent_) {
    if (!persist_) {
      persist_ = true;
      retransmit_at_ = now + rtt_.rto(backoff_);
    }
    unanswered_ = 0;  // the peer answers: keep probing for as long as it does
  } else {
    if (persist_) {
      // The window opened: probes sent into the shut window were dropped there, so they go
      // again now rather than after a backed-off timeout.
      for (std::size_t i = 0; i < scoreboard_.size(); ++i) scoreboard_.MarkLost(i);
      backoff_ = 0;
    }
    persist_ = false;
    unanswered_ = 0;
    if (FlightSize() == 0) {
      retransmit_at_.reset();
    } else if (new_ack || !retransmit_at_) {
      retransmit_at_ = now + rtt_.rto(backoff_);
    }
  }

  if (sack_ok_ && (scoreboard_.sacked_count() > 0 || in_recovery_)) DetectLosses(now);
  if (new_ack) ArmTailLossProbe(now);
  return true;
}

void Connection::ProcessData(const Segment& s, Time now) {
  std::span<const std::uint8_t> data = s.payload;
  bool fin = s.Has(flag::kFin);
  if (data.empty() && !fin) return;
  if (!Receiving(state_)) {
    ack_now_ = true;  // the peer's FIN is already in: nothing after it counts
    return;
  }
  std::uint32_t seq = s.seq;
  const std::uint32_t fin_at = seq + static_cast<std::uint32_t>(data.size());
  if (SeqLt(seq, rcv_nxt_)) {
    const std::size_t cut = std::min<std::size_t>(data.size(), rcv_nxt_ - seq);
    data = data.subspan(cut);
    seq += static_cast<std::uint32_t>(cut);
  }
  if (fin && SeqLt(fin_at, rcv_nxt_)) fin = false;
  if (fin_seq_ && !data.empty() && SeqGt(seq + static_cast<std::uint32_t>(data.size()), *fin_seq_)) {
    // Nothing lies past a FIN already seen.
    data = data.first(SeqGt(*fin_seq_, seq) ? *fin_seq_ - seq : 0);
  }
  if (read_shut_ && !data.empty()) {
    // Close promised that this data would never be read: tell the peer (RFC 9293 3.10.4).
    SendReset(snd_nxt_);
    EnterClosed(Error::kAborted);
    return;
  }

  const std::size_t offset = seq - rcv_nxt_;
  if (!data.empty() && offset + data.size() > receive_ring_.free()) FitPromise(Promised());
  const std::size_t room = receive_ring_.free();
  if (!data.empty() && offset + data.size() > room) {
    data = data.first(offset >= room ? 0 : room - offset);
    fin = false;  // the FIN lies past what we could take
    ack_now_ = true;
  }
  if (!data.empty()) {
    const auto n = static_cast<std::uint32_t>(data.size());
    Active(now);
    if (offset == 0) {
      receive_ring_.WriteAt(receive_ring_.size(), data);
      receive_ring_.Extend(n);
      rcv_nxt_ += n;
      unacked_bytes_ += n;
      if (!out_of_order_.empty()) {
        while (const auto end = out_of_order_.TakeFrom(rcv_nxt_)) {
          if (SeqGt(*end, rcv_nxt_)) {
            receive_ring_.Extend(*end - rcv_nxt_);
            rcv_nxt_ = *end;
          }
        }
        ack_now_ = true;  // a hole filled: tell the sender at once
      }
      // On a link that takes large segments whole, each one is worth two MSS; an ACK for it
      // that cannot open the window (nothing read yet) waits for the reader, whose reads open
      // it (Consume), or for the delayed ACK: one ACK per segment instead of that and a window
      // update after it.
      if (config_.delayed_ack == Duration::zero() ||
          (unacked_bytes_ >= 2u * send_mss_ && (!LargeSegments() || WindowWouldOpen())))
        ack_now_ = true;
      Notify(event::kReadable);
    } else {
      receive_ring_.WriteAt(receive_ring_.size() + offset, data);
      out_of_order_.Add(seq, seq + n);  // a full table drops it; the sender repeats it
      ack_now_ = true;                  // a duplicate ACK with SACK blocks tells of the hole
    }
  } else if (!fin) {
    ack_now_ = true;  // a duplicate
  }
  if (fin) fin_seq_ = fin_at;
  if (fin_seq_ && *fin_seq_ == rcv_nxt_) {
    ProcessFin(now);
  } else if (fin) {
    ack_now_ = true;
  }
}

void Connection::ProcessFin(Time now) {
  fin_seq_.reset();
  out_of_order_.Clear();
  ++rcv_nxt_;
  fin_received_ = true;
  ack_now_ = true;
  switch (state_) {
    case State::kEstablished:
      state_ = State::kCloseWait;
      break;
    case State::kFinWait1:
      state_ = State::kClosing;
      break;
    case State::kFinWait2:
      EnterTimeWait(now);
      break;
    default:
      break;
  }
  Notify(event::kReadable);
}

void Connection::OnFinAcked(Time now) {
  switch (state_) {
    case State::kFinWait1:
      state_ = State::kFinWait2;
      // After Close nobody waits for the peer's FIN: do not wait forever.
      if (read_shut_) time_wait_at_ = now + config_.time_wait;
      break;
    case State::kClosing:
      EnterTimeWait(now);
      break;
    case State::kLastAck:
      EnterClosed(Error::kNone);
      break;
    default:
      break;
  }
  retransmit_at_.reset();
  probe_at_.reset();
  reorder_at_.reset();
}

void Connection::FinishAck(Time now) {
  if (state_ == State::kClosed) return;
  if (ack_now_) {
    SendAck(now);
  } else if (unacked_bytes_ > 0 && !delayed_ack_at_) {
    delayed_ack_at_ = now + config_.delayed_ack;
  }
}

// ---------------------------------------------------------------------------------------------
// Sending and recovery

std::uint32_t Connection::Pipe() const {
  // RFC 6675 section 4: what is still in the network. Without SACK every duplicate ACK stands
  // for one segment that left it.
  std::uint32_t out = FlightSize() - scoreboard_.sacked_bytes() - scoreboard_.lost_bytes();
  if (!sack_ok_) {
    const std::uint32_t left = static_cast<std::uint32_t>(dup_acks_) * send_mss_;
    out = out > left ? out - left : 0;
  }
  return out;
}

bool Connection::CanWrite() const {
  return !fin_queued_ &&
         (state_ == State::kSynReceived || state_ == State::kEstablished || state_ == State::kCloseWait);
}

void Connection::Resume(Time now) { TrySend(now); }

void Connection::TrySend(Time now) {
  if (!Sending(state_)) return;
  for (std::size_t i = scoreboard_.NextLost(0); i < scoreboard_.size(); i = scoreboard_.NextLost(i + 1)) {
    if (Pipe() + scoreboard_[i].length() > cwnd_) break;
    Retransmit(i, now);
  }
  bool sent = false;
  while ((!may_send_ || may_send_()) && SendNewSegment(false, now)) sent = true;
  const std::size_t unsent = send_ring_.size() - std::min<std::size_t>(FlightSize(), send_ring_.size());
  if (snd_wnd_ == 0 && unsent > 0 && FlightSize() == 0 && !retransmit_at_) {
    persist_ = true;
    retransmit_at_ = now + rtt_.rto(backoff_);
  }
  if (sent) ArmTailLossProbe(now);
}

bool Connection::SendNewSegment(bool ignore_congestion, Time now) {
  if (fin_sent_) return false;
  const std::size_t offset = FlightSize();
  const std::size_t unsent = send_ring_.size() - offset;
  const std::uint32_t edge = snd_una_ + snd_wnd_;
  const std::uint32_t window_room = SeqGt(edge, snd_nxt_) ? edge - snd_nxt_ : 0;
  const std::uint32_t pipe = Pipe();
  const std::uint32_t congestion_room = ignore_congestion ? window_room : (cwnd_ > pipe ? cwnd_ - pipe : 0);
  // One packet's data; a link that splits segments takes as many packets' worth as fit.
  const std::size_t packet_data = send_mss_ - SackOptionBytes();
  const std::size_t max_segment = std::max(packet_data, config_.max_segment / packet_data * packet_data);
  const std::size_t length = std::min({unsent, max_segment, static_cast<std::size_t>(window_room),
                                       static_cast<std::size_t>(congestion_room)});
  const bool fin = fin_queued_ && length == unsent;  // a FIN needs no window
  if (length == 0 && !fin) return false;
  // Sender-side silly window avoidance without the Nagle delay (RFC 9293 section 3.8.6.2.1): a
  // short segment goes out only when it is the end of the data, when half the peer's largest
  // window fits, or when nothing is in flight to bring the next ACK.
  if (length < packet_data && length < unsent && length < max_snd_wnd_ / 2 && FlightSize() > 0) return false;
  // On a link that splits segments, each one costs a write of the link and of the peer's stack
  // however long it is, so the data written in pieces is gathered while the writer has more at
  // hand, or while at least two packets are in flight: the peer acknowledges those at once, and
  // the ACK sends what has gathered by then.
  if (max_segment > packet_data && length == unsent && length < max_segment && !fin &&
      (more_coming_ || FlightSize() >= 2 * packet_data))
    return false;

  std::uint8_t flags = 0;
  if (length > 0 && length == unsent) flags |= flag::kPsh;
  if (fin) flags |= flag::kFin;
  SendSegment(flags, snd_nxt_, offset, length, now);
  // A segment the link splits is kept as its packets, so that loss recovery and retransmission
  // work on packets as on any other link.
  for (std::size_t done = 0;;) {
    const std::size_t part = std::min(packet_data, length - done);
    const bool last = done + part == length;
    const auto start = snd_nxt_ + static_cast<std::uint32_t>(done);
    scoreboard_.Push(start, start + static_cast<std::uint32_t>(part) + (last && fin ? 1 : 0), last && fin,
                     now);
    if (last) break;
    done += part;
  }
  const auto used = static_cast<std::uint32_t>(length) + (fin ? 1 : 0);
  snd_nxt_ += used;
  if (fin) fin_sent_ = true;
  if (!retransmit_at_ || persist_) {
    persist_ = false;
    retransmit_at_ = now + rtt_.rto(backoff_);
  }
  return true;
}

void Connection::Retransmit(std::size_t index, Time now) {
  const SentSegment& r = scoreboard_[index];
  const std::size_t length = r.length() - (r.fin ? 1 : 0);
  SendSegment(r.fin ? flag::kFin : 0, r.start, r.start - snd_una_, length, now);
  scoreboard_.MarkSent(index, now);
  ++counters_.retransmits;
  if (!retransmit_at_) retransmit_at_ = now + rtt_.rto(backoff_);
}

void Connection::GrowWindow(std::uint32_t acked, std::uint32_t flight_before) {
  if (in_recovery_) {
    if (SeqGe(snd_una_, recovery_point_)) {
      in_recovery_ = false;
      if (!rto_recovery_) cwnd_ = ssthresh_;
      rto_recovery_ = false;
    } else if (rto_recovery_) {
      cwnd_ = std::min(cwnd_ + std::min<std::uint32_t>(acked, send_mss_), ssthresh_);
    } else if (!sack_ok_ && !scoreboard_.empty() && !scoreboard_[0].retransmitted) {
      scoreboard_.MarkLost(0);  // partial ACK: the next hole (RFC 6582)
    }
    return;
  }
  // Grow only a window that is in use; an application- or receiver-limited sender would
  // otherwise build a window it never tested.
  if (2 * flight_before < cwnd_) return;
  if (cwnd_ < ssthresh_) {
    cwnd_ += std::min<std::uint32_t>(acked, 2u * send_mss_);  // slow start, L = 2 (RFC 3465)
  } else {
    bytes_acked_ += acked;
    if (bytes_acked_ >= cwnd_) {
      bytes_acked_ -= cwnd_;
      cwnd_ += send_mss_;
    }
  }
  cwnd_ = std::min(cwnd_, kMaxCongestionWindow);
}

void Connection::EnterRecovery(Time now) {
  ssthresh_ = std::max<std::uint32_t>(FlightSize() / 2, 2u * send_mss_);
  cwnd_ = ssthresh_;
  bytes_acked_ = 0;
  in_recovery_ = true;
  rto_recovery_ = false;
  recovery_point_ = snd_nxt_;
  probe_at_.reset();
  ++counters_.fast_recoveries;
  // The first retransmission goes out whatever the pipe (RFC 6675 section 5, step 4.3).
  if (const std::size_t i = scoreboard_.NextLost(0); i < scoreboard_.size()) Retransmit(i, now);
}

void Connection::RackDelivered(const SentSegment& r, const Segment& ack, Time now) {
  if (r.retransmitted) {
    // The ACK may be for the first transmission; then it says nothing about the last one.
    if (now - r.sent < rtt_.min_rtt()) return;
    if (timestamps_ok_ && ack.timestamps && SeqLt(ack.timestamps->echo, TimestampAt(r.sent))) return;
  }
  rack_rtt_ = now - r.sent;
  if (!rack_valid_ || SentAfter(r.sent, r.end, rack_xmit_, rack_end_)) {
    rack_xmit_ = r.sent;
    rack_end_ = r.end;
    rack_valid_ = true;
  }
  if (SeqGt(r.end, rack_fack_)) {
    rack_fack_ = r.end;
  } else if (SeqLt(r.end, rack_fack_) && !r.retransmitted) {
    rack_reordering_ = true;
  }
}

Duration Connection::ReorderWindow() const {
  // RFC 8985 section 6.2 step 4.
  if (!rack_reordering_ && (in_recovery_ || scoreboard_.sacked_count() >= 3)) return Duration::zero();
  return std::min(rtt_.min_rtt() / 4, rtt_.srtt());
}

void Connection::DetectLosses(Time now) {
  reorder_at_.reset();
  if (!rack_valid_) return;
  const Duration reorder = ReorderWindow();
  std::optional<Duration> wait;
  bool lost = false;
  for (std::size_t i = 0; i < scoreboard_.size(); ++i) {
    const SentSegment& r = scoreboard_[i];
    if (r.sacked || r.lost) continue;
    if (!SentAfter(rack_xmit_, rack_end_, r.sent, r.end)) {
      if (!r.retransmitted) break;  // later records were sent later still
      continue;
    }
    const Duration remaining = r.sent + rack_rtt_ + reorder - now;
    if (remaining <= Duration::zero()) {
      scoreboard_.MarkLost(i);
      lost = true;
    } else {
      wait = std::max(wait.value_or(Duration::zero()), remaining);
    }
  }
  if (wait) reorder_at_ = now + *wait;
  if (lost && !in_recovery_) EnterRecovery(now);
}

void Connection::ArmTailLossProbe(Time now) {
  probe_at_.reset();
  if (!sack_ok_ || in_recovery_ || tlp_end_ || FlightSize() == 0 || !Sending(state_)) return;
  Duration timeout = rtt_.has_sample() ? 2 * rtt_.srtt() : config_.initial_rto;
  if (FlightSize() <= send_mss_) timeout = std::max(timeout, rtt_.srtt() * 3 / 2 + kWorstDelayedAck);
  timeout = std::max(timeout, kMinProbeTimeout);
  if (retransmit_at_ && now + timeout >= *retransmit_at_) return;
  probe_at_ = now + timeout;
}

// ---------------------------------------------------------------------------------------------
// Timers

std::optional<Time> Connection::NextDeadline() const {
  std::optional<Time> t;
  Earliest(t, retransmit_at_);
  Earliest(t, probe_at_);
  Earliest(t, reorder_at_);
  Earliest(t, delayed_ack_at_);
  Earliest(t, keepalive_at_);
  Earliest(t, time_wait_at_);
  Earliest(t, quiet_at_);
  return t;
}

void Connection::OnTimer(Time now) {
  auto due = [&](std::optional<Time>& t) {
    if (!t || now < *t) return false;
    t.reset();
    return true;
  };
  if (state_ == State::kClosed) return;
  if (due(time_wait_at_)) {
    EnterClosed(Error::kNone);
    return;
  }
  if (due(retransmit_at_)) {
    OnRetransmitTimeout(now);
    if (state_ == State::kClosed) return;
  }
  if (due(probe_at_)) OnTailLossProbe(now);
  if (due(reorder_at_)) {
    DetectLosses(now);
    TrySend(now);
  }
  if (due(keepalive_at_)) {
    OnKeepalive(now);
    if (state_ == State::kClosed) return;
  }
  if (due(delayed_ack_at_)) SendAck(now);
  if (due(quiet_at_)) OnQuiet(now);
}

void Connection::OnRetransmitTimeout(Time now) {
  if (state_ == State::kSynReceived) {
    if (syn_ack_retries_ >= config_.syn_ack_retries) {
      EnterClosed(Error::kTimedOut);
      return;
    }
    ++syn_ack_retries_;
    ++backoff_;
    SendSynAck(now);
    retransmit_at_ = now + rtt_.rto(backoff_);
    return;
  }
  if (!Sending(state_)) return;
  if (persist_) {
    if (unanswered_ >= config_.max_retransmits) {
      SendReset(snd_nxt_);
      EnterClosed(Error::kTimedOut);
      return;
    }
    ++unanswered_;
    ++backoff_;
    SendZeroWindowProbe(now);
    retransmit_at_ = now + rtt_.rto(backoff_);
    return;
  }
  if (FlightSize() == 0) return;
  if (backoff_ >= config_.max_retransmits) {
    SendReset(snd_nxt_);
    EnterClosed(Error::kTimedOut);
    return;
  }
  ++counters_.timeouts;
  // RFC 5681 section 3.1 equation (4), then everything outstanding is sent again in order.
  ssthresh_ = std::max<std::uint32_t>(FlightSize() / 2, 2u * send_mss_);
  cwnd_ = send_mss_;
  bytes_acked_ = 0;
  in_recovery_ = true;
  rto_recovery_ = true;
  recovery_point_ = snd_nxt_;
  dup_acks_ = 0;
  scoreboard_.MarkAllLost();
  tlp_end_.reset();
  probe_at_.reset();
  reorder_at_.reset();
  ++backoff_;
  Retransmit(0, now);
}

void Connection::OnTailLossProbe(Time now) {
  if (FlightSize() == 0 || !Sending(state_)) return;
  ++counters_.tail_loss_probes;
  // New data if the peer's window allows, else the last segment again (RFC 8985 section 7.3).
  tlp_retransmitted_ = false;
  if (!SendNewSegment(true, now)) {
    const std::size_t last = scoreboard_.size() - 1;
    if (!scoreboard_[last].sacked) {
      Retransmit(last, now);
      tlp_retransmitted_ = true;
      tlp_start_ = scoreboard_[last].start;
    }
  }
  tlp_end_ = snd_nxt_;
  retransmit_at_ = now + rtt_.rto(backoff_);
}

void Connection::TailProbeAnswered(const Segment& s, bool new_ack) {
  // RFC 8985 section 7.4: a probe that repaired a loss calls for the congestion response that a
  // fast recovery would have made.
  if (!SeqGe(s.ack, *tlp_end_)) return;
  const bool dsack =
      s.sack_count > 0 && SeqLe(s.sack[0].left, tlp_start_) && SeqGe(s.sack[0].right, *tlp_end_) &&
      (SeqLe(s.sack[0].right, s.ack) || (s.sack_count > 1 && SeqLe(s.sack[1].left, s.sack[0].left) &&
                                         SeqGe(s.sack[1].right, s.sack[0].right)));
  const bool repaired = SeqGt(s.ack, *tlp_end_) || (!new_ack && s.sack_count == 0 && s.PayloadSize() == 0);
  if (!tlp_retransmitted_ || dsack) {
    tlp_end_.reset();
  } else if (repaired) {
    tlp_end_.reset();
    ssthresh_ = std::max<std::uint32_t>(cwnd_ / 2, 2u * send_mss_);
    cwnd_ = ssthresh_;
    bytes_acked_ = 0;
  }
}

void Connection::SendZeroWindowProbe(Time now) {
  if (!scoreboard_.empty()) {
    Retransmit(0, now);
    return;
  }
  // One byte past the closed window: the peer must answer with its current window.
  if (send_ring_.size() == 0) return;
  SendSegment(0, snd_nxt_, 0, 1, now);
  scoreboard_.Push(snd_nxt_, snd_nxt_ + 1, false, now);
  ++snd_nxt_;
}

void Connection::RefreshKeepalive(Time now) {
  keepalive_at_.reset();
  const Keepalive& k = config_.keepalive;
  if (!k.enabled || (state_ != State::kEstablished && state_ != State::kCloseWait)) return;
  keepalive_at_ = keepalive_sent_ == 0 ? last_received_ + k.idle : now + k.interval;
}

void Connection::OnKeepalive(Time now) {
  if (state_ != State::kEstablished && state_ != State::kCloseWait) return;
  if (FlightSize() > 0 || persist_) {
    // The retransmission timer already watches the peer.
    last_received_ = now;
    keepalive_sent_ = 0;
    RefreshKeepalive(now);
    return;
  }
  if (keepalive_sent_ >= config_.keepalive.probes) {
    SendReset(snd_nxt_);
    EnterClosed(Error::kTimedOut);
    return;
  }
  // An old sequence number: the peer answers with an ACK of what it has.
  SendSegment(0, snd_una_ - 1, 0, 0, now);
  ++keepalive_sent_;
  RefreshKeepalive(now);
}

// ---------------------------------------------------------------------------------------------
// Application side

std::size_t Connection::Readable() const { return receive_ring_.size(); }

bool Connection::ReadClosed() const {
  return receive_ring_.empty() && (fin_received_ || state_ == State::kClosed);
}

std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> Connection::Peek() const {
  return receive_ring_.View(0, receive_ring_.size());
}

std::size_t Connection::Read(std::span<std::uint8_t> out, Time now) {
  const std::size_t n = std::min(out.size(), receive_ring_.size());
  receive_ring_.CopyOut(0, out.first(n));
  Consume(n, now);
  return n;
}

void Connection::Consume(std::size_t n, Time now) {
  n = std::min(n, receive_ring_.size());
  if (n == 0) return;
  // A reader that found the ring at least half full was behind the window, not the peer.
  if (2 * receive_ring_.size() >= receive_ring_.capacity()) receive_crowded_ = true;
  receive_ring_.Consume(n);
  if (out_of_order_.empty()) receive_ring_.Rewind();
  if (!Receiving(state_)) return;
  if (receive_crowded_) GrowReceiveBuffer();
  // Tell the peer when the window opened by a useful step, but only while the window it knows
  // of is down to half the buffer or less: with more than that it keeps sending, and the ACKs
  // its data brings carry the opened window anyway. An ACK held for the reader (ProcessData)
  // goes once the window opens by a step or all is read.
  const bool opens = WindowWouldOpen();
  const std::uint32_t promised = Promised();
  const bool held = LargeSegments() && unacked_bytes_ >= 2u * send_mss_;
  if ((opens && 2 * std::size_t{promised} <= receive_ring_.capacity()) ||
      (held && (opens || receive_ring_.empty())))
    SendAck(now);
}

std::size_t Connection::Writable() const { return CanWrite() ? send_ring_.free() : 0; }

void Connection::GrowSendBuffer() {
  if (config_.memory != nullptr && send_ring_.empty() && kMinBuffer + send_charge_ < config_.send_buffer)
    send_ring_.Resize(Budgeted(send_charge_, config_.send_buffer, ShareLeftBy(receive_charge_)), 0);
}

// Only an empty ring grows, so nothing is copied; the window the peer knows of only widens.
void Connection::GrowReceiveBuffer() {
  if (config_.memory == nullptr || !receive_ring_.empty() || !out_of_order_.empty() ||
      kMinBuffer + receive_charge_ >= config_.receive_buffer)
    return;
  receive_crowded_ = false;
  const std::size_t size = Budgeted(receive_charge_, config_.receive_buffer, ShareLeftBy(send_charge_));
  if (size > receive_ring_.capacity()) receive_ring_.Resize(size, 0);
}

std::size_t Connection::Write(std::span<const std::uint8_t> data, Time now, bool more) {
  if (!CanWrite()) return 0;
  GrowSendBuffer();
  const std::size_t n = send_ring_.Append(data);
  Written(n, now, more && n == data.size());
  return n;
}

std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> Connection::Room() {
  if (!CanWrite()) return {};
  GrowSendBuffer();
  return send_ring_.Room();
}

void Connection::Commit(std::size_t n, Time now, bool more) {
  if (!CanWrite()) return;
  n = std::min(n, send_ring_.free());
  send_ring_.Extend(n);
  Written(n, now, more);
}

void Connection::Written(std::size_t n, Time now, bool more) {
  // A writer left waiting for room must not also be waiting for its own data to go.
  const bool was_held = more_coming_;
  more_coming_ = more;
  if (n > 0) Active(now);
  if (n > 0 || was_held) TrySend(now);
}

void Connection::Shutdown(Time now) {
  switch (state_) {
    case State::kSynReceived:
      fin_queued_ = true;
      return;  // sent once established
    case State::kEstablished:
      state_ = State::kFinWait1;
      break;
    case State::kCloseWait:
      state_ = State::kLastAck;
      break;
    default:
      return;
  }
  fin_queued_ = true;
  TrySend(now);
}

void Connection::Close(Time now) {
  if (state_ == State::kClosed) return;
  read_shut_ = true;
  if (!receive_ring_.empty()) {
    // Unread data would be lost silently: reset instead (RFC 1122 section 4.2.2.13).
    Abort(now);
    return;
  }
  Shutdown(now);
  if (state_ == State::kFinWait2 && !time_wait_at_) time_wait_at_ = now + config_.time_wait;
}

void Connection::Abort(Time /*now*/) {
  if (state_ == State::kClosed) return;
  if (state_ != State::kTimeWait && state_ != State::kClosing && state_ != State::kLastAck)
    SendReset(snd_nxt_);
  EnterClosed(Error::kAborted);
}

void Connection::SetKeepalive(const Keepalive& keepalive, Time now) {
  config_.keepalive = keepalive;
  keepalive_sent_ = 0;
  last_received_ = now;
  RefreshKeepalive(now);
}

Connection::~Connection() {
  LetGo(send_ring_, send_charge_);
  LetGo(receive_ring_, receive_charge_);
}

std::size_t Connection::OpeningReceiveShare() const {
  return config_.memory != nullptr ? config_.memory->OpeningShare() / 4 : 0;
}

std::size_t Connection::ShareLeftBy(std::size_t other_charge) const {
  if (config_.memory == nullptr) return 0;
  const std::size_t share = config_.memory->Share();
  return std::max(share / 2, share - std::min(share, other_charge));
}

// A ring asking for `size` (at least kMinBuffer) while `charge` of it is taken, with `share` its
// most past the minimum: growth comes from the memory as far as it reaches, and what a smaller
// ring no longer needs goes back. The result never falls below the current size, so it keeps
// whatever the ring holds or promised.
std::size_t Connection::Budgeted(std::size_t& charge, std::size_t size, std::size_t share) {
  if (config_.memory == nullptr) return size;
  const std::size_t want = std::min(size - kMinBuffer, std::max(charge, share));
  if (want > charge) {
    charge += config_.memory->TakeUpTo(want - charge);
  } else {
    config_.memory->Give(charge - want);
    charge = want;
  }
  NoteCharge();
  return kMinBuffer + charge;
}

// Frees a ring that will hold nothing more and gives its charge back.
void Connection::LetGo(RingBuffer& ring, std::size_t& charge) {
  ring.Release();
  if (config_.memory == nullptr) return;
  ring.Resize(kMinBuffer, 0);
  config_.memory->Give(charge);
  charge = 0;
  NoteCharge();
}

void Connection::NoteCharge() {
  const bool charged = send_charge_ + receive_charge_ > 0;
  if (charged == charged_) return;
  charged_ = charged;
  if (charged) {
    config_.memory->Join();
  } else {
    config_.memory->Leave();
  }
}

void Connection::Active(Time now) {
  last_active_ = now;
  if (config_.memory != nullptr && !quiet_at_) quiet_at_ = now + kQuiet;
}

// Quiet rings go back to their minimum capacity without memory; one that still holds data (unread,
// or not yet acknowledged) is looked at again later. The receive ring keeps the window it offered:
// FitPromise takes room for it again when the peer sends.
void Connection::OnQuiet(Time now) {
  if (now - last_active_ < kQuiet) {
    quiet_at_ = last_active_ + kQuiet;
    return;
  }
  if (send_ring_.empty()) LetGo(send_ring_, send_charge_);
  if (receive_ring_.empty() && out_of_order_.empty()) LetGo(receive_ring_, receive_charge_);
  if (send_ring_.held() + receive_ring_.held() > 0) quiet_at_ = now + kQuiet;
}

void Connection::FitPromise(std::size_t needed) {
  if (config_.memory == nullptr || !receive_ring_.empty() || !out_of_order_.empty() ||
      needed <= receive_ring_.capacity())
    return;
  needed = std::min(needed, kMaxBuffer);
  const std::size_t size = Budgeted(receive_charge_, needed, needed - kMinBuffer);
  if (size > receive_ring_.capacity()) receive_ring_.Resize(size, 0);
}

void Connection::SetSendBuffer(std::size_t bytes) {
  config_.send_buffer = std::clamp(bytes, kMinBuffer, kMaxBuffer);
  if (config_.memory != nullptr && send_ring_.empty()) {
    LetGo(send_ring_, send_charge_);  // the next write sizes it
    return;
  }
  const std::size_t size =
      Budgeted(send_charge_, std::max(config_.send_buffer, send_ring_.size()), ShareLeftBy(receive_charge_));
  const bool grew = size > send_ring_.capacity();
  send_ring_.Resize(size, send_ring_.size());
  if (grew && CanWrite()) Notify(event::kWritable);
}

void Connection::SetReceiveBuffer(std::size_t bytes) {
  const std::size_t limit = std::min<std::size_t>(kMaxBuffer, std::size_t{0xffff} << receive_shift_);
  const std::size_t promised = Promised();
  const std::size_t keep = receive_ring_.size() + promised;
  config_.receive_buffer = std::clamp(bytes, kMinBuffer, std::max(kMinBuffer, limit));
  const std::size_t size =
      Budgeted(receive_charge_, std::max(config_.receive_buffer, keep), OpeningReceiveShare());
  receive_ring_.Resize(size, keep);
}

// ---------------------------------------------------------------------------------------------
// State changes

void Connection::EnterTimeWait(Time now) {
  state_ = State::kTimeWait;
  time_wait_at_ = now + config_.time_wait;
  retransmit_at_.reset();
  probe_at_.reset();
  reorder_at_.reset();
  keepalive_at_.reset();
  quiet_at_.reset();
  persist_ = false;
  scoreboard_.Clear();
  LetGo(send_ring_, send_charge_);
  // The peer's FIN is in: nothing more arrives, and an emptied receive ring is not needed again.
  if (receive_ring_.empty()) LetGo(receive_ring_, receive_charge_);
}

TimeWait& Connection::TimeWaitRecord() {
  if (!time_wait_) {
    const std::uint32_t promised = Promised();
    const std::uint32_t raw = (promised + (1u << receive_shift_) - 1) >> receive_shift_;
    time_wait_.emplace(TimeWait::Known{.snd_nxt = snd_nxt_,
                                       .max_snd_wnd = max_snd_wnd_,
                                       .rcv_nxt = rcv_nxt_,
                                       .window = promised,
                                       .advertised = static_cast<std::uint16_t>(std::min(raw, 0xffffu)),
                                       .timestamps = timestamps_ok_,
                                       .ts_recent = ts_recent_,
                                       .timestamp_offset = config_.timestamp_offset,
                                       .epoch = epoch_},
                       *time_wait_at_, config_.time_wait);
  }
  return *time_wait_;
}

std::optional<TimeWait> Connection::TakeTimeWait() {
  if (state_ != State::kTimeWait) return std::nullopt;
  return TimeWaitRecord();
}

Connection::Verdict Connection::InputTimeWait(const Segment& s, Time now) {
  TimeWait& record = TimeWaitRecord();
  const TimeWait::Outcome outcome = record.Input(s, now);
  if (outcome.bad) ++counters_.bad_segments;
  time_wait_at_ = record.until();
  if (outcome.reply) Emit(*outcome.reply);
  if (outcome.verdict == TimeWait::Verdict::kStay) return Verdict::kTaken;
  EnterClosed(Error::kNone);
  return outcome.verdict == TimeWait::Verdict::kNewConnection ? Verdict::kNewConnection : Verdict::kTaken;
}

void Connection::EnterClosed(Error error) {
  state_ = State::kClosed;
  error_ = error;
  retransmit_at_.reset();
  probe_at_.reset();
  reorder_at_.reset();
  delayed_ack_at_.reset();
  keepalive_at_.reset();
  time_wait_at_.reset();
  time_wait_.reset();
  quiet_at_.reset();
  persist_ = false;
  scoreboard_.Clear();
  out_of_order_.Clear();
  LetGo(send_ring_, send_charge_);
  // An orderly end leaves unread data readable; a reset flushes it.
  if (error != Error::kNone || receive_ring_.empty()) LetGo(receive_ring_, receive_charge_);
  Notify(event::kClosed | event::kReadable | event::kWritable);
}

void Connection::Notify(unsigned events) {
  if (events != 0 && callbacks_.notify) callbacks_.notify(events);
}

}  // namespace netstack::tcp
