#include "tunnel/tcp_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "flow/tcp_stream.h"
#include "log/capture.h"
#include "tunnel/fake_upstream.h"

namespace trelk::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Everything the stream delivers up to its end; the error that ended it lands in `end`.
asio::awaitable<std::string> ReadAll(flow::Stream& stream, std::optional<flow::Error>& end) {
  std::string got;
  std::uint8_t buffer[64];
  for (;;) {
    flow::Result<std::size_t> n = co_await stream.Read(buffer);
    if (!n) {
      end = n.error();
      co_return got;
    }
    got.append(reinterpret_cast<char*>(buffer), *n);
  }
}

// Everything the stream delivers up to its end, noting the most the budget held at any read.
asio::awaitable<std::string> ReadAllWatching(flow::Stream& stream, const membudget::Budget& budget,
                                             std::int64_t& worst) {
  std::string got;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    flow::Result<std::size_t> n = co_await stream.Read(buffer);
    worst = std::max(worst, budget.Used());
    if (!n) co_return got;
    got.append(reinterpret_cast<char*>(buffer.data()), *n);
  }
}

// A budget past half its limit that still has room for two relay buffers.
constexpr auto kTightBudgetHeld = static_cast<std::int64_t>(3 * kRelayBufferSize);
std::shared_ptr<membudget::Budget> TightBudget() {
  auto budget = std::make_shared<membudget::Budget>(5 * kRelayBufferSize);
  EXPECT_TRUE(budget->TryTake(kTightBudgetHeld));
  return budget;
}

// `size` bytes that show where each kilobyte came from.
std::string Marked(std::size_t size, char fill) {
  std::string text(size, fill);
  for (std::size_t i = 0; i < size; i += 1000) text[i] = static_cast<char>('a' + i / 1000 % 26);
  return text;
}

// app <-> relay's client side, relay's proxy side <-> far end, both over loopback.
class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pair(app_, client_);
    std::unique_ptr<flow::Stream> proxy;
    Pair(far_, proxy);
    upstream_.next = std::move(proxy);
  }

  void Pair(std::unique_ptr<flow::Stream>& a, std::unique_ptr<flow::Stream>& b) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket socket(io_);
    socket.connect(acceptor.local_endpoint());
    a = std::make_unique<flow::TcpStream>(std::move(socket));
    b = std::make_unique<flow::TcpStream>(acceptor.accept());
  }

  // The far end sends `data` and ends its side, then reads until the relay ends the other.
  asio::awaitable<void> FarSends(const std::string& data) {
    EXPECT_TRUE(co_await far_->Write(Bytes(data)));
    EXPECT_TRUE(co_await far_->CloseWrite());
    std::optional<flow::Error> end;
    co_await ReadAll(*far_, end);
  }

  template <class F>
  void Run(F body) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        asio::detached);
    io_.run();
    ASSERT_TRUE(done);
  }

  asio::io_context io_;
  FakeUpstream upstream_;
  std::unique_ptr<flow::Stream> app_, client_, far_;
  slots::Limit limit_{1};
  const flow::Target target_ = flow::Target::OfName("mail.host.test", 993);
};

TEST_F(TcpRelayTest, CopiesBothWaysAndPassesHalfClosesOn) {
  log::Capture log;
  TcpRelay relay(upstream_);
  std::string at_far, at_app;
  std::optional<flow::Error> far_end, app_end;
  Run([&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> {
      co_await relay.Serve(*client_, target_, limit_.TryTake());
    };
    auto app = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await app_->Write(Bytes("hello")));
      EXPECT_TRUE(co_await app_->CloseWrite());
      at_app = co_await ReadAll(*app_, app_end);
    };
    auto far = [&]() -> asio::awaitable<void> {
      at_far = co_await ReadAll(*far_, far_end);
      // The far end still answers after the client's half-close.
      EXPECT_TRUE(co_await far_->Write(Bytes("world!")));
      EXPECT_TRUE(co_await far_->CloseWrite());
    };
    co_await (serve() && app() && far());
  });
  EXPECT_EQ(at_far, "hello");
  EXPECT_EQ(at_app, "world!");
  ASSERT_TRUE(far_end && app_end);
  EXPECT_TRUE(far_end->Is(flow::ErrorKind::kEndOfStream)) << far_end->Message();
  EXPECT_TRUE(app_end->Is(flow::ErrorKind::kEndOfStream)) << app_end->Message();
  EXPECT_EQ(relay.Opened(), 1);
  EXPECT_EQ(relay.Failed(), 0);
  ASSERT_EQ(upstream_.dialled.size(), 1u);
  EXPECT_EQ(upstream_.dialled[0], target_);
  EXPECT_FALSE(limit_.Full()) << "the place was not given back";
  EXPECT_EQ(log.Count(0, "tcp mail.host.test:993 open"), 1) << log.All();
  EXPECT_EQ(log.Count(0, "tcp mail.host.test:993 closed after "), 1) << log.All();
  EXPECT_EQ(log.Count(0, ": 5 bytes up, 6 bytes down"), 1) << log.All();
}

