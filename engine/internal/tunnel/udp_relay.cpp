/*
 * Each accepted flow gets one packet session and one UdpFlow record, which two pumps and a
 * periodic stall watch share until both pumps have ended. The ends are chained: when requests
 * stop, the session is closed, and when replies stop, the client is closed, so either direction
 * brings the other down. Counters in the record tell a slow flow from one that never had a reply.
 * That second kind, on port 443 to a name, leads to the miss list, which can in turn refuse other
 * open flows to the same name. Totals over all flows are kept apart, in the relay itself.
 */
#include "tunnel/udp_relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"

namespace trelk::tunnel {
namespace {

// Rounds to the nearest millisecond, a tie going to the even one: 2.5 ms gives 2 and 3.5 ms gives
// 4.
std::chrono::milliseconds Millis(flow::Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// A single writer raises its own maximum, so a load and a store suffice.
void Raise(std::atomic<std::int64_t>& largest, std::int64_t size) {
  if (size > largest.load(std::memory_order_relaxed)) largest.store(size, std::memory_order_relaxed);
}

}  // namespace

UdpFlow::UdpFlow(flow::Target target, flow::TimePoint opened, bool trace, std::function<void()> no_replies,
                 flow::Duration stall)
    : target_(std::move(target)),
      opened_(opened),
      trace_(trace),
      no_replies_(std::move(no_replies)),
      stall_(stall) {}

void UdpFlow::NoteSend(std::size_t size, flow::TimePoint now) {
  // fetch_add returns the count before this datagram, so adding one numbers datagrams from 1.
  const std::int64_t number = sent_.fetch_add(1) + 1;
  Raise(largest_sent_, static_cast<std::int64_t>(size));
  if (trace_) log::Debugf("udp %s > #%d %d bytes at %s", target_, number, size, SinceOpen(now));
}

void UdpFlow::NoteReply(std::size_t size, flow::TimePoint now) {
  const std::int64_t number = received_.fetch_add(1) + 1;
  Raise(largest_received_, static_cast<std::int64_t>(size));
  const std::int64_t sent = sent_.load();
  // The exchange stores this reply's time and hands back the previous one in a single step; 0
  // means there was none, so the gap is then measured from the opening of the flow.
  const std::int64_t previous_reply = last_reply_.exchange(Nanos(now));
  std::int64_t previous_sent = sent_at_last_reply_.exchange(sent);
  flow::Duration gap;
  if (previous_reply == 0) {
    first_reply_ = now - opened_;
    gap = first_reply_;
    previous_sent = 0;
  } else {
    gap = now - At(previous_reply);
  }
  // With 3 datagrams sent by the previous reply and 10 by this one, 7 went out during the gap.
  const std::int64_t meanwhile = sent - previous_sent;
  // The gap and its count change together, so the summary's two figures describe the same silence;
  // of equal gaps the earliest is kept.
  if (gap > longest_gap_) {
    longest_gap_ = gap;
    sent_during_gap_ = meanwhile;
  }
  if (trace_) {
    log::Debugf("udp %s < #%d %d bytes at %s, gap %s, %d sent meanwhile", target_, number, size,
                SinceOpen(now), Millis(gap), meanwhile);
  }
  if (gap >= stall_) {
    log::Debugf("udp %s: replies resumed after %s of silence, %d datagrams went out meanwhile", target_,
                Millis(gap), meanwhile);
  }
}

void UdpFlow::NoteOversized(const char* direction) {
  // Both directions share this counter, so one line is logged per flow, for whichever direction
  // exceeds the limit first; later ones are only counted.
  if (oversized_.fetch_add(1) == 0) {
    log::Infof("udp %s: dropping %s datagrams longer than %d bytes", target_, direction, kMaxDatagram);
  }
}

void UdpFlow::WatchTick(flow::TimePoint now) {
  const std::int64_t last = last_reply_.load();
  const flow::Duration silence = now - (last == 0 ? opened_ : At(last));
  // A recent reply, or a flow just opened, is no stall. Clearing the reported count lets the next
  // stall be logged even if it reaches the same number.
  if (silence < stall_) {
    reported_pending_ = 0;
    return;
  }
  const std::int64_t sent = sent_.load();
  const std::int64_t received = received_.load();
  // Reached only after a full stall interval of silence, so by default five datagrams sent and two
  // seconds without a reply are needed. The flag is set first and never cleared, so the callback
  // runs at most once per flow.
  if (!no_replies_ran_ && no_replies_ && sent > kUnansweredLimit && received == 0) {
    no_replies_ran_ = true;
    no_replies_();
  }
  const std::int64_t pending = sent - sent_at_last_reply_.load();
  // Logs only when the number changes: 5 pending is reported once, further ticks at 5 stay quiet,
  // and 7 is reported again. A flow with nothing pending logs nothing, since the reported count
  // starts at 0.
  if (pending != reported_pending_) {
    log::Debugf(
        "udp %s: no reply for %s, %d datagrams sent since the last one (%d sent, %d received in total; %s)",
        target_, Millis(silence), pending, sent, received, Sizes());
    reported_pending_ = pending;
  }
}

std::string UdpFlow::Sizes() const {
  return log::Sprintf("largest %d bytes out, %d bytes in", largest_sent_.load(), largest_received_.load());
}

UdpRelay::UdpRelay(flow::Upstream& dialer, std::shared_ptr<quicmiss::List> quic, bool trace,
                   UdpTimings timings, std::shared_ptr<membudget::Budget> budget)
    : dialer_(dialer),
      quic_(std::move(quic)),
      trace_(trace),
      timings_(timings),
      pool_(std::move(budget), DatagramPool::Charge::kUncharged) {}

asio::awaitable<void> UdpRelay::Serve(PacketConn& client, flow::Target target,
                                      std::optional<slots::Place> place) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const flow::Context ctx = flow::Context::WithTimeout(flow::Context::Background(executor), timings_.open);
  const flow::TimePoint asked = flow::Clock::now();
  auto session = co_await dialer_.DialUDP(ctx);
  if (!session) {
    dropped_.fetch_add(1);
    // A refusal of UDP is logged at debug level, other failures as errors; either way the flow
    // counts as dropped and its place is given back.
    if (flow::RefusedUDP(session.error())) {
      log::Debugf("udp %s: %v", target, session.error());
    } else {
      log::Errorf("udp %s: %v", target, session.error());
    }
    if (IsQUIC(target)) RefuseQUIC(client, target, "the proxy did not open an association");
    ctx.Cancel();
    if (place) place->Release();
    co_return;
  }
  opened_.fetch_add(1);
  const flow::TimePoint opened = flow::Clock::now();
  log::Debugf("udp %s open, association in %s", target, Millis(opened - asked));

