// The client against a scripted server on loopback: what real servers will not do on demand
// (hang-ups at each step, garbage, silence, every reply code, odd relay datagrams).
#include "socks5/dialer.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <functional>
#include <mutex>

#include "flow/testing/loopback.h"
#include "log/log.h"

namespace trelk::socks5 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using flow::Context;

// Joins the parts in order, so a message can be written field by field: {1, 5}, "alice", {2}, "pw"
// gives the ten bytes of a login message.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// High byte first, as on the wire: 443 gives {1, 187}.
Bytes Port(std::uint16_t p) { return {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)}; }

// One step of a scripted server connection.
struct Step {
  // kHangUp and kHold end a script, because Play returns after them and a step placed behind one
  // would not run. bytes serves kExpect and kSend, call serves kCall.
  enum Op { kExpect, kSend, kHangUp, kHold, kCall } op;
  Bytes bytes;
  std::function<void()> call;
};
Step Expect(Bytes b) { return {Step::kExpect, std::move(b), {}}; }
Step Send(Bytes b) { return {Step::kSend, std::move(b), {}}; }
// Ends the server's side (the client reads the end of the stream) and waits for the client's end.
Step HangUp() { return {Step::kHangUp, {}, {}}; }
// Says nothing more; what the client still sends is kept in `held`.
Step Hold() { return {Step::kHold, {}, {}}; }
// Runs fn at this point of the exchange.
Step Call(std::function<void()> fn) { return {Step::kCall, {}, std::move(fn)}; }
using Script = std::vector<Step>;

// A scripted exchange and the failure text it must end in ("" for success).
struct ScriptCase {
  std::string name;
  Script script;
  std::string error;
};

// The version, the number of methods, then the methods, where 0 means no login and 2 a username
// and password. The proxy's choice below is the version and one method.
const Bytes kGreeting = {5, 1, 0};
const Bytes kGreetingLogin = {5, 2, 2, 0};
const Bytes kChoseNone = {5, 0};
const Bytes kChoseLogin = {5, 2};
const Bytes kAssociate = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
// The length is cut to one byte, so the helper is good for names of up to 255 bytes.
Bytes ConnectTo(const std::string& name, std::uint16_t port) {
  return Cat({{5, 1, 0, 3, static_cast<std::uint8_t>(name.size())}, Text(name), Port(port)});
}
Bytes Reply(std::uint8_t code, Bytes boundAddress = {1, 0, 0, 0, 0}, std::uint16_t port = 0) {
  return Cat({{5, code, 0}, boundAddress, Port(port)});
}