// The client side as the relay writes to it, noting which writes said that more follows.
class WriteRecorder final : public flow::StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> data) override {
    writes.push_back(false);
    return StreamWrapper::Write(data);
  }
  asio::awaitable<flow::Status> WriteMore(std::span<const std::uint8_t> data) override {
    writes.push_back(true);
    return StreamWrapper::WriteMore(data);
  }
  std::vector<bool> writes;
};

// A write says that more follows only when the source already holds more, so the last write of a
// burst is a plain one and nothing is left waiting at the client side.
TEST_F(TcpRelayTest, AWriteSaysMoreFollowsWhileTheSourceHoldsMore) {
  TcpRelay relay(upstream_);
  WriteRecorder client(std::move(client_));
  const std::string burst(5 * kRelayBufferSize, 'b');
  std::string at_app;
  std::optional<flow::Error> app_end;
  Run([&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> { co_await relay.Serve(client, target_, limit_.TryTake()); };
    auto app = [&]() -> asio::awaitable<void> {
      // All of the burst is at the far end's socket before the relay reads any of it.
      std::uint8_t first[1];
      EXPECT_TRUE(co_await flow::ReadFull(*app_, first));
      at_app = "b" + co_await ReadAll(*app_, app_end);
      EXPECT_TRUE(co_await app_->CloseWrite());  // else the relay waits out the half-close time
    };
    co_await (serve() && app() && FarSends(burst));
  });
  EXPECT_EQ(at_app, burst);
  ASSERT_FALSE(client.writes.empty());
  EXPECT_FALSE(client.writes.back());
  EXPECT_NE(std::count(client.writes.begin(), client.writes.end(), true), 0);
}

// A client side that lends what it holds (as the stack's streams do): `held` first, then what the
// app sends. Records how much went out lent.
class LendingClient final : public flow::StreamWrapper {
 public:
  LendingClient(std::unique_ptr<flow::Stream> inner, std::string held)
      : StreamWrapper(std::move(inner)), held_(std::move(held)) {}
  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override {
    if (held_.empty()) co_return co_await StreamWrapper::Read(buffer);
    const std::size_t n = std::min(buffer.size(), held_.size());
    std::memcpy(buffer.data(), held_.data(), n);
    held_.erase(0, n);
    co_return n;
  }
  std::array<std::span<const std::uint8_t>, 2> Received() override { return {Bytes(held_), {}}; }
  void Consume(std::size_t bytes) override {
    held_.erase(0, bytes);
    lent += bytes;
  }
  bool Lends() const override { return true; }
  std::size_t lent = 0;

 private:
  std::string held_;
};

// What the client side lends goes to the proxy side in order with what it reads, also when the
// proxy side takes only part of it at once (more than its socket holds). While memory is tight,
// neither direction takes a relay buffer from the budget for it.
TEST_F(TcpRelayTest, LentBytesReachTheFarEndInOrderWithReadOnes) {
  auto budget = TightBudget();
  TcpRelay relay(upstream_, budget);
  const std::string held = Marked(8 << 20, 'h');
  LendingClient client(std::move(client_), held);
  std::string at_far;
  std::int64_t worst = 0;
  std::optional<flow::Error> app_end;
  Run([&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> { co_await relay.Serve(client, target_, limit_.TryTake()); };
    auto app = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await app_->Write(Bytes("tail")));
      EXPECT_TRUE(co_await app_->CloseWrite());
      co_await ReadAll(*app_, app_end);
    };
    auto far = [&]() -> asio::awaitable<void> {
      at_far = co_await ReadAllWatching(*far_, *budget, worst);
      EXPECT_TRUE(co_await far_->CloseWrite());
    };
    co_await (serve() && app() && far());
  });
  EXPECT_EQ(at_far.size(), held.size() + 4);
  EXPECT_TRUE(at_far == held + "tail");
  EXPECT_GT(client.lent, 0u);
  EXPECT_LT(client.lent, held.size());  // the socket filled up: the rest went through the buffer
  EXPECT_EQ(worst, kTightBudgetHeld);
}