  // The callback only lists the name. Refusing this flow as well is left to the watch on the list,
  // set up below.
  UdpFlow flow(
      target, opened, trace_, [this, target] { NoteNoQUIC(target); }, timings_.stall);
  flow::PacketSession& proxy = **session;
  // Once the name is listed, by this flow or another, a flow that has had no reply ends at once.
  // The refusal runs on this flow's executor, where it is dropped too: it finds the flow alive or
  // not at all.
  auto refuse = std::make_shared<std::function<void()>>([this, &client, &flow] {
    if (flow.Received() == 0) RefuseQUIC(client, flow.Target(), "QUIC to this name gets nowhere");
  });
  std::optional<quicmiss::List::Watch> listed;
  if (quic_ && IsQUIC(target)) {
    // The callback holds the refusal weakly and locks it only inside the posted task, so a task
    // still queued when the flow ends does nothing instead of using references to a finished flow.
    listed.emplace(quic_->OnListed(target.Name, [executor, weak = std::weak_ptr(refuse)] {
      asio::post(executor, [weak] {
        if (auto alive = weak.lock()) (*alive)();
      });
    }));
  }
  bool closing = false;
  // The watch never ends by itself: the end of both pumps cancels it.
  co_await ((RequestsThenCloseSession(client, proxy, flow, closing) &&
             RepliesThenClose(client, proxy, flow, closing)) ||
            WatchStalls(flow));
  // The watch goes first, then the refusal it points to, while the flow and client they refer to
  // still exist.
  listed.reset();
  refuse.reset();
  // Both pumps have ended by now, which the summary needs: the first reply and longest gap are
  // plain fields written by the reply pump.
  Summarize(flow);
  proxy.Close();
  ctx.Cancel();
  if (place) place->Release();
}

asio::awaitable<void> UdpRelay::RequestsThenCloseSession(PacketConn& client, flow::PacketSession& session,
                                                         UdpFlow& flow, bool& closing) {
  co_await PumpRequests(client, session, flow);
  // Set before the close, because closing makes the reply pump's read fail, and that failure must
  // not be taken for the proxy ending the association.
  closing = true;
  session.Close();
}

asio::awaitable<void> UdpRelay::RepliesThenClose(PacketConn& client, flow::PacketSession& session,
                                                 UdpFlow& flow, const bool& closing) {
  const bool ended_by_session = co_await PumpReplies(client, session, flow);
  // A QUIC flow is refused only if the session ended by itself with no reply received. An idle
  // time-out, or a client that stopped first, does not put the name on the list.
  if (ended_by_session && !closing && flow.Received() == 0 && IsQUIC(flow.Target())) {
    RefuseQUIC(client, flow.Target(), "the proxy ended the association before any reply");
  }
  if (const std::int64_t pending = flow.SentSinceLastReply(); pending > 0) {
    log::Debugf(
        "udp %s: replies stopped while the client was still sending (%d datagrams since the last one): "
        "closing the "
        "flow",
        flow.Target(), pending);
  }
  // Serve waits for both pumps; without this close the request pump could go on waiting for up to
  // the idle time.
  client.Close();
}

asio::awaitable<void> UdpRelay::PumpRequests(PacketConn& client, flow::PacketSession& session,
                                             UdpFlow& flow) {
  DatagramPool::Lease buffer = pool_.Take();
  int failures = 0;
  for (;;) {
    // The deadline is renewed on every turn, so the idle time runs from the latest datagram, even
    // one that was dropped.
    client.SetReadDeadline(flow::Clock::now() + timings_.idle);
    flow::Result<std::size_t> n = co_await client.Read(*buffer);
    if (!n) break;
    // The buffer holds 4097 bytes: a read of 4096 is relayed, while 4097 means the datagram was
    // longer than the limit and it is dropped whole.
    if (*n > kMaxDatagram) {
      flow.NoteOversized("outgoing");
      oversized_.fetch_add(1);
      continue;
    }
    flow::Status s =
        co_await session.WriteTo(std::span<const std::uint8_t>(buffer->data(), *n), flow.Target());
    if (s) {
      failures = 0;
      flow.NoteSend(*n, flow::Clock::now());
      sent_.fetch_add(1);
      continue;
    }
    if (flow::IsClosed(s.error())) break;
    // A failed datagram is dropped, not sent again. Sixteen failures in a row are let pass and the
    // seventeenth ends the pump; one success starts the count anew.
    if (++failures <= kWriteFailuresTolerated) continue;
    log::Errorf("udp %s: the relay is not accepting datagrams (%d in a row): %v", flow.Target(), failures,
                s.error());
    break;
  }
  // Every way out of the loop is a break, so the buffer always gets back to the pool here.
  pool_.Give(std::move(buffer));
}

asio::awaitable<bool> UdpRelay::PumpReplies(PacketConn& client, flow::PacketSession& session, UdpFlow& flow) {
  DatagramPool::Lease buffer = pool_.Take();
  bool ended_by_session = false;
  // The session refuses a payload longer than what it is given.
  const std::span<std::uint8_t> space(buffer->data(), kMaxDatagram);
  int failures = 0;
  for (;;) {
    (void)session.SetReadDeadline(flow::Clock::now() + timings_.idle);
    flow::Result<flow::Datagram> datagram = co_await session.ReadFrom(space);
    if (!datagram) {
      if (flow::TooLarge(datagram.error())) {
        flow.NoteOversized("incoming");
        oversized_.fetch_add(1);
        continue;
      }
      if (!flow::IsTimeout(datagram.error()) && !flow::IsClosed(datagram.error())) {
        log::Errorf("udp: reading from the relay failed: %v", datagram.error());
      }
      // Any error but a time-out counts, including the one caused by closing the session from this
      // side; the caller tells those apart with its closing flag.
      ended_by_session = !flow::IsTimeout(datagram.error());
      break;
    }
    // The reply leaves from where the client sent to, whatever source the proxy names.
    if (flow::Status w = client.Write(space.first(datagram->size)); !w) {
      if (++failures > kWriteFailuresTolerated) {
        log::Errorf("udp %s: the client is not accepting datagrams (%d in a row): %v", flow.Target(),
                    failures, w.error());
        break;
      }
      continue;
    }
    failures = 0;
    // Noted only after the client took the datagram, so replies that could not be delivered do not
    // count as received.
    flow.NoteReply(datagram->size, flow::Clock::now());
    received_.fetch_add(1);
  }
  pool_.Give(std::move(buffer));
  co_return ended_by_session;
}

asio::awaitable<void> UdpRelay::WatchStalls(UdpFlow& flow) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  flow::TimePoint next = flow::Clock::now();
  for (;;) {
    // Steps from the previous deadline rather than from now, so a late wake-up does not shift
    // later ticks: with a 1 s tick they stay due at 1, 2 and 3 s after the start.
    next += timings_.tick;
    timer.expires_at(next);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    flow.WatchTick(flow::Clock::now());
  }
}