// Nanoseconds for the refusal gate's clock. The value is shared by the tests and not put back
// between them, so a test may rely on how far it moves the clock but not on where it stands.
std::atomic<std::int64_t> fakeNow{1'000'000'000};
std::int64_t FakeNow() { return fakeNow.load(); }

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collects the log lines for Logged. The sink holds a pointer to this fixture, so TearDown has
    // to remove it before the fixture is destroyed.
    log::SetSink(0, [this](int, std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
    });
  }
  void TearDown() override { log::Reset(); }

  std::string Candidate() const { return "127.0.0.1:" + std::to_string(port_); }

  // The dialer uses FakeNow for its refusal gate, so a test can let a minute pass by adding to
  // fakeNow. Handshake deadlines do not follow that clock and pass in real time.
  std::unique_ptr<Dialer> MakeDialer(std::string username = "", std::string password = "") {
    auto addresses = proxyaddr::Addresses::New({Candidate()});
    EXPECT_TRUE(addresses);
    return std::make_unique<Dialer>(proxyaddr::Addresses::Bind(*addresses), Candidate(), std::move(username),
                                    std::move(password), kRefusalTTL, &FakeNow);
  }

  // Serves one connection per script, each as it comes, until the client's coroutine ends.
  void Serve(std::vector<Script> scripts) { scripts_ = std::move(scripts); }

  template <class F>
  void Run(F client) {
    // The server side runs on the same io_context as the client, so the two take turns at their
    // co_await points.
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    flow::testing::RunToEnd(io_, [&]() -> asio::awaitable<void> {
      co_await client();
      std::error_code ignored;  // some tests close the listener themselves
      // Ends an accept that is still waiting because fewer connections came than there were
      // scripts. Left pending, it would keep work outstanding in io_.
      acceptor_.cancel(ignored);
    });
  }

  asio::awaitable<void> AcceptLoop() {
    // Connections get the scripts in order. Each is played in a coroutine of its own, so a
    // connection on hold does not keep the next from being accepted. Scripts are moved out as they
    // are used, so a further Run that expects connections needs a new Serve.
    for (Script& script : scripts_) {
      std::error_code ec;
      asio::ip::tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, Play(std::move(socket), std::move(script)), asio::detached);
    }
  }

  asio::awaitable<void> Play(asio::ip::tcp::socket socket, Script script) {
    std::error_code ec;
    // Operations given this token store their error in ec instead of throwing. drain shares the
    // same ec, which is how it notices the end of the connection.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Reads until the connection ends and adds what arrives to held_, so a test can check that the
    // client sent nothing after it gave up.
    const auto drain = [&]() -> asio::awaitable<void> {
      std::uint8_t buffer[512];
      for (;;) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), token);
        if (ec) co_return;
        held_.insert(held_.end(), buffer, buffer + n);
      }
    };
    for (const Step& step : script) {
      switch (step.op) {
        case Step::kExpect: {
          Bytes got(step.bytes.size());
          // Reads exactly as many bytes as the step expects. Anything the client sent beyond them
          // stays in the socket for the next step or for drain.
          co_await asio::async_read(socket, asio::buffer(got), token);
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(got, step.bytes);
          // Leaving the coroutine destroys the socket, so after a mismatch the client sees its
          // connection end instead of waiting for an answer that will not come.
          if (ec || got != step.bytes) co_return;
          break;
        }
        case Step::kSend:
          co_await asio::async_write(socket, asio::buffer(step.bytes), token);
          break;
        case Step::kHangUp:
          // Shuts just the sending half. Closing the whole socket with unread bytes in it could
          // reset the connection, and the client would then see an error in place of the end of
          // the stream.
          socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          co_await drain();
          co_return;
        case Step::kHold:
          co_await drain();
          co_return;
        case Step::kCall:
          step.call();
          break;
      }
    }
    co_await drain();  // keep the connection until the client ends it
  }

  // Runs DialTCP to target and returns its error text, or "" on success.
  std::string DialTCPError(Dialer& dialer, flow::Target target, std::optional<flow::Duration> timeout = {}) {
    // Stays as it is if the coroutine does not get as far as a result, so an exchange that broke
    // off cannot pass for a success, which is the empty text.
    std::string out = "no result";
    Run([&]() -> asio::awaitable<void> {
      Context ctx = Context::Background(io_.get_executor());
      if (timeout) ctx = Context::WithTimeout(ctx, *timeout);
      auto stream = co_await dialer.DialTCP(ctx, target);
      out = stream ? "" : stream.error().Message();
      // Kept for checks of the error's kind, which the text does not show. A later success does
      // not clear it.
      if (!stream) lastError_ = stream.error();
    });
    return out;
  }

  // Compares whole lines, so a test pins down the exact text of a message and not just a part of
  // it.
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l == text) return true;
    }
    return false;
  }

  // The order of the members matters: acceptor_ is built on io_, and port_ asks acceptor_ for its
  // port. They are destroyed in reverse, so io_ outlives the acceptor.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_ = flow::testing::ListenOnLoopback(io_);
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::vector<Script> scripts_;
  int accepted_ = 0;
  Bytes held_;
  std::optional<flow::Error> lastError_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DialerTest, Description) {
  EXPECT_EQ(MakeDialer()->Description(), "socks5://" + Candidate());
  EXPECT_EQ(MakeDialer("alice", "secret")->Description(), "socks5://alice@" + Candidate());
  // A password alone does not count as a login, so no "@" appears either.
  EXPECT_EQ(MakeDialer("", "secret")->Description(), "socks5://" + Candidate());
}

TEST_F(DialerTest, ConnectStreamStartsRightAfterTheReply) {
  // The target's first bytes arrive in the same segment as the reply.
  Serve({{Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("web.test", 443)),
          Send(Cat({Reply(0, {3, 4, 'b', 'n', 'd', 'x'}, 9), Text("hello")})), Expect(Text("ping"))}});
  auto dialer = MakeDialer();
  Run([&]() -> asio::awaitable<void> {
    auto stream = co_await dialer->DialTCP(Context::Background(io_.get_executor()),
                                           flow::Target::OfName("web.test", 443));
    if (!stream) {
      ADD_FAILURE() << stream.error().Message();
      co_return;
    }
    // These five bytes were sent together with the reply, whose bound address is the name "bndx"
    // with port 9. If the handshake read past that port, the start of "hello" would be gone.
    std::array<std::uint8_t, 5> got;
    EXPECT_TRUE(co_await flow::ReadFull(**stream, got));
    EXPECT_EQ(Bytes(got.begin(), got.end()), Text("hello"));
    EXPECT_TRUE(co_await (*stream)->Write(Text("ping")));
  });
}

