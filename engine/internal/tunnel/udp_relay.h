// Carries accepted UDP flows through packet sessions of the proxy: datagrams both ways through
// pooled buffers, each direction ending after a minute without a datagram, a watch that logs
// flows whose replies stall, and QUIC to a name that never hears back put on the QUIC miss list,
// so that routing refuses it and the DNS server stops offering HTTP/3 for it. A QUIC flow that
// gets nowhere (its association refused or ended by the proxy before any reply, or its name
// listed while it has had none) is refused to its client at once, so the client turns to TCP.
#ifndef TRELK_TUNNEL_UDP_RELAY_H
#define TRELK_TUNNEL_UDP_RELAY_H

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flow/target.h"
#include "flow/upstream.h"
#include "membudget/budget.h"
#include "quicmiss/list.h"
#include "slots/limit.h"
#include "tunnel/buffer_pool.h"
#include "tunnel/stream.h"

namespace trelk::tunnel {

// The largest payload carried either way.
inline constexpr std::size_t kMaxDatagram = 4096;
// One byte more than the limit, so a longer datagram shows as an over-long read.
using DatagramBuffer = std::array<std::uint8_t, kMaxDatagram + 1>;
using DatagramPool = Pool<DatagramBuffer>;

struct UdpTimings {
  flow::Duration open = std::chrono::seconds(10);  // opening the session
  flow::Duration idle = std::chrono::seconds(60);  // each direction's wait for a datagram
  flow::Duration tick = std::chrono::seconds(1);   // how often the stall watch looks
  flow::Duration stall = std::chrono::seconds(2);  // silence that counts as a stall
};

// What one relayed flow has seen. The request pump notes sends, the reply pump notes replies and
// the stall watch reads both; each atomic has one writer.
class UdpFlow {
 public:
  // More datagrams than this sent without any reply mark a flow as getting no replies.
  static constexpr std::int64_t kUnansweredLimit = 4;

  UdpFlow(flow::Target target, flow::TimePoint opened, bool trace, std::function<void()> no_replies,
          flow::Duration stall = UdpTimings{}.stall);

  void NoteSend(std::size_t size, flow::TimePoint now);
  void NoteReply(std::size_t size, flow::TimePoint now);
  // direction: "outgoing" or "incoming".
  void NoteOversized(const char* direction);
  // One look of the stall watch.
  void WatchTick(flow::TimePoint now);
  // "largest N bytes out, M bytes in".
  std::string Sizes() const;

  const flow::Target& Target() const { return target_; }
  std::int64_t Sent() const { return sent_.load(); }
  std::int64_t Received() const { return received_.load(); }
  std::int64_t Oversized() const { return oversized_.load(); }
  // Datagrams sent since the last reply (since the open before the first).
  std::int64_t SentSinceLastReply() const { return sent_.load() - sent_at_last_reply_.load(); }
  // Written by the reply pump; read once it has ended.
  flow::Duration FirstReply() const { return first_reply_; }
  flow::Duration LongestGap() const { return longest_gap_; }
  std::int64_t SentDuringGap() const { return sent_during_gap_; }

 private:
  static std::int64_t Nanos(flow::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static flow::TimePoint At(std::int64_t nanos) {
    return flow::TimePoint(std::chrono::duration_cast<flow::Duration>(std::chrono::nanoseconds(nanos)));
  }
  std::chrono::milliseconds SinceOpen(flow::TimePoint now) const {
    return std::chrono::round<std::chrono::milliseconds>(now - opened_);
  }

  const flow::Target target_;
  const flow::TimePoint opened_;
  const bool trace_;
  const std::function<void()> no_replies_;
  const flow::Duration stall_;

  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> largest_sent_{0};
  std::atomic<std::int64_t> largest_received_{0};
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> last_reply_{0};  // steady-clock nanoseconds; 0 before the first reply
  std::atomic<std::int64_t> oversized_{0};
  std::atomic<std::int64_t> sent_at_last_reply_{0};

  // The reply pump's own.
  flow::Duration first_reply_{0};
  flow::Duration longest_gap_{0};
  std::int64_t sent_during_gap_ = 0;

  // The stall watch's own.
  std::int64_t reported_pending_ = 0;
  bool no_replies_ran_ = false;
};

class UdpRelay {
 public:
  // A pump gives up after this many failed writes in a row plus one.
  static constexpr int kWriteFailuresTolerated = 16;

  // quic may be empty: nothing is then noted or refused. The datagram buffers are a flow's floor:
  // never charged to `budget`, only freed rather than kept while it is tight.
  UdpRelay(flow::Upstream& dialer, std::shared_ptr<quicmiss::List> quic, bool trace, UdpTimings timings = {},
           std::shared_ptr<membudget::Budget> budget = nullptr);

  // Relays the flow until either direction ends, and returns after giving the place back. The
  // caller closes the client connection afterwards.
  asio::awaitable<void> Serve(PacketConn& client, flow::Target target, std::optional<slots::Place> place);
  // Whether QUIC to the name is refused (port 443 and a name on the miss list).
  bool RefusesQUIC(std::string_view name, std::uint16_t port) const;
  // Puts a QUIC target's name on the miss list.
  void NoteNoQUIC(const flow::Target& target);
  // Whether the target is QUIC to a name (a name on port 443).
  static bool IsQUIC(const flow::Target& target) { return target.IsName() && target.Port == 443; }

  std::int64_t Opened() const { return opened_.load(); }
  std::int64_t Sent() const { return sent_.load(); }
  std::int64_t Received() const { return received_.load(); }
  std::int64_t Silent() const { return silent_.load(); }
  std::int64_t Oversized() const { return oversized_.load(); }
  std::int64_t Dropped() const { return dropped_.load(); }

 private:
  // `closing` is set before the session is closed from this side.
  asio::awaitable<void> RequestsThenCloseSession(PacketConn& client, flow::PacketSession& session,
                                                 UdpFlow& flow, bool& closing);
  asio::awaitable<void> RepliesThenClose(PacketConn& client, flow::PacketSession& session, UdpFlow& flow,
                                         const bool& closing);
  asio::awaitable<void> PumpRequests(PacketConn& client, flow::PacketSession& session, UdpFlow& flow);
  // True when the session ended it: an error other than a time-out.
  asio::awaitable<bool> PumpReplies(PacketConn& client, flow::PacketSession& session, UdpFlow& flow);
  // Notes the name of a QUIC flow that got nowhere and tells its client.
  void RefuseQUIC(PacketConn& client, const flow::Target& target, const char* why);
  asio::awaitable<void> WatchStalls(UdpFlow& flow);
  void Summarize(const UdpFlow& flow);

  flow::Upstream& dialer_;
  const std::shared_ptr<quicmiss::List> quic_;
  const bool trace_;
  const UdpTimings timings_;
  std::atomic<std::int64_t> opened_{0};
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> silent_{0};
  std::atomic<std::int64_t> oversized_{0};
  std::atomic<std::int64_t> dropped_{0};
  DatagramPool pool_;
};

}  // namespace trelk::tunnel

#endif
