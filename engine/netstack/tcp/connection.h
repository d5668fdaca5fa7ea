// One TCP connection's state machine, passive open only. It does no I/O and reads no clock:
// the stack feeds it segments and the current time, drains what it emits through a callback,
// and calls it back at the deadline it asks for. The application side is a byte stream over a
// send ring and a receive ring.
//
// How the stack drives it:
//   auto c = std::make_unique<Connection>(syn, now, config, callbacks);  // emits the SYN-ACK
//   c->Input(segment, now);        // every later segment of the four-tuple
//   c->OnTimer(now);               // whenever now >= *c->NextDeadline()
//   c->Write(bytes, now); c->Read(buffer, now); c->Shutdown(now); c->Close(now); c->Abort(now);
// After each of these calls NextDeadline() may have changed. The machine is finished when
// state() is State::kClosed (Event::kClosed is notified once); the stack then drops it.
//
// Callbacks run synchronously inside those calls and must not call back into the machine
// (post the work instead).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "netstack/tcp/acceptance.h"
#include "netstack/tcp/clock.h"
#include "netstack/tcp/out_of_order.h"
#include "netstack/tcp/ring.h"
#include "netstack/tcp/ring_memory.h"
#include "netstack/tcp/rtt.h"
#include "netstack/tcp/scoreboard.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/seq.h"
#include "netstack/tcp/time_wait.h"