TEST_F(DialerTest, ConnectByAddressAndByLongestName) {
  // 255 is the most that the single length byte can express.
  const std::string longest(255, 'n');
  // One script for each target below, in the same order: type 1 with four address bytes and port
  // 80, type 4 with sixteen and port 22, then type 3 with a length byte. The second reply also has
  // an IPv6 bound address, so the client must read sixteen bytes of it.
  Serve({{Expect(kGreeting), Send(kChoseNone), Expect({5, 1, 0, 1, 10, 0, 0, 9, 0, 80}), Send(Reply(0))},
         {Expect(kGreeting), Send(kChoseNone),
          Expect({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 22}),
          Send(Reply(0, Cat({{4}, Bytes(16, 0)})))},
         {Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo(longest, 1)), Send(Reply(0))}});
  auto dialer = MakeDialer();
  Run([&]() -> asio::awaitable<void> {
    const Context ctx = Context::Background(io_.get_executor());
    for (const flow::Target& t : {flow::Target::OfAddr(asio::ip::make_address("10.0.0.9"), 80),
                                  flow::Target::OfAddr(asio::ip::make_address("2001:db8::2"), 22),
                                  flow::Target::OfName(longest, 1)}) {
      auto stream = co_await dialer->DialTCP(ctx, t);
      EXPECT_TRUE(stream) << t.String() << ": " << stream.error().Message();
    }
  });
}

TEST_F(DialerTest, LoginExchange) {
  // Each row holds the credentials, the server's side and the resulting error. An empty password
  // is still sent as a length byte of 0, so {1, 0, 0} is the whole message when both are empty.
  // The row that answers {9, 0} shows that the version byte of the login reply is not checked.
  const struct {
    std::string name;
    std::string username, password;
    Script script;
    std::string error;  // "" for success
  } cases[] = {
      {"login offered and used",
       "alice",
       "pw",
       {Expect(kGreetingLogin), Send(kChoseLogin), Expect(Cat({{1, 5}, Text("alice"), {2}, Text("pw")})),
        Send({1, 0}), Expect(ConnectTo("t", 1)), Send(Reply(0))},
       ""},
      {"empty password",
       "alice",
       "",
       {Expect(kGreetingLogin), Send(kChoseLogin), Expect(Cat({{1, 5}, Text("alice"), {0}})), Send({1, 0}),
        Expect(ConnectTo("t", 1)), Send(Reply(0))},
       ""},
      {"login chosen though none offered",
       "",
       "",
       {Expect(kGreeting), Send(kChoseLogin), Expect({1, 0, 0}), Send({9, 0}), Expect(ConnectTo("t", 1)),
        Send(Reply(0))},
       ""},
      {"no login chosen though offered",
       "alice",
       "pw",
       {Expect(kGreetingLogin), Send(kChoseNone), Expect(ConnectTo("t", 1)), Send(Reply(0))},
       ""},
      {"longest username",
       std::string(255, 'u'),
       "p",
       {Expect(kGreetingLogin), Send(kChoseLogin), Expect(Cat({{1, 255}, Bytes(255, 'u'), {1, 'p'}})),
        Send({1, 0}), Expect(ConnectTo("t", 1)), Send(Reply(0))},
       ""},
      {"username too long",
       std::string(256, 'u'),
       "p",
       {Expect(kGreetingLogin), Send(kChoseLogin), Hold()},
       "socks5: login or password is longer than 255 bytes"},
      {"password too long",
       "u",
       std::string(256, 'p'),
       {Expect(kGreetingLogin), Send(kChoseLogin), Hold()},
       "socks5: login or password is longer than 255 bytes"},
      {"login rejected",
       "alice",
       "wrong",
       {Expect(kGreetingLogin), Send(kChoseLogin), Expect(Cat({{1, 5}, Text("alice"), {5}, Text("wrong")})),
        Send({1, 1}), Hold()},
       "socks5: the proxy rejected the login or password"},
      {"hang-up before the login reply",
       "alice",
       "pw",
       {Expect(kGreetingLogin), Send(kChoseLogin), Expect(Cat({{1, 5}, Text("alice"), {2}, Text("pw")})),
        HangUp()},
       "socks5: credentials reply: end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // held_ belongs to the fixture, so bytes from one row would otherwise count against the next.
    held_.clear();
    Serve({c.script});
    auto dialer = MakeDialer(c.username, c.password);
    EXPECT_EQ(DialTCPError(*dialer, flow::Target::OfName("t", 1)), c.error);
    // In the rows with a login that is too long, the server holds right after choosing the method.
    // An empty held_ then means that no part of the login message went out.
    EXPECT_TRUE(held_.empty()) << "bytes sent after the failure: " << held_.size();
  }
}

TEST_F(DialerTest, GreetingAndRequestFailures) {
  // Where the reply breaks off decides the text. After {5, 0} the four-byte head is incomplete,
  // which counts as a hang-up instead of an answer. After {5, 0, 0, 1, 127, 0} the head is
  // complete and says success, so the failure is one of reading the address.
  const ScriptCase cases[] = {
      {"hang-up before the greeting reply",
       {Expect(kGreeting), HangUp()},
       "socks5: greeting reply: end of stream"},
      {"half a greeting reply",
       {Expect(kGreeting), Send({5}), HangUp()},
       "socks5: greeting reply: end of stream"},
      {"wrong version",
       {Expect(kGreeting), Send({4, 0}), Hold()},
       "socks5: the proxy replied with version 4 instead of 5"},
      {"every method rejected",
       {Expect(kGreeting), Send({5, 0xFF}), Hold()},
       "socks5: the proxy rejected every offered authentication method"},
      {"unsupported method",
       {Expect(kGreeting), Send({5, 0x01}), Hold()},
       "socks5: the proxy chose an unsupported authentication method 0x01"},
      {"hang-up after the request",
       {Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("t", 1)), HangUp()},
       "socks5: the proxy closed the connection instead of answering CONNECT"},
      {"hang-up part-way through the reply head",
       {Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("t", 1)), Send({5, 0}), HangUp()},
       "socks5: the proxy closed the connection instead of answering CONNECT"},
      {"hang-up in the bound address",
       {Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("t", 1)), Send({5, 0, 0, 1, 127, 0}), HangUp()},
       "socks5: CONNECT reply: end of stream"},
      {"unknown bound address type",
       {Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("t", 1)), Send({5, 0, 0, 7}), Hold()},
       "socks5: CONNECT reply: unknown address type 0x07"},
      {"reply version is not examined",
       {Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("t", 1)),
        Send({0x42, 0, 0x42, 1, 0, 0, 0, 0, 0, 0})},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({c.script});
    auto dialer = MakeDialer();
    EXPECT_EQ(DialTCPError(*dialer, flow::Target::OfName("t", 1)), c.error);
  }
}