// A client side that lends room for what it is sent (as the stack's streams do) and keeps all it
// is sent, written or filled in, in order.
class RoomLendingClient final : public flow::StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> data) override {
    received.append(data.begin(), data.end());
    co_return flow::Status();
  }
  asio::awaitable<flow::Status> WriteMore(std::span<const std::uint8_t> data) override { return Write(data); }
  std::array<std::span<std::uint8_t>, 2> Room() override {
    return {std::span<std::uint8_t>(room_).first(1000), std::span<std::uint8_t>(room_).subspan(1000)};
  }
  void Commit(std::size_t bytes, bool /*more*/) override {
    received.append(room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(bytes));
    committed += bytes;
    if (watched != nullptr) worst = std::max(worst, watched->Used());
  }
  bool Lends() const override { return true; }
  asio::awaitable<flow::Status> CloseWrite() override {
    write_closed = true;
    co_return flow::Status();
  }
  std::string received;
  std::size_t committed = 0;
  bool write_closed = false;
  const membudget::Budget* watched = nullptr;
  std::int64_t worst = 0;  // the most `watched` held at a commit

 private:
  std::array<std::uint8_t, 50000> room_{};
};

// What the proxy side holds behind a read is read straight into the client side's room, in order
// with what went through the relay's small buffer; while memory is tight, neither direction takes
// a relay buffer from the budget.
TEST_F(TcpRelayTest, BytesReadIntoLentRoomArriveInOrder) {
  auto budget = TightBudget();
  TcpRelay relay(upstream_, budget);
  const std::string burst = Marked(8 << 20, 'd');
  RoomLendingClient client(std::move(client_));
  client.watched = budget.get();
  Run([&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> { co_await relay.Serve(client, target_, limit_.TryTake()); };
    auto app = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await app_->CloseWrite()); };
    co_await (serve() && app() && FarSends(burst));
  });
  EXPECT_EQ(client.received.size(), burst.size());
  EXPECT_TRUE(client.received == burst);
  EXPECT_GT(client.committed, 0u);
  EXPECT_TRUE(client.write_closed);
  EXPECT_EQ(client.worst, kTightBudgetHeld);
}

TEST_F(TcpRelayTest, FailedDialCountsAndGivesThePlaceBack) {
  log::Capture log;
  upstream_.next.reset();
  TcpRelay relay(upstream_);
  Run([&]() -> asio::awaitable<void> { co_await relay.Serve(*client_, target_, limit_.TryTake()); });
  EXPECT_EQ(relay.Failed(), 1);
  EXPECT_EQ(relay.Opened(), 0);
  EXPECT_FALSE(limit_.Full());
  EXPECT_EQ(log.Count(2, "tcp mail.host.test:993: "), 1) << log.All();
  EXPECT_EQ(log.Count(0, " open"), 0) << log.All();
}

TEST_F(TcpRelayTest, SilentPeerAfterTheOtherDirectionEndedTimesOut) {
  TcpRelay relay(upstream_, nullptr, 50ms);
  std::string at_far, at_app;
  std::optional<flow::Error> far_end, app_end;
  Run([&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> {
      co_await relay.Serve(*client_, target_, limit_.TryTake());
    };
    auto peers = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await app_->Write(Bytes("x")));
      EXPECT_TRUE(co_await app_->CloseWrite());
      // The far end reads the request and then says nothing, never closing: only the
      // relay's time-out can end the connection.
      at_far = co_await ReadAll(*far_, far_end);
      // The relay closes the client's connection once the time-out ends it.
      at_app = co_await ReadAll(*app_, app_end);
    };
    co_await (serve() && peers());
  });
  EXPECT_EQ(at_far, "x");
  EXPECT_EQ(at_app, "");
  ASSERT_TRUE(app_end);
  EXPECT_FALSE(limit_.Full());
}

