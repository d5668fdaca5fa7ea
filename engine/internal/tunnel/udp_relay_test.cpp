/*
 * Runs a UDP relay between an in-memory client and a scripted proxy session, then checks its
 * counters, its log lines, the refusals the client saw and the names listed as getting no QUIC.
 * The table-driven relay cases queue datagrams and script the upstream first, spawn Serve on a
 * local io_context, and assert once io.run() has returned. One thread runs that context, so the
 * client, the script and the test body share plain counters and vectors without locks. The cases
 * for a flow's bookkeeping use no event loop: they pass in instants offset from a fixed start,
 * which makes every duration they expect exact.
 */
#include "tunnel/udp_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "log/capture.h"
#include "tunnel/fake_upstream.h"

namespace trelk::tunnel {
namespace {

using namespace std::chrono_literals;

// Sink levels of the engine's log as a host sees them.
constexpr int kDebugLine = 0;
constexpr int kInfoLine = 1;
constexpr int kErrorLine = 2;

// A line a case expects.
struct Line {
  int level;
  // May be just a fragment of the logged line: entries such as "association in " stop before the
  // part that varies from run to run.
  std::string text;
};

// Fills the payload with consecutive values from the seed, wrapping after 255: size 3 with seed
// 254 gives 254, 255, 0. Different seeds make datagrams of equal size tell apart.
Payload Bytes(std::size_t size, std::uint8_t seed = 1) {
  Payload bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

// The application's side of a flow: what it sends waits in an inbox, what reaches it is kept.
class FakeClient final : public PacketConn {
 public:
  explicit FakeClient(const asio::any_io_executor& executor) : from_app(executor) {}

  // Suspends until the inbox yields a datagram or an error, and hands an error on unchanged. One
  // call takes one datagram; what does not fit into the buffer is lost, not kept for the next
  // call.
  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override {
    flow::Result<Payload> next = co_await from_app.Next();
    if (!next) co_return std::unexpected(next.error());
    // Cut to the buffer, as the stack does.
    const std::size_t n = std::min(next->size(), buffer.size());
    std::copy_n(next->begin(), n, buffer.begin());
    co_return n;
  }
  // Looks for closure before the scripted failures, so a write after Close gets the closed error
  // and uses up none of them. A datagram is kept only when its write succeeds, which lets the
  // number delivered be compared with the relay's received count.
  flow::Status Write(std::span<const std::uint8_t> datagram) override {
    if (from_app.Closed()) return std::unexpected(flow::ClosedError());
    if (failing_writes > 0) {
      --failing_writes;
      return std::unexpected(flow::Error("no buffer space available"));
    }
    delivered.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  // Read waits on the inbox, so the deadline has to be set there to wake it.
  void SetReadDeadline(std::optional<flow::TimePoint> deadline) override { from_app.SetDeadline(deadline); }
  void Close() override { from_app.Close(); }
  // Counts before closing the inbox, so a second refusal, or one after Close, leaves the count
  // alone and a case can expect exactly one.
  void Refuse() override {
    if (!from_app.Closed()) ++refusals;
    from_app.Close();
  }

  // Also holds the closed state for both directions: Write consults it although it takes nothing
  // from it.
  DatagramInbox from_app;
  int refusals = 0;  // while open
  // Counts down with each failed write; at zero, writes succeed again.
  int failing_writes = 0;
  std::vector<Payload> delivered;
};

// Short waits so that flows end within a fraction of a second; the outcomes checked do not
// depend on how the waits fall.
constexpr UdpTimings kQuick{.open = 1s, .idle = 150ms, .tick = 10ms, .stall = 30ms};

flow::Target TargetOf(const std::string& text) {
  flow::Result<flow::Target> target = flow::ParseTarget(text);
  EXPECT_TRUE(target) << text;
  return *target;
}

// The table fills this with designated initializers, which must follow the order of declaration,
// so a field moved here has to move in the cases too. Fields left out keep their defaults, among
// them a target that is not on port 443.
struct RelayCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
  // and digits.
  const char* name;
  std::string target = "ntp.host.test:123";
  std::vector<std::size_t> datagrams;          // sizes the application sends, all at the start
  int echoes = 0;                              // datagrams the far side answers with themselves
  int failing_sends = 0;                       // sends to the proxy that fail in a row
  int failing_deliveries = 0;                  // writes to the application that fail in a row
  std::vector<flow::Error> reply_errors = {};  // what reading from the session meets before any echo
  bool proxy_closes = false;                   // the session ends before the flow starts
  // Expected.
  std::int64_t sent = 0, received = 0, oversized = 0, silent = 0;
  // Whether the target is on the QUIC list once the flow has ended.
  bool quic_listed = false;
  bool refused = false;          // the client told at once that QUIC gets nowhere
  std::vector<Line> lines = {};  // each exactly once; no error line beyond those listed
};

// Found by GoogleTest through argument-dependent lookup; it prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class UdpRelayCaseTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(UdpRelayCaseTest, RelaysCountsAndLogs) {
  const RelayCase& c = GetParam();
  log::Capture log;
  asio::io_context io;
  FakeUpstream upstream;
  // Shared with the upstream, so what the session recorded can still be read here after the flow
  // has ended.
  auto script = std::make_shared<SessionScript>(io.get_executor());
  script->echoes = c.echoes;
  script->failing_writes = c.failing_sends;
  // Queued before the flow starts, so the relay meets these errors ahead of any echo, which needs
  // a datagram sent first.
  for (const flow::Error& error : c.reply_errors) script->replies.Push(std::unexpected(error));
  if (c.proxy_closes) script->replies.Close();
  upstream.session = script;
  auto quic = std::make_shared<quicmiss::List>();
  UdpRelay relay(upstream, quic, false, kQuick);
  FakeClient client(io.get_executor());
  client.failing_writes = c.failing_deliveries;
  std::vector<Payload> sent_by_app;
  for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
    // The index is the seed, so even seventeen datagrams of 20 bytes all differ: the first begins
    // with 0, the second with 1. An altered payload would then not be found among those sent.
    sent_by_app.push_back(Bytes(c.datagrams[i], static_cast<std::uint8_t>(i)));
    client.from_app.Push(sent_by_app.back());
  }
  // With a single place, TryTake makes the limit full, so Full() being false at the end shows that
  // Serve let the place go.
  slots::Limit limit(1);
  const flow::Target target = TargetOf(c.target);
  // Set only when Serve returns normally. The detached token discards an exception, so run()
  // returning does not by itself prove that the flow came to its end.
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await relay.Serve(client, target, limit.TryTake());
        done = true;
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(done);
  EXPECT_FALSE(limit.Full()) << "the place was not given back";
  // A lower bound, as closing the session more than once is allowed.
  EXPECT_GE(script->closes, 1) << "the session was not closed";
  EXPECT_TRUE(script->replies.Closed());
  EXPECT_TRUE(client.from_app.Closed());
  // The upstream has a session to give in all these cases, even where its replies are already
  // closed, so the flow counts as opened and nothing as dropped.
  EXPECT_EQ(relay.Opened(), 1);
  EXPECT_EQ(relay.Dropped(), 0);
  EXPECT_EQ(relay.Sent(), c.sent);
  EXPECT_EQ(relay.Received(), c.received);
  EXPECT_EQ(relay.Oversized(), c.oversized);
  EXPECT_EQ(relay.Silent(), c.silent);
  EXPECT_EQ(quic->Has(target.IsName() ? target.Name : target.Addr->to_string()), c.quic_listed);
  EXPECT_EQ(client.refusals, c.refused ? 1 : 0);