TEST_F(DialerTest, EveryReplyCode) {
  // Besides the eight codes with a text of their own, 9 and 0x80 check that other codes share the
  // text "unassigned".
  const std::pair<std::uint8_t, const char*> codes[] = {
      {1, "general failure"},       {2, "not allowed by ruleset"},     {3, "network unreachable"},
      {4, "host unreachable"},      {5, "connection refused"},         {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unassigned"},
      {0x80, "unassigned"},
  };
  for (const auto& [code, text] : codes) {
    // The rest of a refusing reply is never read: the server sends only its head.
    Serve({{Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("t", 1)), Send({5, code, 0, 1}), Hold()}});
    auto dialer = MakeDialer();
    char hex[8];
    // Two digits at least, as in the dialer's own format, so code 7 gives "0x07".
    std::snprintf(hex, sizeof hex, "0x%02x", code);
    EXPECT_EQ(DialTCPError(*dialer, flow::Target::OfName("t", 1)),
              std::string("socks5: the proxy refused CONNECT (code ") + hex + ": " + text + ")");
    // Even code 7, which counts as a UDP refusal in answer to UDP ASSOCIATE, has no such meaning
    // here: request gives the error that kind by the command sent, not by the code.
    EXPECT_FALSE(flow::RefusedUDP(*lastError_));
  }
}

TEST_F(DialerTest, NameTooLongIsRefusedBeforeTheRequest) {
  // The name is measured after the greeting, so the script gets through the method choice and then
  // holds. Any byte of a request would end up in held_.
  Serve({{Expect(kGreeting), Send(kChoseNone), Hold()}});
  auto dialer = MakeDialer();
  const std::string name(256, 'n');
  EXPECT_EQ(DialTCPError(*dialer, flow::Target::OfName(name, 1)),
            "socks5: the name is longer than 255 bytes: \"" + name + "\"");
  EXPECT_TRUE(held_.empty());
}