TEST_F(TcpRelayTest, AResetOnOneSideClosesBoth) {
  // A long half-close wait: only the error path ends the relay.
  TcpRelay relay(upstream_, nullptr, 1h);
  std::optional<flow::Error> far_end;
  Run([&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> {
      co_await relay.Serve(*client_, target_, limit_.TryTake());
    };
    auto peers = [&]() -> asio::awaitable<void> {
      auto& socket = static_cast<flow::TcpStream&>(*app_).socket();
      socket.set_option(asio::socket_base::linger(true, 0));
      app_->Close();  // a reset
      (void)co_await ReadAll(*far_, far_end);
    };
    co_await (serve() && peers());
  });
  ASSERT_TRUE(far_end);
  EXPECT_EQ(relay.Opened(), 1);
}

// --- The memory budget ----------------------------------------------------------------------

std::string Pattern(std::size_t size, std::size_t seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

asio::awaitable<void> WriteText(flow::Stream& stream, const std::string& text) {
  EXPECT_TRUE(co_await stream.Write(Bytes(text)));
}

asio::awaitable<std::string> ReadText(flow::Stream& stream, std::size_t size) {
  std::string text(size, '\0');
  EXPECT_TRUE(co_await flow::ReadFull(stream, std::span(reinterpret_cast<std::uint8_t*>(text.data()), size)));
  co_return text;
}

// One relayed connection: the app and its client side, the proxy side and the far end.
struct Conversation {
  std::unique_ptr<flow::Stream> app, client, proxy, far;
  std::string sent_up, sent_down, got_up, got_down;
};

class TcpRelayBudgetTest : public TcpRelayTest {
 protected:
  Conversation Open(std::size_t bytes, std::size_t seed) {
    Conversation c;
    Pair(c.app, c.client);
    Pair(c.far, c.proxy);
    c.sent_up = Pattern(bytes, seed);
    c.sent_down = Pattern(bytes, seed + 13);
    return c;
  }

  // Relays the conversation: both ends send their bytes, half-close and read to the end.
  asio::awaitable<void> Talk(TcpRelay& relay, Conversation& c, const membudget::Budget& budget,
                             std::int64_t& worst) {
    auto app = [&]() -> asio::awaitable<void> {
      co_await WriteText(*c.app, c.sent_up);
      EXPECT_TRUE(co_await c.app->CloseWrite());
      c.got_down = co_await ReadAllWatching(*c.app, budget, worst);
    };
    auto far = [&]() -> asio::awaitable<void> {
      co_await WriteText(*c.far, c.sent_down);
      EXPECT_TRUE(co_await c.far->CloseWrite());
      c.got_up = co_await ReadAllWatching(*c.far, budget, worst);
    };
    co_await (relay.Relay(*c.client, *c.proxy) && app() && far());
  }
};

// However few relay buffers the budget has room for, the relays never hold more, and every flow
// still moves all of its bytes (those without a buffer through a small one of their own).
TEST_F(TcpRelayBudgetTest, BuffersStayWithinTheBudgetAndEveryByteArrives) {
  struct Case {
    std::int64_t limit;
    int flows;
  };
  const std::int64_t buffer = kRelayBufferSize;
  for (const Case& c :
       {Case{0, 3}, Case{buffer, 4}, Case{3 * buffer, 4}, Case{5 * buffer / 2, 6}, Case{64 * buffer, 4}}) {
    SCOPED_TRACE(testing::Message() << c.limit << " bytes, " << c.flows << " flows");
    auto budget = std::make_shared<membudget::Budget>(c.limit);
    std::int64_t worst = 0;
    std::vector<Conversation> conversations;
    for (int i = 0; i < c.flows; ++i) conversations.push_back(Open(200000, static_cast<std::size_t>(i)));
    {
      TcpRelay relay(upstream_, budget);
      io_.restart();
      Run([&]() -> asio::awaitable<void> {
        for (Conversation& conversation : conversations) {
          asio::co_spawn(io_, Talk(relay, conversation, *budget, worst), asio::detached);
        }
        co_return;
      });
    }
    for (const Conversation& conversation : conversations) {
      EXPECT_TRUE(conversation.got_up == conversation.sent_up) << conversation.got_up.size();
      EXPECT_TRUE(conversation.got_down == conversation.sent_down) << conversation.got_down.size();
    }
    if (c.limit > 0) {
      EXPECT_LE(worst, c.limit);
    } else {
      EXPECT_GE(worst, buffer);  // no bound: the buffers are still counted
    }
    EXPECT_EQ(budget->Used(), 0);
  }
}

// Yields to the relays until the budget holds `bytes`; false when it never does.
asio::awaitable<bool> UntilUsed(const membudget::Budget& budget, std::int64_t bytes) {
  for (int i = 0; i < 10000 && budget.Used() != bytes; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return budget.Used() == bytes;
}

// The pool keeps the buffers of a flow that ended for the next one while others run; once the last
// flow ends it frees them, and the relay holds no memory while it waits for new flows.
TEST_F(TcpRelayBudgetTest, TheLastFlowsEndFreesTheKeptBuffers) {
  const auto both = 2 * static_cast<std::int64_t>(kRelayBufferSize);
  auto budget = std::make_shared<membudget::Budget>(0);  // no bound, still counted
  Conversation lasting = Open(0, 0);
  Conversation brief = Open(100000, 1);
  std::int64_t worst = 0;
  TcpRelay relay(upstream_, budget);
  Run([&]() -> asio::awaitable<void> {
    auto lasting_flow = [&]() -> asio::awaitable<void> {
      (void)co_await relay.Relay(*lasting.client, *lasting.proxy);
    };
    auto rest = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await UntilUsed(*budget, both));
      co_await Talk(relay, brief, *budget, worst);
      EXPECT_EQ(budget->Used(), 2 * both);  // the brief flow's buffers wait in the pool
      lasting.app->Close();
      lasting.far->Close();
    };
    co_await (lasting_flow() && rest());
    EXPECT_EQ(budget->Used(), 0);
  });
  EXPECT_TRUE(brief.got_up == brief.sent_up) << brief.got_up.size();
  EXPECT_TRUE(brief.got_down == brief.sent_down) << brief.got_down.size();
}