  // What reached the proxy is what the application sent, unchanged and to the target.
  ASSERT_EQ(script->sent.size(), static_cast<std::size_t>(c.sent));
  for (const SessionScript::Sent& s : script->sent) {
    EXPECT_EQ(s.target, target);
    EXPECT_NE(std::find(sent_by_app.begin(), sent_by_app.end(), s.payload), sent_by_app.end());
  }
  ASSERT_EQ(client.delivered.size(), static_cast<std::size_t>(c.received));
  // Replies are echoes, so each has to equal something the application sent.
  for (const Payload& reply : client.delivered) {
    EXPECT_NE(std::find(sent_by_app.begin(), sent_by_app.end(), reply), sent_by_app.end());
  }

  // Debug and info lines that a case does not list pass unnoticed; an error line it does not list
  // makes the totals differ and fails it.
  int listed_errors = 0;
  for (const Line& line : c.lines) {
    EXPECT_EQ(log.Count(line.level, line.text), 1) << line.text << "\n" << log.All();
    if (line.level == kErrorLine) ++listed_errors;
  }
  EXPECT_EQ(static_cast<int>(log.At(kErrorLine).size()), listed_errors) << log.All();
}

// Read from the session, this counts as one oversized datagram and leaves the flow open, unlike
// the plain error in ReadFailureEndsTheFlow. Two of them and one outgoing datagram of 5000 bytes
// make the 3 that OversizedBothWaysLoggedOnce expects.
const flow::Error kTooLarge(flow::ErrorKind::kTooLarge, "datagram is larger than the limit");

// The cases straddle the relay's limits. Sixteen failed sends out of 17 leave one sent; seventeen
// out of 18 end the flow with none sent and so no silent count. Sixteen failed deliveries of 17
// echoes leave one received; seventeen end the flow, which then counts as silent too. A datagram
// of 4096 bytes passes, one of 4097 is dropped. Six unanswered datagrams to a name on port 443
// list it; three do not, nor do six to an address or to port 8443. A session ending before any
// reply lists such a name even with nothing sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpRelayCaseTest,
    ::testing::Values(
        RelayCase{
            .name = "QueryAndReply",
            .datagrams = {48},
            .echoes = 1,
            .sent = 1,
            .received = 1,
            .lines = {{kDebugLine, "udp ntp.host.test:123 open, association in "},
                      {kDebugLine, "udp ntp.host.test:123 closed: sent 1, received 1, first reply in "}}},
        RelayCase{
            .name = "QUICIntoSilence",
            .target = "quic.host.test:443",
            .datagrams = {1200, 1200, 1200, 1200, 1200, 1200},
            .sent = 6,
            .silent = 1,
            .quic_listed = true,
            .refused = true,
            .lines = {{kErrorLine, "udp quic.host.test:443: sent 6 datagrams, received none back"},
                      {kDebugLine,
                       "udp quic.host.test:443: QUIC to this name gets nowhere, refusing the flow"},
                      {kInfoLine,
                       "udp quic.host.test:443: QUIC gets no replies through the proxy, refusing it and not "
                       "offering HTTP/3 for quic.host.test for 2m0s"}}},
        RelayCase{.name = "ThreeIntoSilenceListsNothing",
                  .target = "quic.host.test:443",
                  .datagrams = {1200, 1200, 1200},
                  .sent = 3,
                  .silent = 1,
                  .lines = {{kErrorLine, "udp quic.host.test:443: sent 3 datagrams, received none back"}}},
        RelayCase{.name = "SilentAddressListsNothing",
                  .target = "192.0.2.7:443",
                  .datagrams = {1200, 1200, 1200, 1200, 1200, 1200},
                  .sent = 6,
                  .silent = 1,
                  .lines = {{kErrorLine, "udp 192.0.2.7:443: sent 6 datagrams, received none back"}}},
        RelayCase{.name = "SilentOtherPortListsNothing",
                  .target = "quic.host.test:8443",
                  .datagrams = {1200, 1200, 1200, 1200, 1200, 1200},
                  .sent = 6,
                  .silent = 1,
                  .lines = {{kErrorLine, "udp quic.host.test:8443: sent 6 datagrams, received none back"}}},
        RelayCase{.name = "OversizedOutgoingDropped",
                  .datagrams = {4097, 4096},
                  .echoes = 1,
                  .sent = 1,
                  .received = 1,
                  .oversized = 1,
                  .lines = {{kInfoLine,
                             "udp ntp.host.test:123: dropping outgoing datagrams longer than 4096 bytes"}}},
        RelayCase{.name = "OversizedBothWaysLoggedOnce",
                  .datagrams = {5000, 10},
                  .echoes = 1,
                  .reply_errors = {kTooLarge, kTooLarge},
                  .sent = 1,
                  .received = 1,
                  .oversized = 3,
                  .lines = {{kInfoLine, "datagrams longer than 4096 bytes"}}},
        RelayCase{.name = "SixteenFailedSendsAreTolerated",
                  .datagrams = std::vector<std::size_t>(17, 20),
                  .failing_sends = 16,
                  .sent = 1,
                  .silent = 1,
                  .lines = {{kErrorLine, "udp ntp.host.test:123: sent 1 datagrams, received none back"}}},
        RelayCase{
            .name = "SeventeenFailedSendsEndTheFlow",
            .datagrams = std::vector<std::size_t>(18, 20),
            .failing_sends = 17,
            .lines =
                {{kErrorLine,
                  "udp ntp.host.test:123: the relay is not accepting datagrams (17 in a row): network is "
                  "unreachable"}}},
        RelayCase{.name = "SixteenFailedDeliveriesAreTolerated",
                  .datagrams = std::vector<std::size_t>(17, 20),
                  .echoes = 17,
                  .failing_deliveries = 16,
                  .sent = 17,
                  .received = 1},
        RelayCase{
            .name = "SeventeenFailedDeliveriesEndTheFlow",
            .datagrams = std::vector<std::size_t>(17, 20),
            .echoes = 17,
            .failing_deliveries = 17,
            .sent = 17,
            .silent = 1,
            .lines =
                {{kErrorLine,
                  "udp ntp.host.test:123: the client is not accepting datagrams (17 in a row): no buffer "
                  "space available"},
                 {kErrorLine, "udp ntp.host.test:123: sent 17 datagrams, received none back"}}},
        RelayCase{.name = "ReadFailureEndsTheFlow",
                  .datagrams = {},
                  .reply_errors = {flow::Error("connection reset by peer")},
                  .lines = {{kErrorLine, "udp: reading from the relay failed: connection reset by peer"}}},
        RelayCase{.name = "SessionEndedByTheProxy", .datagrams = {20, 20}, .proxy_closes = true},
        RelayCase{
            .name = "QUICAssociationRefusedByTheProxy",
            .target = "quic.host.test:443",
            .datagrams = {},
            .reply_errors = {flow::Error("connection refused")},
            .quic_listed = true,
            .refused = true,
            .lines = {{kErrorLine, "udp: reading from the relay failed: connection refused"},
                      {kDebugLine,
                       "udp quic.host.test:443: the proxy ended the association before any reply, "
                       "refusing the flow"},
                      {kInfoLine,
                       "udp quic.host.test:443: QUIC gets no replies through the proxy, refusing it and "
                       "not offering HTTP/3 for quic.host.test for 2m0s"}}},
        RelayCase{.name = "QUICSessionEndedByTheProxy",
                  .target = "quic.host.test:443",
                  .datagrams = {},
                  .proxy_closes = true,
                  .quic_listed = true,
                  .refused = true},
        RelayCase{.name = "AnsweredQUICIsLeftAlone",
                  .target = "quic.host.test:443",
                  .datagrams = {1200},
                  .echoes = 1,
                  .sent = 1,
                  .received = 1}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

// A flow whose replies stop while the application keeps sending says so when it closes.
TEST(UdpRelayTest, RepliesStoppingWhileTheClientSendsIsLogged) {
  log::Capture log;
  asio::io_context io;
  FakeUpstream upstream;
  auto script = std::make_shared<SessionScript>(io.get_executor());
  // Only the first datagram is answered, so the two pushed later stay without a reply.
  script->echoes = 1;
  upstream.session = script;
  // Neither a QUIC list nor a place in a limit is given in this test; the relay serves the flow
  // without them.
  UdpRelay relay(upstream, nullptr, false, kQuick);
  FakeClient client(io.get_executor());
  client.from_app.Push(Bytes(30));
  asio::steady_timer wait(io);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await relay.Serve(client, TargetOf("game.host.test:3478"), std::nullopt);
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Two more once the first reply is in.
        while (client.delivered.empty() && !done) {
          // Waiting on a timer lets the relay's coroutines run on this same thread. The loop also
          // checks done, since a flow that ended without a reply would otherwise keep it, and with
          // it run(), going forever.
          wait.expires_after(1ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        client.from_app.Push(Bytes(30, 2));
        client.from_app.Push(Bytes(30, 3));
      },
      asio::detached);
  // Nobody closes the client here; the flow ends through the short waits of kQuick.
  io.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(relay.Sent(), 3);
  EXPECT_EQ(relay.Received(), 1);
  EXPECT_EQ(
      log.Count(
          kDebugLine,
          "udp game.host.test:3478: replies stopped while the client was still sending (2 datagrams since "
          "the last one): closing the flow"),
      1)
      << log.All();
  EXPECT_EQ(log.Count(kDebugLine, "udp game.host.test:3478 closed: sent 3, received 1, first reply in "), 1)
      << log.All();
}

// A QUIC flow whose association cannot be opened lists its name and is refused to its client.
TEST(UdpRelayTest, QUICWithoutAnAssociationIsRefusedAndListed) {
  log::Capture log;
  asio::io_context io;
  // No session is set on the upstream, so the relay gets no association from it.
  FakeUpstream upstream;
  auto quic = std::make_shared<quicmiss::List>();
  UdpRelay relay(upstream, quic, false, kQuick);
  FakeClient client(io.get_executor());
  client.from_app.Push(Bytes(1200));
  asio::co_spawn(io, relay.Serve(client, TargetOf("quic.host.test:443"), std::nullopt), asio::detached);
  io.run();
  EXPECT_EQ(client.refusals, 1);
  EXPECT_TRUE(quic->Has("quic.host.test"));
  EXPECT_EQ(log.Count(kDebugLine,
                      "udp quic.host.test:443: the proxy did not open an association, refusing the flow"),
            1)
      << log.All();
}

// Once a name is listed, its open QUIC flows that have had no reply are refused at once; one that
// had a reply, and one to another name, go on.
TEST(UdpRelayTest, ListingANameRefusesItsUnansweredOpenFlows) {
  log::Capture log;
  asio::io_context io;
  FakeUpstream upstream;
  auto quic = std::make_shared<quicmiss::List>();
  // Long waits: only the refusal ends a flow within the test.
  UdpRelay relay(upstream, quic, false, {.open = 1s, .idle = 30s, .tick = 10s, .stall = 20s});
  struct Flow {
    std::string target;
    int echoes;
    bool refused;
  };
  // The second entry spells the name in capitals and is still to be refused, so the case of a name
  // must not matter. The third is spared by its reply, the fourth by its different name.
  const std::vector<Flow> flows = {
      {"quic.host.test:443", 0, true},
      {"QUIC.host.test:443", 0, true},
      {"quic.host.test:443", 1, false},
      {"other.host.test:443", 0, false},
  };
  // Held by pointer because the running flows refer to their clients, and a growing vector would
  // move the objects themselves.
  std::vector<std::unique_ptr<FakeClient>> clients;
  std::vector<std::shared_ptr<SessionScript>> scripts;
  int ended = 0;
  asio::steady_timer wait(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const Flow& f : flows) {
          scripts.push_back(std::make_shared<SessionScript>(io.get_executor()));
          scripts.back()->echoes = f.echoes;
          upstream.session = scripts.back();
          clients.push_back(std::make_unique<FakeClient>(io.get_executor()));
          clients.back()->from_app.Push(Bytes(1200));
          // The client pointer and the target are captured by value: the loop moves on to the next
          // flow while this coroutine is still running.
          asio::co_spawn(
              io,
              [&, client = clients.back().get(), target = TargetOf(f.target)]() -> asio::awaitable<void> {
                co_await relay.Serve(*client, target, std::nullopt);
                ++ended;
              },
              asio::detached);
          // The upstream has a single session slot. Without waiting for this flow to take its
          // script, the next round would overwrite it and the flows would get the wrong scripts.
          while (upstream.session) {
            wait.expires_after(1ms);
            co_await wait.async_wait(asio::use_awaitable);
          }
        }
        // The third flow must have had its reply before the name is listed, or it would be refused
        // along with the first two.
        while (clients[2]->delivered.empty()) {
          wait.expires_after(1ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        relay.NoteNoQUIC(TargetOf("quic.host.test:443"));
        // Bounded to 100 short waits, so a refusal that does not come fails the check below
        // instead of holding the test up for the long idle time.
        for (int i = 0; i < 100 && ended < 2; ++i) {
          wait.expires_after(1ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(ended, 2);
        for (std::size_t i = 0; i < flows.size(); ++i) {
          EXPECT_EQ(clients[i]->refusals, flows[i].refused ? 1 : 0) << i;
          EXPECT_EQ(clients[i]->from_app.Closed(), flows[i].refused) << i;
          // Ends the flows that went on, without which run() would wait for their long timers. It
          // has to follow the checks, as closing makes Closed() true for any client.
          clients[i]->Close();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ended, 4);
}

struct DialCase {
  const char* name;
  // What opening the association fails with.
  flow::Error error;
  // The level at which the failure is expected in the log; it depends on the kind of error.
  int level;
  std::string line;
};

void PrintTo(const DialCase& c, std::ostream* out) { *out << c.name; }

class UdpRelayDialTest : public ::testing::TestWithParam<DialCase> {};

// A failed open must leave the relay as it was apart from the dropped count: no flow opened,
// nothing sent, and the place free for the next flow.
TEST_P(UdpRelayDialTest, FailedOpenCountsDroppedAndGivesThePlaceBack) {
  const DialCase& c = GetParam();
  log::Capture log;
  asio::io_context io;
  FakeUpstream upstream;
  upstream.udp_error = c.error;
  UdpRelay relay(upstream, nullptr, false, kQuick);
  FakeClient client(io.get_executor());
  client.from_app.Push(Bytes(10));
  slots::Limit limit(1);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await relay.Serve(client, TargetOf("ntp.host.test:123"), limit.TryTake());
        done = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(done);
  // One dial shows that a failed open is not tried again.
  EXPECT_EQ(upstream.udp_dials, 1);
  EXPECT_EQ(relay.Dropped(), 1);
  EXPECT_EQ(relay.Opened(), 0);
  EXPECT_EQ(relay.Sent(), 0);
  EXPECT_FALSE(limit.Full());
  EXPECT_EQ(log.Count(c.level, c.line), 1) << log.All();
}

// The refusal is wrapped with %w, so its kind has to be found beneath the added "socks5: " text;
// it is logged at debug level, as a proxy without UDP is no fault of the flow. The other failure
// has no such kind and is logged as an error. Both lines carry the full error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpRelayDialTest,
    ::testing::Values(DialCase{"ProxyRefusedUDP",
                               flow::Errorf("socks5: %w", flow::Error(flow::ErrorKind::kRefusedUDP,
                                                                      "UDP ASSOCIATE refused")),
                               kDebugLine, "udp ntp.host.test:123: socks5: UDP ASSOCIATE refused"},
                      DialCase{"OtherFailure", flow::Error("socks5: connection refused"), kErrorLine,
                               "udp ntp.host.test:123: socks5: connection refused"}),
    [](const ::testing::TestParamInfo<DialCase>& info) { return std::string(info.param.name); });

// The flow's bookkeeping, driven with explicit instants.
class UdpFlowTest : public ::testing::Test {
 protected:
  // Flows made here start at t0_, and their callback counts into the fixture, so several flows in
  // one test share no_replies_.
  UdpFlow Make(const std::string& target, bool trace = false) {
    return UdpFlow(TargetOf(target), t0_, trace, [this] { ++no_replies_; });
  }

  log::Capture log_;
  // Read once; the tests add offsets to it and never wait for real time to pass.
  const flow::TimePoint t0_ = flow::Clock::now();
  int no_replies_ = 0;
};

TEST_F(UdpFlowTest, RepliesMeasureTheFirstReplyAndTheLongestGap) {
  UdpFlow flow = Make("ntp.host.test:123");
  flow.NoteSend(48, t0_);
  flow.NoteReply(48, t0_ + 120ms);
  EXPECT_EQ(flow.FirstReply(), 120ms);
  EXPECT_EQ(flow.LongestGap(), 120ms);
  EXPECT_EQ(flow.SentDuringGap(), 1);
  EXPECT_EQ(flow.SentSinceLastReply(), 0);

  for (int i = 0; i < 3; ++i) flow.NoteSend(48, t0_ + 1s);
  EXPECT_EQ(flow.SentSinceLastReply(), 3);
  // The previous reply came at 120ms, so this one closes a gap of 3120 - 120 = 3000ms, with the
  // three datagrams above sent inside it.
  flow.NoteReply(60, t0_ + 3120ms);
  EXPECT_EQ(flow.FirstReply(), 120ms);
  EXPECT_EQ(flow.LongestGap(), 3s);
  EXPECT_EQ(flow.SentDuringGap(), 3);
  EXPECT_EQ(log_.Count(
                kDebugLine,
                "udp ntp.host.test:123: replies resumed after 3s of silence, 3 datagrams went out meanwhile"),
            1)
      << log_.All();

  // A shorter gap leaves the longest alone and is not a resumption.
  flow.NoteSend(48, t0_ + 3200ms);
  flow.NoteReply(48, t0_ + 3300ms);
  // This gap is 3300 - 3120 = 180ms. SentDuringGap belongs to the longest gap, not the latest, so
  // it stays 3 although one datagram went out in this one.
  EXPECT_EQ(flow.LongestGap(), 3s);
  EXPECT_EQ(flow.SentDuringGap(), 3);
  EXPECT_EQ(log_.Count(kDebugLine, "replies resumed"), 1);
  EXPECT_EQ(flow.Received(), 3);
  // Each direction keeps its own maximum: the replies were 48, 60 and 48 bytes.
  EXPECT_EQ(flow.Sizes(), "largest 48 bytes out, 60 bytes in");
}

TEST_F(UdpFlowTest, TraceLogsEveryDatagram) {
  for (const bool trace : {false, true}) {
    // A fresh capture for each round keeps the lines of one setting out of the counts for the
    // other.
    log::Capture log;
    UdpFlow flow = Make("ntp.host.test:123", trace);
    flow.NoteSend(100, t0_ + 5ms);
    flow.NoteSend(90, t0_ + 6ms);
    // With no earlier reply the gap runs from the start of the flow, not from the first send at
    // 5ms, hence 25ms and not 20ms.
    flow.NoteReply(80, t0_ + 25ms);
    const int expected = trace ? 1 : 0;
    EXPECT_EQ(log.Count(kDebugLine, "udp ntp.host.test:123 > #1 100 bytes at 5ms"), expected) << log.All();
    EXPECT_EQ(log.Count(kDebugLine, "udp ntp.host.test:123 > #2 90 bytes at 6ms"), expected) << log.All();
    EXPECT_EQ(
        log.Count(kDebugLine, "udp ntp.host.test:123 < #1 80 bytes at 25ms, gap 25ms, 2 sent meanwhile"),
        expected)
        << log.All();
  }
}

TEST_F(UdpFlowTest, StallWatchNotesNoRepliesOnceAndLogsWhileSending) {
  UdpFlow flow = Make("quic.host.test:443");
  // Six datagrams, from 0ms to 500ms after the start.
  for (int i = 0; i < 6; ++i) flow.NoteSend(1200, t0_ + std::chrono::milliseconds(100 * i));
  flow.WatchTick(t0_ + 1s);
  EXPECT_EQ(no_replies_, 0) << "under two seconds is no stall";
  EXPECT_EQ(log_.Count(kDebugLine, "no reply for"), 0);

  // Exactly two seconds is enough. The silence is measured from the start of the flow, as no reply
  // has come, and not from the last send at 500ms.
  flow.WatchTick(t0_ + 2s);
  EXPECT_EQ(no_replies_, 1);
  EXPECT_EQ(
      log_.Count(kDebugLine,
                 "udp quic.host.test:443: no reply for 2s, 6 datagrams sent since the last one (6 sent, 0 "
                 "received in total; largest 1200 bytes out, 0 bytes in)"),
      1)
      << log_.All();

  // Nothing new was sent: no new line, and the operation is not run again.
  flow.WatchTick(t0_ + 3s);
  EXPECT_EQ(log_.Count(kDebugLine, "no reply for"), 1);
  flow.NoteSend(1200, t0_ + 3500ms);
  // Seven datagrams are now pending against the six last reported, so a new line is due; the
  // callback has already run for this flow and stays at one call.
  flow.WatchTick(t0_ + 4s);
  EXPECT_EQ(no_replies_, 1);
  EXPECT_EQ(
      log_.Count(kDebugLine, "udp quic.host.test:443: no reply for 4s, 7 datagrams sent since the last one"),
      1)
      << log_.All();
}

TEST_F(UdpFlowTest, StallWatchLeavesFewDatagramsAndAnsweredFlowsAlone) {
  UdpFlow few = Make("quic.host.test:443");
  for (int i = 0; i < 4; ++i) few.NoteSend(1200, t0_);
  few.WatchTick(t0_ + 2s);
  EXPECT_EQ(no_replies_, 0);
  // Four unanswered datagrams are enough for the log line but too few for the callback, which the
  // six of the test before did set off.
  EXPECT_EQ(log_.Count(kDebugLine, "no reply for 2s, 4 datagrams sent since the last one"), 1) << log_.All();

  UdpFlow answered = Make("dns.host.test:5353");
  answered.NoteSend(40, t0_);
  answered.NoteReply(90, t0_ + 10ms);
  for (int i = 0; i < 6; ++i) answered.NoteSend(40, t0_ + 20ms);
  answered.WatchTick(t0_ + 1s);
  EXPECT_EQ(log_.Count(kDebugLine, "udp dns.host.test:5353: no reply"), 0);
  // The silence counts from the last reply at 10ms: 2100 - 10 = 2090ms, printed as 2.09s. The tick
  // at 1s was still under two seconds.
  answered.WatchTick(t0_ + 2100ms);
  EXPECT_EQ(no_replies_, 0) << "a flow that heard back is not one without replies";
  EXPECT_EQ(log_.Count(kDebugLine,
                       "udp dns.host.test:5353: no reply for 2.09s, 6 datagrams sent since the last one"),
            1)
      << log_.All();

  // Replies resume: the silence ends and the reported count is forgotten, so the next stall with
  // the same pending count is reported again.
  answered.NoteReply(90, t0_ + 2200ms);
  answered.WatchTick(t0_ + 2300ms);
  for (int i = 0; i < 6; ++i) answered.NoteSend(40, t0_ + 2400ms);
  // Again measured from the last reply: 4300 - 2200 = 2100ms. Six datagrams are pending, the same
  // number as in the earlier line.
  answered.WatchTick(t0_ + 4300ms);
  EXPECT_EQ(log_.Count(kDebugLine,
                       "udp dns.host.test:5353: no reply for 2.1s, 6 datagrams sent since the last one"),
            1)
      << log_.All();
}

TEST_F(UdpFlowTest, OversizedIsLoggedOncePerFlow) {
  UdpFlow flow = Make("ntp.host.test:123");
  flow.NoteOversized("incoming");
  flow.NoteOversized("outgoing");
  flow.NoteOversized("incoming");
  EXPECT_EQ(flow.Oversized(), 3);
  // The line names the direction of the first oversized datagram. The outgoing one that follows
  // raises the count but gets no line of its own.
  EXPECT_EQ(
      log_.Count(kInfoLine, "udp ntp.host.test:123: dropping incoming datagrams longer than 4096 bytes"), 1);
  EXPECT_EQ(log_.Count(kInfoLine, "dropping"), 1);
}

struct QUICCase {
  const char* name;
  std::string target;
  bool listed;
};

class NoteNoQUICTest : public ::testing::TestWithParam<QUICCase> {};

TEST_P(NoteNoQUICTest, ListsOnlyNamesOnPort443) {
  const QUICCase& c = GetParam();
  log::Capture log;
  FakeUpstream upstream;
  auto quic = std::make_shared<quicmiss::List>();
  // Keeps the default timings, as no flow is served and no wait begins.
  UdpRelay relay(upstream, quic, false);
  const flow::Target target = TargetOf(c.target);
  relay.NoteNoQUIC(target);
  // The second call must change nothing: a name already listed is not announced again, so the info
  // line is still expected once.
  relay.NoteNoQUIC(target);
  const std::string name = target.IsName() ? target.Name : target.Addr->to_string();
  EXPECT_EQ(quic->Has(name), c.listed);
  EXPECT_EQ(log.Count(kInfoLine, "QUIC gets no replies through the proxy"), c.listed ? 1 : 0) << log.All();
  // Routing asks the relay: only port 443 of a listed name is refused.
  EXPECT_EQ(relay.RefusesQUIC(name, 443), c.listed);
  EXPECT_FALSE(relay.RefusesQUIC(name, 80));
  // Logged by the RefusesQUIC call for port 443 above; the call for port 80 adds no such line.
  EXPECT_EQ(log.Count(kDebugLine, "udp " + name + ":443: QUIC does not get through the proxy, refusing"),
            c.listed ? 1 : 0)
      << log.All();
}

// Only the first case meets both conditions, a name and port 443; each of the others fails one of
// them.
INSTANTIATE_TEST_SUITE_P(Cases, NoteNoQUICTest,
                         ::testing::Values(QUICCase{"NameOn443", "video.host.test:443", true},
                                           QUICCase{"NameOn8443", "video.host.test:8443", false},
                                           QUICCase{"AddressOn443", "192.0.2.9:443", false}),
                         [](const ::testing::TestParamInfo<QUICCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace trelk::tunnel