namespace netstack::tcp {

// Buffer sizes the stack accepts, in bytes.
inline constexpr std::size_t kMinBuffer = 4096;
inline constexpr std::size_t kDefaultBuffer = 32768;
inline constexpr std::size_t kMaxBuffer = 4194304;

struct Keepalive {
  bool enabled = false;
  Duration idle = std::chrono::seconds(60);      // quiet time before the first probe
  Duration interval = std::chrono::seconds(30);  // between unanswered probes
  int probes = 9;                                // unanswered probes before the connection dies
};

struct Config {
  std::uint32_t iss = 0;                     // initial send sequence number; the stack picks it unpredictably
  std::uint16_t mss = 1460;                  // largest segment we take: link MTU minus IP and TCP headers
  std::uint16_t default_peer_mss = 536;      // assumed when the SYN has no MSS option (1220 for IPv6)
  std::size_t send_buffer = kDefaultBuffer;  // clamped to [kMinBuffer, kMaxBuffer]
  std::size_t receive_buffer = kDefaultBuffer;  // clamped to [kMinBuffer, kMaxBuffer]
  // Where the rings' bytes past kMinBuffer come from; a ring gets smaller when it runs short.
  // None: the rings have the sizes asked for.
  RingMemory* memory = nullptr;
  // For a link that splits large TCP segments into packets of one MSS (segmentation offload):
  // the most data one outbound segment may carry. 0: one MSS, as on any other link.
  std::size_t max_segment = 0;
  // Options answered when the peer offers them.
  bool window_scaling = true;
  bool sack = true;
  bool timestamps = true;
  std::uint32_t timestamp_offset = 0;  // added to our timestamp clock (1 ms ticks)
  // An ACK for a lone full segment waits this long for a second one; zero acknowledges every
  // segment at once.
  Duration delayed_ack = std::chrono::milliseconds(1);
  Duration initial_rto = std::chrono::seconds(1);
  Duration min_rto = std::chrono::milliseconds(200);
  Duration max_rto = std::chrono::seconds(60);
  int syn_ack_retries = 5;   // unanswered SYN-ACK retransmissions before giving up
  int max_retransmits = 15;  // unanswered retransmissions of the same data before giving up
  Duration time_wait = std::chrono::seconds(30);
  Keepalive keepalive;
};

enum class State {
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
  kClosed,
};
const char* StateName(State state);

// Why a connection ended (kNone while it lives or after an orderly close).
enum class Error {
  kNone,
  kReset,     // the peer reset it
  kTimedOut,  // retransmissions, SYN-ACKs or keepalive probes went unanswered
  kAborted,   // this side reset it (Abort, or Close with unread data)
};
const char* ErrorName(Error error);

// Bits handed to Callbacks::notify.
namespace event {
inline constexpr unsigned kEstablished = 1;  // handshake complete
inline constexpr unsigned kReadable = 2;     // new data to read, or the peer's FIN (read side ends)
inline constexpr unsigned kWritable = 4;     // send buffer space freed
inline constexpr unsigned kClosed = 8;       // state reached kClosed; error() says why
}  // namespace event

struct Callbacks {
  std::function<void(const Segment&)> output;  // a segment to send now
  std::function<void(unsigned events)> notify;
};

struct Counters {
  std::uint64_t segments_sent = 0;
  std::uint64_t segments_received = 0;
  std::uint64_t retransmits = 0;      // segments sent again (any reason)
  std::uint64_t fast_recoveries = 0;  // recovery episodes started by loss detection
  std::uint64_t timeouts = 0;         // retransmission timer expiries
  std::uint64_t tail_loss_probes = 0;
  std::uint64_t bad_segments = 0;  // dropped as unacceptable
};

class Connection {
 public:
  // Passive open from a received connection request (IsConnectionRequest(syn)); answers it
  // with a SYN-ACK carrying the options the peer offered and `config` allows.
  Connection(const Segment& syn, Time now, const Config& config, Callbacks callbacks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Verdict {
    kTaken,          // the machine handled the segment (including dropping it)
    kNewConnection,  // a new connection request hit TIME-WAIT: the machine closed itself, and the
                     // stack should treat the segment as a fresh request
  };
  Verdict Input(const Segment& segment, Time now);

  // The earliest time OnTimer wants to run, if any timer is armed.
  std::optional<Time> NextDeadline() const;
  void OnTimer(Time now);

  // Receive side.
  std::size_t Readable() const;  // bytes ready to read
  bool ReadClosed() const;       // the peer's FIN was reached and every byte before it read
  std::size_t Read(std::span<std::uint8_t> out, Time now);
  // Zero-copy reading: the readable bytes as up to two views, then Consume what was used.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> Peek() const;
  void Consume(std::size_t n, Time now);

  // Send side. Write copies what fits and sends at once (no Nagle delay); it returns the bytes
  // taken, 0 when the buffer is full or the write side is shut. With `more`, the writer has more
  // data at hand: on a link that splits segments, a short segment waits for it until the next
  // write without `more` (or Shutdown), unless this one did not fit whole.
  std::size_t Writable() const;
  std::size_t Write(std::span<const std::uint8_t> data, Time now, bool more = false);
  // Zero-copy writing: the send buffer's free room as up to two views (none while Write would
  // take nothing), then Commit the first `n` bytes filled in, as a Write of them would.
  std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> Room();
  void Commit(std::size_t n, Time now, bool more = false);
  void Shutdown(Time now);  // FIN after the queued data; reading goes on
  // Shutdown, and stop reading: data still unread or arriving later resets the connection.
  void Close(Time now);
  void Abort(Time now);  // RST at once, state kClosed
  // Back-pressure from the way out: while `may_send` says false, new data waits for Resume
  // (ACKs and retransmissions still go). Without it there is always room.
  void SetMaySend(std::function<bool()> may_send) { may_send_ = std::move(may_send); }
  void Resume(Time now);

  State state() const { return state_; }
  Error error() const { return error_; }
  // In TIME-WAIT: what waiting it out takes, for a stack that keeps that alone once the
  // connection's user has let go. None in any other state.
  std::optional<TimeWait> TakeTimeWait();
  const Counters& counters() const { return counters_; }

  // Tuning after the handshake. Buffer sizes are clamped to [kMinBuffer, kMaxBuffer] and never
  // drop below what the buffer holds or the window already promised; with Config::memory a ring
  // grows only as far as the memory reaches, and an empty send ring waits for the next write.
  void SetKeepalive(const Keepalive& keepalive, Time now);
  void SetSendBuffer(std::size_t bytes);
  void SetReceiveBuffer(std::size_t bytes);

  // Read-outs for the stack's diagnostics and for tests.
  std::uint16_t send_mss() const { return send_mss_; }
  std::uint32_t congestion_window() const { return cwnd_; }
  Duration smoothed_rtt() const { return rtt_.srtt(); }
  // The memory it holds past its own size: the rings and the records of what is in flight.
  std::size_t held_bytes() const {
    return send_ring_.held() + receive_ring_.held() + scoreboard_.HeldBytes();
  }

 private:
  // Segment output.
  void SendSynAck(Time now);
  void SendSegment(std::uint8_t flags, std::uint32_t seq, std::size_t offset, std::size_t length, Time now);
  void SendAck(Time now) { SendSegment(0, snd_nxt_, 0, 0, now); }
  void SendReset(std::uint32_t seq);
  void Emit(const Segment& s);
  void ChallengeAck(Time now);
  std::uint16_t AdvertisedWindow();
  // The window last advertised: the bytes past rcv_nxt_ the peer may send.
  std::uint32_t Promised() const { return SeqGt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0; }
  std::uint32_t WindowStep() const;
  // Whether an ACK now would move the window's right edge by a WindowStep().
  bool WindowWouldOpen() const;
  bool LargeSegments() const { return config_.max_segment > config_.mss; }
  std::size_t SackOptionBytes() const;
  std::uint32_t TimestampAt(Time t) const;

  // Segment arrival.
  void CompleteHandshake(const Segment& s, Time now);
  bool ProcessAck(const Segment& s, Time now);
  void ProcessData(const Segment& s, Time now);
  void ProcessFin(Time now);
  void OnFinAcked(Time now);
  void FinishAck(Time now);

  // Sending, congestion control and loss recovery.
  void TrySend(Time now);
  bool SendNewSegment(bool ignore_congestion, Time now);
  void Retransmit(std::size_t index, Time now);
  std::uint32_t Pipe() const;
  std::uint32_t FlightSize() const { return snd_nxt_ - snd_una_; }
  void GrowWindow(std::uint32_t acked, std::uint32_t flight_before);
  void EnterRecovery(Time now);
  void RackDelivered(const SentSegment& r, const Segment& ack, Time now);
  Duration ReorderWindow() const;
  void DetectLosses(Time now);
  void ArmRetransmit(Time now);
  void ArmTailLossProbe(Time now);
  void TailProbeAnswered(const Segment& s, bool new_ack);

  // Timers.
  void OnRetransmitTimeout(Time now);
  void OnTailLossProbe(Time now);
  void SendZeroWindowProbe(Time now);
  void OnKeepalive(Time now);
  void RefreshKeepalive(Time now);

  // Ring memory.
  // What a ring may take past its minimum: a quarter of the opening share for the receive ring
  // when it is sized, and what the other ring leaves of the whole share (at least half) for a
  // send ring and for a receive ring that has shown it needs more, so that a connection that moves
  // data one way gets most of the share for that way.
  std::size_t OpeningReceiveShare() const;
  std::size_t ShareLeftBy(std::size_t other_charge) const;
  std::size_t Budgeted(std::size_t& charge, std::size_t size, std::size_t share);
  void LetGo(RingBuffer& ring, std::size_t& charge);
  // Data moved: the rings are looked at again once the connection has been quiet for kQuiet.
  void Active(Time now);
  void OnQuiet(Time now);
  // Tells the memory when the rings come to hold some of it or give the last of it back.
  void NoteCharge();
  // A receive ring given back while quiet is smaller than the window it promised: before data
  // lands in it, it takes room for the promise again.
  void FitPromise(std::size_t needed);

  // State changes.
  bool CanWrite() const;
  void GrowSendBuffer();                             // to its budgeted size, while empty
  void GrowReceiveBuffer();                          // the same, once the window held the peer back
  void Written(std::size_t n, Time now, bool more);  // after n bytes went into the send buffer
  void EnterTimeWait(Time now);
  TimeWait& TimeWaitRecord();  // in TIME-WAIT; made on first use, after the FIN's ACK went
  Verdict InputTimeWait(const Segment& s, Time now);
  void EnterClosed(Error error);
  void Notify(unsigned events);

  Config config_;
  Callbacks callbacks_;
  std::function<bool()> may_send_;
  State state_ = State::kSynReceived;
  Error error_ = Error::kNone;
  Counters counters_;
  Time epoch_;  // zero of our timestamp clock

  // Negotiated.
  std::uint16_t send_mss_ = 536;  // payload bytes per segment, timestamp option subtracted
  bool window_scaling_ok_ = false;
  std::uint8_t send_shift_ = 0;  // the peer's window scale
  std::uint8_t receive_shift_ = 0;
  bool sack_ok_ = false;
  bool timestamps_ok_ = false;

  // Send side. Byte 0 of send_ring_ has sequence number snd_una_ once the SYN is acknowledged.
  std::uint32_t iss_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_wnd_ = 0;  // scaled
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint32_t max_snd_wnd_ = 0;
  bool fin_queued_ = false;   // Shutdown: a FIN follows the queued data
  bool more_coming_ = false;  // the last Write said more follows at once
  bool fin_sent_ = false;
  RingBuffer send_ring_;
  std::size_t send_charge_ = 0;  // bytes of send_ring_ past kMinBuffer, taken from config_.memory
  Time syn_ack_sent_{};
  int syn_ack_retries_ = 0;

  // Receive side. receive_ring_ holds the unread in-order bytes, then out-of-order data at
  // its place relative to rcv_nxt_.
  std::uint32_t irs_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t rcv_adv_ = 0;     // right edge of the window last advertised
  bool receive_crowded_ = false;  // a read found the ring half full or more since it last grew
  bool fin_received_ = false;
  std::optional<std::uint32_t> fin_seq_;  // a FIN seen ahead of missing data
  bool read_shut_ = false;                // Close: nothing more will be read
  RingBuffer receive_ring_;
  std::size_t receive_charge_ = 0;
  bool charged_ = false;  // send_charge_ + receive_charge_ > 0, as the memory was told
  OutOfOrder out_of_order_;
  std::uint32_t ts_recent_ = 0;
  std::uint32_t last_ack_sent_ = 0;
  bool ack_now_ = false;
  std::size_t unacked_bytes_ = 0;  // in-order bytes received since our last ACK
  std::optional<Time> delayed_ack_at_;

  // Congestion control (RFC 5681) and recovery (RFC 6675, RFC 8985).
  Scoreboard scoreboard_;
  RttEstimator rtt_;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0xffffffff;
  std::uint32_t bytes_acked_ = 0;  // congestion avoidance counts bytes up to a window
  bool in_recovery_ = false;
  bool rto_recovery_ = false;  // the recovery began with a timeout (slow start inside it)
  std::uint32_t recovery_point_ = 0;
  int dup_acks_ = 0;  // peers without SACK: duplicate ACKs in a row
  Time rack_xmit_{};  // send time of the most recently sent segment known delivered
  std::uint32_t rack_end_ = 0;
  Duration rack_rtt_{};
  std::uint32_t rack_fack_ = 0;  // highest end delivered
  bool rack_valid_ = false;
  bool rack_reordering_ = false;
  std::optional<std::uint32_t> tlp_end_;  // a tail loss probe is out: snd_nxt_ when it went
  bool tlp_retransmitted_ = false;        // it repeated data (rather than sending new data)
  std::uint32_t tlp_start_ = 0;

  // Timers.
  std::optional<Time> retransmit_at_;  // SYN-ACK, data, or zero-window probe (persist_)
  bool persist_ = false;
  int backoff_ = 0;                 // consecutive timeouts without progress
  int unanswered_ = 0;              // zero-window probes without any ACK
  std::optional<Time> probe_at_;    // tail loss probe
  std::optional<Time> reorder_at_;  // RACK reordering window
  std::optional<Time> keepalive_at_;
  int keepalive_sent_ = 0;
  Time last_received_{};
  std::optional<Time> time_wait_at_;  // TIME-WAIT, or FIN-WAIT-2 after Close
  std::optional<TimeWait> time_wait_;
  Time last_active_{};            // data last went into a ring or arrived
  std::optional<Time> quiet_at_;  // with ring memory: when the rings are looked at again

  ChallengeAckLimit challenges_;
};

}  // namespace netstack::tcp