TEST_F(DialerTest, SilentProxyRunsIntoTheDeadline) {
  const ScriptCase cases[] = {
      {"silent after the greeting", {Expect(kGreeting), Hold()}, "socks5: greeting reply: i/o timeout"},
      {"silent after the request",
       {Expect(kGreeting), Send(kChoseNone), Expect(ConnectTo("t", 1)), Hold()},
       "socks5: CONNECT reply: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({c.script});
    auto dialer = MakeDialer();
    // Long enough for the exchange to reach the silent step on a loaded machine.
    EXPECT_EQ(DialTCPError(*dialer, flow::Target::OfName("t", 1), 500ms), c.error);
    // The error is wrapped twice on its way up, once with the step and once with "socks5: ". Its
    // kind has to survive both.
    EXPECT_TRUE(flow::IsTimeout(*lastError_));
  }
}

TEST_F(DialerTest, CancellationCutsTheHandshakeShort) {
  const Context ctx = Context::WithCancel(Context::Background(io_.get_executor()));
  // The server cancels after it has read the greeting, so the client has already sent it and has
  // no reply to find. The lambda holds a copy of the context, and cancelling through the copy also
  // ends the one passed to DialTCP.
  Serve({{Expect(kGreeting), Call([ctx] { ctx.Cancel(); }), Hold()}});
  auto dialer = MakeDialer();
  std::optional<flow::Error> error;
  Run([&]() -> asio::awaitable<void> {
    auto stream = co_await dialer->DialTCP(ctx, flow::Target::OfName("t", 1));
    if (!stream) error = stream.error();
  });
  ASSERT_TRUE(error);
  // A cancelled context gives the same text as a deadline that has passed.
  EXPECT_EQ(error->Message(), "socks5: greeting reply: i/o timeout");
}

TEST_F(DialerTest, UnreachableProxy) {
  // No Serve is needed: with no scripts AcceptLoop returns at once, and the cancel at the end of
  // Run ignores the error from a closed acceptor.
  acceptor_.close();  // nobody listens at the candidate any more
  auto dialer = MakeDialer();
  const std::string want = "dial tcp " + Candidate() + ": Connection refused";
  EXPECT_EQ(DialTCPError(*dialer, flow::Target::OfName("t", 1)),
            "socks5: could not connect to the proxy: " + want);
}

TEST_F(DialerTest, UDPRefusalsShutTheGateForAMinute) {
  // The two ways in which a proxy turns UDP down, with a reply code or by hanging up on the
  // request. Both must have the same effect on the gate.
  const ScriptCase cases[] = {
      {"refused",
       {Expect(kGreeting), Send(kChoseNone), Expect(kAssociate), Send({5, 7, 0, 1}), Hold()},
       "udp: the proxy refused UDP ASSOCIATE (code 0x07: command not supported)"},
      {"hang-up",
       {Expect(kGreeting), Send(kChoseNone), Expect(kAssociate), HangUp()},
       "udp: the proxy closed the connection instead of answering UDP ASSOCIATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({c.script});
    auto dialer = MakeDialer();
    EXPECT_TRUE(dialer->MayCarryUDP());
    std::optional<flow::Error> first, second;
    Run([&]() -> asio::awaitable<void> {
      const Context ctx = Context::Background(io_.get_executor());
      auto s = co_await dialer->DialUDP(ctx);
      if (!s) first = s.error();
      // The fake clock has not moved since the first call, so the gate is still shut and this call
      // fails without a connection. Its text has no "udp: " prefix, because DialUDP returns that
      // error as it stands.
      auto again = co_await dialer->DialUDP(ctx);
      if (!again) second = again.error();
    });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Message(), c.error);
    EXPECT_TRUE(flow::RefusedUDP(*first));
    EXPECT_EQ(second->Message(), "the proxy refused UDP ASSOCIATE recently");
    EXPECT_TRUE(flow::RefusedUDP(*second));
    EXPECT_EQ(accepted_, 1) << "the second attempt must not reach the proxy";
    // substr(5) cuts off "udp: ", which is put before the returned error but not before the one
    // that is logged.
    EXPECT_TRUE(Logged("the proxy refused UDP ASSOCIATE (" + c.error.substr(5) + "): dropping UDP for 1m0s"));
    EXPECT_FALSE(dialer->MayCarryUDP());
    // The refusal lasts 60 seconds: after 59 the gate is still shut, and one second more, exactly
    // at the limit, it is open.
    fakeNow += 59'000'000'000;
    EXPECT_FALSE(dialer->MayCarryUDP());
    fakeNow += 1'000'000'000;
    EXPECT_TRUE(dialer->MayCarryUDP());
    // The counter belongs to the fixture and Serve does not reset it, so the next case has to
    // start from 0.
    accepted_ = 0;
  }
}

TEST_F(DialerTest, UDPFailuresThatAreNotRefusalsLeaveTheGateOpen) {
  // In the first case the proxy granted the request but named a relay that cannot be used. In the
  // other two the exchange fails before the request is sent. None of them is a refusal of UDP, so
  // later calls may try again.
  const ScriptCase cases[] = {
      {"relay named by a domain",
       {Expect(kGreeting), Send(kChoseNone), Expect(kAssociate),
        Send(Reply(0, {3, 5, 'r', '.', 't', 's', 't'}, 9)), Hold()},
       "udp: the proxy returned the relay as a domain name \"r.tst\", which is unsupported"},
      {"login rejected",
       {Expect(kGreeting), Send(kChoseLogin), Expect({1, 0, 0}), Send({1, 1}), Hold()},
       "udp: the proxy rejected the login or password"},
      {"hang-up before the greeting reply",
       {Expect(kGreeting), HangUp()},
       "udp: greeting reply: end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({c.script});
    auto dialer = MakeDialer();
    std::optional<flow::Error> error;
    Run([&]() -> asio::awaitable<void> {
      auto s = co_await dialer->DialUDP(Context::Background(io_.get_executor()));
      if (!s) error = s.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), c.error);
    EXPECT_FALSE(flow::RefusedUDP(*error));
    EXPECT_TRUE(dialer->MayCarryUDP());
  }
}

// A UDP session with the test as the relay.
class SessionTest : public DialerTest {
 protected:
  // The reply that announces the relay; by default the test's relay socket by address.
  Bytes relayReply() { return Reply(0, {1, 127, 0, 0, 1}, relay_.local_endpoint().port()); }

  // Opens a session, runs body with it, then closes it. After its reply the server goes on with
  // the steps of then.
  template <class F>
  void WithSession(F body, std::optional<Bytes> reply = {}, const Script& then = {}) {
    Script script = {Expect(kGreeting), Send(kChoseNone), Expect(kAssociate),
                     Send(reply.value_or(relayReply()))};
    // Without further steps the script runs into the final drain in Play, which keeps the control
    // connection open until the session closes. That matters because the session ends when this
    // connection does.
    script.insert(script.end(), then.begin(), then.end());
    Serve({script});
    auto dialer = MakeDialer();
    Run([&]() -> asio::awaitable<void> {
      auto session = co_await dialer->DialUDP(Context::Background(io_.get_executor()));
      if (!session) {
        ADD_FAILURE() << session.error().Message();
        co_return;
      }
      co_await body(**session);
      (*session)->Close();
    });
  }

  // Receives one datagram at the relay and remembers the client's address.
  asio::awaitable<Bytes> RelayReceive() {
    // More than the largest UDP payload, 65507 bytes over IPv4, so no datagram is cut short.
    Bytes got(70000);
    // Fills client_ with the sender's address. RelaySend sends there, so a test must receive one
    // datagram before it sends its first.
    const std::size_t n = co_await relay_.async_receive_from(asio::buffer(got), client_, asio::use_awaitable);
    got.resize(n);
    co_return got;
  }
  asio::awaitable<void> RelaySend(Bytes datagram) {
    co_await relay_.async_send_to(asio::buffer(datagram), client_, asio::use_awaitable);
  }

  // Port 0 lets the system pick a free port, which relayReply then reads back and announces to the
  // client.
  asio::ip::udp::socket relay_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::endpoint client_;
};

TEST_F(SessionTest, DatagramsBothWays) {
  WithSession([&](flow::PacketSession& s) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.WriteTo(Text("query"), flow::Target::OfName("dns.test", 53)));
    // Two reserved bytes and the fragment number, all 0, then type 3, the name's length of 8, the
    // name, the port 53 high byte first, and the payload.
    const Bytes byName = Cat({{0, 0, 0, 3, 8}, Text("dns.test"), {0, 53}, Text("query")});
    Bytes got = co_await RelayReceive();
    EXPECT_EQ(got, byName);
    EXPECT_TRUE(co_await s.WriteTo(Text("x"), flow::Target::OfAddr(asio::ip::make_address("10.0.0.1"), 7)));
    const Bytes byAddress = Cat({{0, 0, 0, 1, 10, 0, 0, 1, 0, 7}, Text("x")});
    got = co_await RelayReceive();
    EXPECT_EQ(got, byAddress);

    const Bytes answer = Cat({{0, 0, 0, 1, 10, 0, 0, 1, 0, 7}, Text("answer")});
    co_await RelaySend(answer);
    std::vector<std::uint8_t> buffer(64);
    auto read = co_await s.ReadFrom(buffer);
    EXPECT_TRUE(read) << read.error().Message();
    if (!read) co_return;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + read->size), Text("answer"));
    // The source is the address written in the datagram's header, not the loopback address of the
    // relay that sent it.
    EXPECT_EQ(read->source, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 7));

    // A domain-name source gives the payload with no source.
    const Bytes named = Cat({{0, 0, 0, 3, 3}, Text("a.b"), {0, 9}, Text("named")});
    co_await RelaySend(named);
    read = co_await s.ReadFrom(buffer);
    // The size counts the payload alone: the datagram has 15 bytes, of which 10 are the header
    // with the name and port.
    EXPECT_TRUE(read && !read->source && read->size == 5);

    const flow::Status sent = co_await s.WriteTo(Text("x"), flow::Target::OfName(std::string(256, 'n'), 1));
    EXPECT_EQ(sent.error().Message(), "destination name is longer than 255 bytes");
  });
}