void UdpRelay::Summarize(const UdpFlow& flow) {
  const std::int64_t sent = flow.Sent();
  const std::int64_t received = flow.Received();
  if (sent > 0 && received == 0) {
    silent_.fetch_add(1);
    log::Errorf("udp %s: sent %d datagrams, received none back", flow.Target(), sent);
    // Catches flows that ended before the stall watch could act, such as five unanswered datagrams
    // within the first two seconds.
    if (sent > UdpFlow::kUnansweredLimit) NoteNoQUIC(flow.Target());
    return;
  }
  log::Debugf("udp %s closed: sent %d, received %d, first reply in %s, longest gap %s (%d sent during it)",
              flow.Target(), sent, received, Millis(flow.FirstReply()), Millis(flow.LongestGap()),
              flow.SentDuringGap());
}

void UdpRelay::NoteNoQUIC(const flow::Target& target) {
  if (!quic_ || !target.IsName() || target.Port != 443) return;
  if (quic_->Note(target.Name)) {
    log::Infof(
        "udp %s: QUIC gets no replies through the proxy, refusing it and not offering HTTP/3 for %s for %s",
        target, target.Name, quic_->TTL());
  }
}

void UdpRelay::RefuseQUIC(PacketConn& client, const flow::Target& target, const char* why) {
  log::Debugf("udp %s: %s, refusing the flow", target, why);
  // The name is listed before the client is told, so a new attempt made in answer to the refusal
  // already finds it on the list.
  NoteNoQUIC(target);
  client.Refuse();
}

bool UdpRelay::RefusesQUIC(std::string_view name, std::uint16_t port) const {
  if (port != 443 || !quic_ || !quic_->Has(name)) return false;
  log::Debugf("udp %s:443: QUIC does not get through the proxy, refusing", name);
  return true;
}

}  // namespace trelk::tunnel