// A browser keeps many idle connections open; each holds its relay buffers, and a new flow must
// still get through.
TEST_F(TcpRelayBudgetTest, IdleFlowsHoldingTheBudgetDoNotBlockANewFlow) {
  const auto both = 2 * static_cast<std::int64_t>(kRelayBufferSize);
  auto budget = std::make_shared<membudget::Budget>(both);
  Conversation idle = Open(0, 0);
  Conversation fresh = Open(300000, 1);
  std::int64_t worst = 0;
  TcpRelay relay(upstream_, budget);
  Run([&]() -> asio::awaitable<void> {
    auto idle_flow = [&]() -> asio::awaitable<void> {
      (void)co_await relay.Relay(*idle.client, *idle.proxy);
    };
    auto rest = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await UntilUsed(*budget, both));
      co_await Talk(relay, fresh, *budget, worst);
      EXPECT_EQ(budget->Used(), both);  // the idle flow kept its buffers throughout
      idle.app->Close();
      idle.far->Close();
    };
    co_await (idle_flow() && rest());
  });
  EXPECT_TRUE(fresh.got_up == fresh.sent_up) << fresh.got_up.size();
  EXPECT_TRUE(fresh.got_down == fresh.sent_down) << fresh.got_down.size();
  EXPECT_LE(worst, both);
}

// While the budget is past half its limit, a connection that exchanged a few bytes gives its relay
// buffers back, and a busy one gets them.
TEST_F(TcpRelayBudgetTest, QuietFlowsGiveTheirBuffersBackWhileTheBudgetIsTight) {
  const auto both = 2 * static_cast<std::int64_t>(kRelayBufferSize);
  auto budget = std::make_shared<membudget::Budget>(both);
  Conversation quiet = Open(0, 0);
  Conversation busy = Open(1 << 20, 1);
  std::int64_t worst = 0;
  TcpRelay relay(upstream_, budget);
  Run([&]() -> asio::awaitable<void> {
    auto quiet_flow = [&]() -> asio::awaitable<void> {
      (void)co_await relay.Relay(*quiet.client, *quiet.proxy);
    };
    auto rest = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await UntilUsed(*budget, both));
      co_await WriteText(*quiet.app, "GET /");
      EXPECT_EQ(co_await ReadText(*quiet.far, 5), "GET /");
      co_await WriteText(*quiet.far, "200 OK");
      EXPECT_EQ(co_await ReadText(*quiet.app, 6), "200 OK");
      // The first small read gives one buffer back; then the budget is no longer tight.
      EXPECT_TRUE(co_await UntilUsed(*budget, static_cast<std::int64_t>(kRelayBufferSize)));
      co_await Talk(relay, busy, *budget, worst);
      quiet.app->Close();
      quiet.far->Close();
    };
    co_await (quiet_flow() && rest());
  });
  EXPECT_TRUE(busy.got_up == busy.sent_up) << busy.got_up.size();
  EXPECT_TRUE(busy.got_down == busy.sent_down) << busy.got_down.size();
  EXPECT_EQ(worst, both);  // the busy flow had the buffer given back
}