TEST_F(SessionTest, BadDatagramsAreDroppedAndTheReadGoesOn) {
  WithSession([&](flow::PacketSession& s) -> asio::awaitable<void> {
    // This first datagram is there to tell the relay the client's address; what it contains is of
    // no interest.
    co_await s.WriteTo(Text("hi"), flow::Target::OfName("t", 1));
    (void)co_await RelayReceive();
    const Bytes shortOne = {0, 0, 0, 1, 127, 0, 0, 1, 0};           // 9 bytes
    const Bytes fragment = {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'f'};  // a fragment
    const Bytes good = Cat({{0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, Text("good")});
    co_await RelaySend(shortOne);
    co_await RelaySend(fragment);
    co_await RelaySend(good);
    std::vector<std::uint8_t> buffer(16);
    // A single call has to pass over the two bad datagrams and return the third. The size of 4 is
    // that of "good" without its ten header bytes.
    auto got = co_await s.ReadFrom(buffer);
    EXPECT_TRUE(got && got->size == 4);
  });
  EXPECT_TRUE(
      Logged("udp: could not decode a relay reply (9 bytes): datagram is shorter than the SOCKS5 header"));
  EXPECT_TRUE(
      Logged("udp: could not decode a relay reply (11 bytes): fragmented datagrams are not supported"));
}

TEST_F(SessionTest, PayloadLimits) {
  const Bytes header = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53};
  // The first pair tests the caller's buffer, which is measured against the payload: with room for
  // 8, a payload of 8 passes and one of 9 is an error, even though both datagrams are small.
  const Bytes exact = Cat({header, Bytes(8, 'a')}), oneMore = Cat({header, Bytes(9, 'a')});
  // Past the receive buffer: 4097 bytes fit, 4098 do not, whatever the caller's buffer.
  const Bytes fullBuffer = Cat({header, Bytes(4097 - header.size(), 'b')});
  const Bytes pastBuffer = Cat({header, Bytes(4098 - header.size(), 'b')});
  const Bytes after = Cat({header, Text("ok")});
  WithSession([&](flow::PacketSession& s) -> asio::awaitable<void> {
    const Bytes hi = Text("hi");
    co_await s.WriteTo(hi, flow::Target::OfName("t", 1));
    (void)co_await RelayReceive();
    std::vector<std::uint8_t> small(8), large(8192);
    co_await RelaySend(exact);
    auto got = co_await s.ReadFrom(small);
    EXPECT_TRUE(got && got->size == 8);
    co_await RelaySend(oneMore);
    got = co_await s.ReadFrom(small);
    // A payload that does not fit is reported as an error instead of being handed over cut short.
    EXPECT_TRUE(!got && flow::TooLarge(got.error()));
    if (!got) {
      EXPECT_EQ(got.error().Message(), "datagram is larger than the limit");
    }
    co_await RelaySend(fullBuffer);
    got = co_await s.ReadFrom(large);
    // The limit of 4097 applies to the whole datagram, so 4097 - 10 = 4087 bytes of payload
    // remain.
    EXPECT_TRUE(got && got->size == 4087);
    co_await RelaySend(pastBuffer);
    got = co_await s.ReadFrom(large);
    EXPECT_TRUE(!got && flow::TooLarge(got.error()));
    // The session goes on after both.
    co_await RelaySend(after);
    got = co_await s.ReadFrom(large);
    EXPECT_TRUE(got && got->size == 2);
  });
}

