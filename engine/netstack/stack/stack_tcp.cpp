// TCP in the stack: segments to and from the connection machines, the forwarder's decisions,
// and the machines' timers.
#include <algorithm>
#include <cstring>

#include "netstack/stack/stack.h"
#include "netstack/stack/tcp_endpoint.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/seq.h"
#include "netstack/wire/tcp.h"

namespace netstack {

namespace {

// The connection timers' tick, 2^17 ns (about 131 us): a wake-up comes up to this late, and
// every connection due within one tick is served by one wake of the stack's timer.
constexpr int kTimerTickBits = 17;
constexpr auto kTimerTick = std::chrono::nanoseconds(1 << kTimerTickBits);
// The connections' ACK delay, a tick short of the machine's own so that a delayed ACK still
// goes within that.
constexpr auto kDelayedAck = tcp::Config{}.delayed_ack - kTimerTick;
// TIME-WAIT records are looked through for expired ones at most this often, so a record may
// outlive its wait by up to this much.
constexpr auto kTimeWaitSweep = std::chrono::seconds(1);

tcp::Segment FromWire(const wire::TcpSegmentView& v) {
  tcp::Segment s;
  const wire::TcpHeader& h = v.header;
  s.seq = h.seq;
  s.ack = h.ack;
  s.flags = h.flags;
  s.window = h.window;
  s.mss = h.options.mss;
  s.window_scale = h.options.window_scale;
  s.sack_permitted = h.options.sack_permitted;
  if (h.options.timestamps)
    s.timestamps = tcp::Timestamps{h.options.timestamps->value, h.options.timestamps->echo};
  s.sack_count = h.options.sack_count;
  for (size_t i = 0; i < h.options.sack_count; ++i)
    s.sack[i] = {h.options.sack[i].left, h.options.sack[i].right};
  s.payload = v.payload;
  return s;
}

wire::TcpHeader ToWire(const FlowId& id, const tcp::Segment& s) {
  wire::TcpHeader h;
  h.src_port = id.local.port;
  h.dst_port = id.remote.port;
  h.seq = s.seq;
  h.ack = s.ack;
  h.flags = s.flags;
  h.window = s.window;
  h.options.mss = s.mss;
  h.options.window_scale = s.window_scale;
  h.options.sack_permitted = s.sack_permitted;
  if (s.timestamps) h.options.timestamps = wire::TcpTimestamps{s.timestamps->value, s.timestamps->echo};
  h.options.sack_count = s.sack_count;
  for (size_t i = 0; i < s.sack_count; ++i) h.options.sack[i] = {s.sack[i].left, s.sack[i].right};
  return h;
}

// An ACK and nothing else: no data, no SACK blocks, no other flag or option of note.
bool IsPureAck(const tcp::Segment& s) {
  return s.flags == tcp::flag::kAck && s.PayloadSize() == 0 && s.sack_count == 0 && !s.mss &&
         !s.window_scale && !s.sack_permitted;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::shared_ptr<TcpEndpoint> TcpForwarderRequest::CreateEndpoint(std::error_code& error) {
  if (endpoint_ || completed_) {
    error = make_error_code(Errc::kInvalidArgument);
    return nullptr;
  }
  endpoint_ = stack_.CreateTcpEndpoint(id_, syn_, error);
  return endpoint_;
}

void TcpForwarderRequest::Complete(bool send_reset) {
  if (completed_) return;
  completed_ = true;
  if (!send_reset) return;
  if (endpoint_) {
    endpoint_->Abort();
  } else {
    stack_.SendReset(id_, syn_);
  }
}

void Stack::HandleTcp(const wire::IpPacket& ip, wire::Checksums checksums) {
  auto v = wire::ParseTcp(ip.payload, ip.src, ip.dst, checksums);
  if (!v) {
    counters_.rx_malformed.Add();
    return;
  }
  // Connections are between two unicast addresses.
  if (ip.dst.IsMulticastOrBroadcast()) {
    counters_.rx_not_accepted.Add();
    return;
  }
  const FlowId id{{ip.dst, v->header.dst_port}, {ip.src, v->header.src_port}};
  const tcp::Segment segment = FromWire(*v);
  if (const auto* found = tcp_.Find(id)) {
    std::shared_ptr<TcpEndpoint> endpoint = *found;
    const auto verdict = endpoint->conn_->Input(segment, Clock::now());
    AfterTcpCall(endpoint);
    if (verdict == tcp::Connection::Verdict::kNewConnection) NewConnectionRequest(id, segment);
    return;
  }
  if (InputTimeWait(id, segment)) return;
  const bool steered = steering_ != nullptr && !passed_;
  if (tcp::IsConnectionRequest(segment)) {
    if (steered && steering_->Place(id, inbound_)) return;
    NewConnectionRequest(id, segment);
    if (steered) steering_->Placed(id, tcp_.Contains(id));
    return;
  }
  if (steered && steering_->Redirect(id, inbound_)) return;
  if (!segment.Has(tcp::flag::kRst) && (segment.PayloadSize() > 0 || segment.Has(tcp::flag::kFin)))
    counters_.tcp_unknown_segments.Add();
  SendReset(id, segment);
}

bool Stack::InputTimeWait(const FlowId& id, const tcp::Segment& segment) {
  tcp::TimeWait* record = time_waits_.Find(id);
  if (record == nullptr) return false;
  const tcp::TimeWait::Outcome outcome = record->Input(segment, Clock::now());
  if (outcome.reply) SendTcp(id, *outcome.reply);
  switch (outcome.verdict) {
    case tcp::TimeWait::Verdict::kStay:
      break;
    case tcp::TimeWait::Verdict::kClosed:
      time_waits_.Erase(id);
      break;
    case tcp::TimeWait::Verdict::kNewConnection:
      time_waits_.Erase(id);
      NewConnectionRequest(id, segment);
      break;
  }
  return true;
}

void Stack::NewConnectionRequest(const FlowId& id, const tcp::Segment& syn) {
  if (!tcp_handler_) {
    SendReset(id, syn);
    return;
  }
  // Past the in-flight limit a request is dropped unanswered; the client sends its SYN again.
  if (in_flight_ >= max_in_flight_) {
    counters_.tcp_requests_dropped.Add();
    return;
  }
  TcpForwarderRequest request(*this, id, syn);
  ++in_flight_;
  tcp_handler_(request);
  --in_flight_;
  if (request.endpoint_) {
    if (request.endpoint_->State() == tcp::State::kSynReceived && !request.endpoint_->closed_) {
      request.endpoint_->in_flight_ = true;
      ++in_flight_;
    }
    return;
  }
  if (!request.completed_) SendReset(id, syn);
}

std::shared_ptr<TcpEndpoint> Stack::CreateTcpEndpoint(const FlowId& id, const tcp::Segment& syn,
                                                      std::error_code& error) {
  if (closed_ || link_ == nullptr) {
    error = make_error_code(Errc::kStackClosed);
    return nullptr;
  }
  const size_t headers = wire::IpHeaderSize(id.local.addr) + wire::kTcpHeaderSize;
  tcp::Config config;
  config.iss = InitialSequence(id);
  config.mss = static_cast<uint16_t>(std::min<size_t>(link_->Mtu() - headers, 0xffff));
  config.default_peer_mss = id.local.addr.IsV4() ? 536 : 1220;
  // Room for the headers with the most options in each segment the link splits.
  if (const size_t max_packet = link_->MaxSegmentationPacket();
      max_packet > headers + wire::kTcpMaxOptionsSize)
    config.max_segment = max_packet - headers - wire::kTcpMaxOptionsSize;
  config.send_buffer = send_buffer_.default_size;
  config.receive_buffer = forwarder_window_.value_or(receive_buffer_.default_size);
  config.sack = sack_;
  config.memory = ring_memory_;
  config.delayed_ack = kDelayedAck;
  auto endpoint = std::make_shared<TcpEndpoint>(*this, id);
  endpoint->Open(syn, config);
  if (endpoint->State() == tcp::State::kClosed) {
    error = make_error_code(Errc::kInvalidArgument);
    return nullptr;
  }
  error.clear();
  if (tcp_.Insert(id, endpoint) && steering_ != nullptr) steering_->Opened(id);
  counters_.tcp_accepted.Add();
  AfterTcpCall(endpoint);
  return endpoint;
}

void Stack::HandshakeEnded(TcpEndpoint& endpoint) {
  if (!endpoint.in_flight_) return;
  endpoint.in_flight_ = false;
  --in_flight_;
}

void Stack::SendReset(const FlowId& id, const tcp::Segment& to) {
  if (auto reset = tcp::ResetFor(to)) {
    SendTcp(id, *reset);
    counters_.tcp_resets_sent.Add();
  }
}

void Stack::SendTcp(const FlowId& id, const tcp::Segment& s, TcpEndpoint* from) {
  const wire::TcpHeader h = ToWire(id, s);
  const size_t hlen = wire::TcpHeaderSize(h.options);
  const size_t size = hlen + s.PayloadSize();
  const bool pure_ack = from != nullptr && IsPureAck(s);
  if (pure_ack && from->queued_ack_ && tcp::SeqGt(s.ack, from->queued_ack_->ack)) {
    // The connection's last packet is an ACK that still waits in the queue: this one says all
    // it says and more, so it takes its place instead of following it.
    const size_t ip = wire::IpHeaderSize(id.local.addr);
    bool replaced = false;
    if (link_ != nullptr) {
      link_->EditWaiting(from->queued_ack_->ticket, [&](std::span<uint8_t> waiting) {
        if (waiting.size() != ip + size) return;
        wire::WriteIpHeader(
            waiting,
            {id.local.addr, id.remote.addr, wire::kProtoTcp, ttl_[id.local.addr.IsV4() ? 0 : 1], 0, ip_id_++},
            size);
        wire::WriteTcp(waiting.subspan(ip), h, id.local.addr, id.remote.addr);
        replaced = true;
      });
    }
    if (replaced) {
      from->queued_ack_->ack = s.ack;
      counters_.tx_acks_replaced.Add();
      return;
    }
  }
  if (from != nullptr) from->queued_ack_.reset();
  const bool segment = s.segment_size != 0;
  std::span<uint8_t> seg = ReservePacket(id.local.addr, id.remote.addr, wire::kProtoTcp, size,
                                         ttl_[id.local.addr.IsV4() ? 0 : 1], 0, segment);
  if (seg.empty()) return;  // counted; the machine's retransmission recovers the loss
  uint8_t* p = seg.data() + hlen;
  if (!s.payload.empty()) std::memcpy(p, s.payload.data(), s.payload.size());
  if (!s.payload_tail.empty())
    std::memcpy(p + s.payload.size(), s.payload_tail.data(), s.payload_tail.size());
  // The link splits a segment and finishes each packet's checksum on its way out.
  wire::WriteTcp(seg, h, id.local.addr, id.remote.addr,
                 segment ? wire::ChecksumFill::kPartial : wire::ChecksumFill::kComplete);
  const uint64_t ticket = CommitPacket(s.segment_size);
  if (pure_ack) from->queued_ack_ = TcpEndpoint::QueuedAck{ticket, s.ack};
}

bool Stack::MaySend(TcpEndpoint& endpoint) {
  if (link_ == nullptr || !link_->Crowded()) return true;
  if (!endpoint.held_) {
    endpoint.held_ = true;
    held_.push_back(endpoint.weak_from_this());
    if (held_.size() == 1) link_->WhenRelieved();
  }
  return false;
}

void Stack::ResumeHeld() {
  // Those that find the queue crowded again on the way are held anew.
  std::vector<std::weak_ptr<TcpEndpoint>> held = std::move(held_);
  held_.clear();
  for (const auto& weak : held) {
    std::shared_ptr<TcpEndpoint> endpoint = weak.lock();
    if (!endpoint || endpoint->detached_) continue;
    endpoint->held_ = false;
    endpoint->conn_->Resume(Clock::now());
    AfterTcpCall(endpoint);
  }
}

void Stack::AfterTcpCall(const std::shared_ptr<TcpEndpoint>& endpoint) {
  if (endpoint->detached_) return;
  tcp::Connection& c = *endpoint->conn_;
  if (c.state() == tcp::State::kClosed) {
    HandshakeEnded(*endpoint);
    Forget(endpoint);
    endpoint->timer_.Cancel();
    return;
  }
  if (c.state() == tcp::State::kTimeWait && endpoint->closed_) {
    RetireToTimeWait(endpoint);
    return;
  }
  const auto deadline = c.NextDeadline();
  if (!deadline) {
    // A wake-up already armed for it finds nothing to do.
    endpoint->timer_.Cancel();
    return;
  }
  const TimerTick tick = TickFrom(*deadline);
  if (endpoint->timer_.Scheduled() && endpoint->timer_.At() == tick) return;
  timers_.Schedule(endpoint->timer_, tick);
  if (!timer_armed_ || TickStart(tick) < *timer_armed_) ArmTimer();
}

void Stack::Forget(const std::shared_ptr<TcpEndpoint>& endpoint) {
  const auto* found = tcp_.Find(endpoint->id_);
  if (found == nullptr || *found != endpoint) return;
  tcp_.Erase(endpoint->id_);
  if (steering_ != nullptr) steering_->Closed(endpoint->id_);
}

void Stack::RetireToTimeWait(const std::shared_ptr<TcpEndpoint>& endpoint) {
  const std::optional<tcp::TimeWait> record = endpoint->conn_->TakeTimeWait();
  Forget(endpoint);
  endpoint->Detach();
  time_waits_.Insert(endpoint->id_, *record);
  if (!time_wait_sweep_) {
    time_wait_sweep_ = record->until();
    if (!timer_armed_ || *time_wait_sweep_ < *timer_armed_) ArmTimer();
  }
}

void Stack::ExpireTimeWaits(Clock::time_point now) {
  const std::optional<Clock::time_point> earliest = time_waits_.Expire(now);
  time_wait_sweep_.reset();
  if (earliest) time_wait_sweep_ = std::max(*earliest, now + kTimeWaitSweep);
}

Stack::TimerTick Stack::TickOf(Clock::time_point t) {
  return static_cast<TimerTick>(std::chrono::nanoseconds(t.time_since_epoch()).count()) >> kTimerTickBits;
}

Stack::TimerTick Stack::TickFrom(Clock::time_point t) { return TickOf(t + kTimerTick - Clock::duration(1)); }

Clock::time_point Stack::TickStart(TimerTick tick) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(kTimerTick * tick));
}

void Stack::ArmTimer() {
  if (closed_) return;
  std::optional<Clock::time_point> at = time_wait_sweep_;
  if (const std::optional<TimerTick> tick = timers_.Next(); tick && (!at || TickStart(*tick) < *at))
    at = TickStart(*tick);
  if (!at) return;
  timer_armed_ = at;
  timer_.expires_at(*at);
  timer_.async_wait([this](std::error_code ec) {
    // A cancelled wait was replaced by an earlier one or ended by Close.
    if (!ec) OnTimer();
  });
}

void Stack::OnTimer() {
  timer_armed_.reset();
  const Clock::time_point now = Clock::now();
  if (time_wait_sweep_ && *time_wait_sweep_ <= now) ExpireTimeWaits(now);
  // Take what is due first: wake-ups queued while these run wait for the next round.
  due_.clear();
  timers_.Expire(TickOf(now), [this](TcpEndpoint& endpoint) { due_.push_back(endpoint.shared_from_this()); });
  for (const auto& endpoint : due_) {
    if (endpoint->detached_) continue;
    const auto deadline = endpoint->conn_->NextDeadline();
    if (deadline && *deadline <= now) endpoint->conn_->OnTimer(now);
    AfterTcpCall(endpoint);
  }
  due_.clear();
  if (!timer_armed_) ArmTimer();
}

uint32_t Stack::InitialSequence(const FlowId& id) {
  // A keyed hash of the four-tuple plus a clock ticking every 4 microseconds, so sequence
  // numbers are hard to guess and grow across reuses of the same four-tuple.
  const uint64_t h = FlowIdHash{}(id);
  const uint64_t ticks = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) / 4000;
  return static_cast<uint32_t>(Mix(h ^ iss_secret_[0]) + Mix(iss_secret_[1] ^ (h >> 7)) + ticks);
}

size_t Stack::TcpEndpointsInTimeWait() const {
  size_t n = time_waits_.Size();
  tcp_.ForEach([&n](const FlowId&, const std::shared_ptr<TcpEndpoint>& endpoint) {
    n += endpoint->State() == tcp::State::kTimeWait ? 1 : 0;
  });
  return n;
}

void Stack::CloseTcp() {
  tcp_.ForEach([this](const FlowId& id, const std::shared_ptr<TcpEndpoint>& endpoint) {
    // The client learns at once that the connection is gone.
    if (endpoint->conn_->state() != tcp::State::kClosed) endpoint->conn_->Abort(Clock::now());
    endpoint->Detach();
    if (steering_ != nullptr) steering_->Closed(id);
  });
  tcp_.Clear();
  time_waits_.Clear();
  time_wait_sweep_.reset();
  in_flight_ = 0;
  timers_.Clear();
  timer_.cancel();
}

}  // namespace netstack