// Connections that a browser opens, uses once and keeps, their client sides lending as the stack's
// do: with memory to spare, each reply (16 KiB) fills the small buffer with more behind it, and
// still none of them waits for its next bytes on a pooled buffer (each would keep it until the
// budget is tight). At most what the pool keeps may be charged.
TEST_F(TcpRelayBudgetTest, ConnectionsUsedOnceAndKeptWaitWithoutPooledBuffers) {
  constexpr std::size_t kConnections = BufferPool::kKept + 16;
  constexpr std::size_t kReply = 4 * kSmallRelayBufferSize;
  auto budget = std::make_shared<membudget::Budget>(0);  // no bound, still counted
  std::vector<Conversation> kept(kConnections);
  std::vector<std::unique_ptr<RoomLendingClient>> clients;
  for (Conversation& c : kept) {
    Pair(c.app, c.client);
    Pair(c.far, c.proxy);
    clients.push_back(std::make_unique<RoomLendingClient>(std::move(c.client)));
  }
  const std::string reply = Pattern(kReply, 3);
  TcpRelay relay(upstream_, budget);
  Run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kConnections; ++i) {
      asio::co_spawn(
          io_, [&, i]() -> asio::awaitable<void> { (void)co_await relay.Relay(*clients[i], *kept[i].proxy); },
          asio::detached);
    }
    for (Conversation& c : kept) co_await WriteText(*c.far, reply);
    const auto answered = [&] {
      return std::ranges::all_of(clients, [&](const auto& client) { return client->received == reply; });
    };
    for (int i = 0; i < 10000 && !answered(); ++i) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_TRUE(answered());
    for (int i = 0; i < 100; ++i) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_LE(budget->Used(), static_cast<std::int64_t>(BufferPool::kKept * kRelayBufferSize));
    for (Conversation& c : kept) {
      c.app->Close();
      c.far->Close();
    }
  });
  EXPECT_EQ(budget->Used(), 0);
}

// A direction that started without a relay buffer takes one once memory comes back.
TEST_F(TcpRelayBudgetTest, ADirectionWithoutABufferTakesOneWhenMemoryComesBack) {
  auto budget = std::make_shared<membudget::Budget>(kRelayBufferSize);
  ASSERT_TRUE(budget->TryTake(kRelayBufferSize));
  Conversation c = Open(0, 0);
  std::string got;
  std::int64_t worst = 0;
  {
    TcpRelay relay(upstream_, budget);
    Run([&]() -> asio::awaitable<void> {
      auto flow = [&]() -> asio::awaitable<void> { (void)co_await relay.Relay(*c.client, *c.proxy); };
      auto peers = [&]() -> asio::awaitable<void> {
        co_await WriteText(*c.app, "first");
        EXPECT_EQ(co_await ReadText(*c.far, 5), "first");
        co_await WriteText(*c.far, "back");
        EXPECT_EQ(co_await ReadText(*c.app, 4), "back");
        EXPECT_EQ(budget->Used(), static_cast<std::int64_t>(kRelayBufferSize));  // only what we hold
        budget->Give(kRelayBufferSize);
        // The read that was waiting used the small buffer; the one after it a pooled one.
        co_await WriteText(*c.app, "second");
        EXPECT_EQ(co_await ReadText(*c.far, 6), "second");
        // Streaming data fills the small buffer: the direction takes a pooled one.
        const std::string big = Pattern(1 << 20, 5);
        auto send = [&]() -> asio::awaitable<void> {
          co_await WriteText(*c.app, big);
          EXPECT_TRUE(co_await c.app->CloseWrite());
        };
        auto receive = [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await c.far->CloseWrite());
          got = co_await ReadAllWatching(*c.far, *budget, worst);
        };
        co_await (send() && receive());
      };
      co_await (flow() && peers());
    });
  }
  EXPECT_TRUE(got == Pattern(1 << 20, 5)) << got.size();
  EXPECT_EQ(worst, static_cast<std::int64_t>(kRelayBufferSize));
  EXPECT_EQ(budget->Used(), 0);
}