TEST_F(SessionTest, ReadDeadlineAndClose) {
  WithSession([&](flow::PacketSession& s) -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> buffer;
    EXPECT_TRUE(s.SetReadDeadline(flow::Clock::now() + 5ms));
    auto got = co_await s.ReadFrom(buffer);
    EXPECT_TRUE(!got && flow::IsTimeout(got.error()));
    // Clears the deadline that has passed, so the next read can wait and is ended by Close, not by
    // the old timeout.
    EXPECT_TRUE(s.SetReadDeadline(std::nullopt));
    asio::steady_timer timer(io_, 5ms);
    // The timer fires on the io_context that also runs the read, so Close comes while ReadFrom is
    // suspended.
    timer.async_wait([&](std::error_code) { s.Close(); });
    got = co_await s.ReadFrom(buffer);
    EXPECT_TRUE(!got && flow::IsClosed(got.error()));
    s.Close();  // twice is harmless
    EXPECT_FALSE(co_await s.WriteTo(Text("x"), flow::Target::OfName("t", 1)));
  });
}

TEST_F(SessionTest, ProxyDroppingTheControlConnectionEndsTheSession) {
  // The server hangs up right after its reply, so the end of the control connection may be there
  // before the first read begins. The read has to end as closed either way, though the body itself
  // does not close the session.
  WithSession(
      [&](flow::PacketSession& s) -> asio::awaitable<void> {
        std::array<std::uint8_t, 8> buffer;
        auto got = co_await s.ReadFrom(buffer);  // blocked until the watch closes the session
        EXPECT_TRUE(!got && flow::IsClosed(got.error()));
      },
      std::nullopt, {HangUp()});
}

TEST_F(SessionTest, RelayAddressKinds) {
  const std::uint16_t port = relay_.local_endpoint().port();
  // Unspecified: the proxy's address with the relay's port. Mapped IPv4: taken as IPv4.
  for (const Bytes& reply : {Reply(0, {1, 0, 0, 0, 0}, port),
                             Reply(0, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, port)}) {
    // Each round has a dialer and a proxy connection of its own, while relay_ stays the same, so
    // both forms of the address must lead to the same socket.
    WithSession(
        [&](flow::PacketSession& s) -> asio::awaitable<void> {
          EXPECT_TRUE(co_await s.WriteTo(Text("x"), flow::Target::OfName("t", 1)));
          // The last byte is the payload; the header in front of it is checked in
          // DatagramsBothWays.
          EXPECT_EQ((co_await RelayReceive()).back(), 'x');
        },
        reply);
  }
}

TEST_F(SessionTest, IPv6Relay) {
  // relay_ is bound to an IPv4 address, so this test needs a socket of its own on the IPv6
  // loopback.
  asio::ip::udp::socket relay6(io_, {asio::ip::make_address("::1"), 0});
  // The address ::1 is written out as fifteen zero bytes and a 1.
  Bytes reply = Cat({{5, 0, 0, 4}, Bytes(15, 0), {1}, Port(relay6.local_endpoint().port())});
  WithSession(
      [&](flow::PacketSession& s) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s.WriteTo(Text("v6"), flow::Target::OfName("t", 1)));
        Bytes got(64);
        const std::size_t n = co_await relay6.async_receive(asio::buffer(got), asio::use_awaitable);
        // Compares the last two of the n bytes, which are the payload behind the header.
        EXPECT_EQ(Bytes(got.begin() + n - 2, got.begin() + n), Text("v6"));
      },
      reply);
  // The relay is on another address than the proxy. The datagram above arrived there all the same,
  // so the difference is logged but does not stop the session.
  EXPECT_TRUE(Logged("proxy returned a relay on a different address ([::1]:" +
                     std::to_string(relay6.local_endpoint().port()) + " instead of 127.0.0.1)"));
}

TEST_F(DialerTest, ProbeUDP) {
  const struct {
    std::string name;
    Script script;
    flow::Duration perAttempt;  // long where the proxy answers, so a loaded machine cannot time it out
    std::optional<bool> want;
  } cases[] = {
      {"granted", {Expect(kGreeting), Send(kChoseNone), Expect(kAssociate), Send(Reply(0))}, 10s, true},
      {"refused",
       {Expect(kGreeting), Send(kChoseNone), Expect(kAssociate), Send({5, 7, 0, 1}), Hold()},
       10s,
       false},
      {"silent past the attempt", {Expect(kGreeting), Hold()}, 50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({c.script});
    auto dialer = MakeDialer();
    std::optional<bool> got = std::nullopt;
    // got starts as nullopt, which is also a possible answer, so a separate flag shows that the
    // probe finished.
    bool ran = false;
    Run([&]() -> asio::awaitable<void> {
      got = co_await dialer->ProbeUDP(Context::Background(io_.get_executor()), c.perAttempt);
      ran = true;
    });
    ASSERT_TRUE(ran);
    // When the attempt runs out of time the answer is false and not nullopt, since the caller's
    // own context has not ended.
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(dialer->MayCarryUDP()) << "the probe leaves the gate alone";
  }
}

TEST_F(DialerTest, ProbeUDPUnknownWhenTheCallerEnds) {
  const Context ctx = Context::WithCancel(Context::Background(io_.get_executor()));
  Serve({{Expect(kGreeting), Call([ctx] { ctx.Cancel(); }), Hold()}});
  auto dialer = MakeDialer();
  // Starts as true, so the nullopt expected below has to come from the probe.
  std::optional<bool> got = true;
  // The attempt has ten seconds, far more than the exchange needs before the server cancels ctx,
  // so it is the caller's end that stops the probe.
  Run([&]() -> asio::awaitable<void> { got = co_await dialer->ProbeUDP(ctx, 10s); });
  EXPECT_EQ(got, std::nullopt);
}

TEST_F(DialerTest, ProbeUDPUnreachable) {
  acceptor_.close();
  auto dialer = MakeDialer();
  // Starts as nullopt, so the false expected below must be the probe's answer: a proxy that cannot
  // be reached does not count as unknown.
  std::optional<bool> got;
  Run([&]() -> asio::awaitable<void> {
    got = co_await dialer->ProbeUDP(Context::Background(io_.get_executor()), 1s);
  });
  EXPECT_EQ(got, false);
}

}  // namespace
}  // namespace trelk::socks5