TEST(BufferPoolTest, ReusesAGivenBuffer) {
  BufferPool pool;
  BufferPool::Lease first = pool.Take();
  RelayBuffer* raw = first.get();
  pool.Give(std::move(first));
  EXPECT_EQ(pool.Take().get(), raw);
  EXPECT_NE(pool.Take().get(), nullptr);
}

TEST(BufferPoolTest, ChargedBuffersComeFromTheBudgetAndAreFreedWhenItIsTight) {
  auto budget = std::make_shared<membudget::Budget>(4 * kRelayBufferSize);
  {
    BufferPool pool(budget, BufferPool::Charge::kCharged);
    std::vector<BufferPool::Lease> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(pool.Take());
    for (const auto& b : taken) EXPECT_NE(b, nullptr);
    EXPECT_FALSE(pool.MayTake());
    EXPECT_EQ(pool.Take(), nullptr);  // the budget is spent
    EXPECT_EQ(budget->Used(), 4 * kRelayBufferSize);
    // Past half the limit a buffer given back is freed, and its bytes go back.
    pool.Give(std::move(taken[3]));
    pool.Give(std::move(taken[2]));
    EXPECT_EQ(budget->Used(), 2 * kRelayBufferSize);
    // At half or less it is kept for reuse, still charged.
    pool.Give(std::move(taken[1]));
    EXPECT_EQ(budget->Used(), 2 * kRelayBufferSize);
    EXPECT_TRUE(pool.MayTake());
    taken[1] = pool.Take();
    EXPECT_NE(taken[1], nullptr);
    EXPECT_EQ(budget->Used(), 2 * kRelayBufferSize);
    pool.Give(std::move(taken[1]));
    pool.Give(std::move(taken[0]));
  }
  EXPECT_EQ(budget->Used(), 0);  // the pool's free buffers were charged until it went
}

// After a burst of flows the pool keeps only a few buffers; the rest are freed with their charge.
TEST(BufferPoolTest, KeepsAFewFreeBuffersAfterABurst) {
  constexpr std::size_t kBurst = 3 * BufferPool::kKept;
  auto budget = std::make_shared<membudget::Budget>(8 * kBurst * kRelayBufferSize);
  BufferPool pool(budget, BufferPool::Charge::kCharged);
  std::vector<BufferPool::Lease> taken;
  for (std::size_t i = 0; i < kBurst; ++i) taken.push_back(pool.Take());
  for (auto& buffer : taken) pool.Give(std::move(buffer));
  EXPECT_EQ(budget->Used(), static_cast<std::int64_t>(BufferPool::kKept * kRelayBufferSize));
  pool.Shed();
  EXPECT_EQ(budget->Used(), 0);
  EXPECT_NE(pool.Take(), nullptr);  // a fresh one
}

// A flow's task torn down with the engine frees its buffer without giving it to the pool.
TEST(BufferPoolTest, AChargedBufferFreedAnywhereGivesItsBytesBack) {
  auto budget = std::make_shared<membudget::Budget>(4 * kRelayBufferSize);
  BufferPool pool(budget, BufferPool::Charge::kCharged);
  BufferPool::Lease buffer = pool.Take();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(budget->Used(), kRelayBufferSize);
  buffer.reset();
  EXPECT_EQ(budget->Used(), 0);
}

// The buffers a flow cannot move without are handed out even when the budget is spent, and are
// not charged to it.
TEST(BufferPoolTest, UnchargedBuffersAreAlwaysGiven) {
  auto budget = std::make_shared<membudget::Budget>(4 * kRelayBufferSize);
  ASSERT_TRUE(budget->TryTake(4 * kRelayBufferSize));
  BufferPool pool(budget, BufferPool::Charge::kUncharged);
  EXPECT_TRUE(pool.MayTake());
  BufferPool::Lease buffer = pool.Take();
  EXPECT_NE(buffer, nullptr);
  pool.Give(std::move(buffer));
  EXPECT_EQ(budget->Used(), 4 * kRelayBufferSize);
}

}  // namespace
}  // namespace trelk::tunnel
