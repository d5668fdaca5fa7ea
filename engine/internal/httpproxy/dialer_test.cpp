/*
 * Runs Dialer against scripted proxies on loopback, over plain TCP and inside TLS, and checks both
 * ends: the stream or error text the caller gets, and the request and the closing that the proxy
 * sees. Serve or ServeTLS queues a proxy that accepts one connection; Run then drives it together
 * with the dialing coroutine on one io_context. Answer records its findings in request_ and
 * proxySawClose_, which the tests read once Run has returned. A table of replies is repeated for
 * each way to the proxy.
 */
#include "httpproxy/dialer.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <functional>

#include "flow/testing/loopback.h"
#include "tlsstream/testing/test_pki.h"

namespace trelk::httpproxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

using flow::testing::ReadAll;

std::string Padded(std::string head, std::size_t size) {
  // Fills a header field so that the whole head, with its empty line, has the size.
  const std::string field = "X-Pad: ";
  // The 4 is for the two line ends after the field. For size 104 and the 17-byte line "HTTP/1.1
  // 200 OK\r\n" that gives 104 - 17 - 7 - 4 = 76 letters. The size must be at least head.size() +
  // 11, or the unsigned subtraction wraps.
  head += field + std::string(size - head.size() - field.size() - 4, 'p') + "\r\n\r\n";
  return head;
}

// What a scripted proxy answers to CONNECT, and what it does after the reply: sends "later" and
// ends its side (a working tunnel), waits for the client to close, or hangs up itself.
enum class After { kTunnel, kWait, kHangUp };
struct Script {
  std::string reply;
  After after = After::kTunnel;
  bool dribble = false;  // a slow proxy: a pause before each byte of the reply
};

// Holds the listener, the scripted proxy and what it saw. The test certificates are made once for
// the whole suite and shared by its tests.
class DialerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tlsstream::testing::TestPki();
    const tlsstream::testing::KeyPair ca = pki_->Authority("ca");
    // The certificate is issued for localhost, so a dialer succeeds over TLS only when it expects
    // that name.
    proxyPair_ = pki_->Server("ca", "proxy", "DNS:localhost");
    pki_->TrustOnly(ca);
  }
  static void TearDownTestSuite() { delete pki_; }

  std::string Candidate() const { return flow::testing::AddressOf(acceptor_); }

  // tlsName makes it an "https" dialer and is the host name the certificate must carry. candidate
  // replaces the address of the fixture's own listener, for a proxy that cannot be reached.
  std::unique_ptr<Dialer> MakeDialer(std::string username, std::string password,
                                     std::optional<std::string> tlsName = std::nullopt,
                                     std::optional<std::string> candidate = std::nullopt) {
    auto addresses = proxyaddr::Addresses::New({candidate.value_or(Candidate())});
    EXPECT_TRUE(addresses);
    std::optional<TLS> tls;
    if (tlsName) {
      auto config = tlsstream::ClientConfig::New();
      EXPECT_TRUE(config);
      tls = TLS{*config, *tlsName};
    }
    return std::make_unique<Dialer>(proxyaddr::Addresses::Bind(*addresses), candidate.value_or(Candidate()),
                                    std::move(username), std::move(password), std::move(tls));
  }

  void Run(const std::function<asio::awaitable<void>()>& body) { flow::testing::RunToEnd(io_, body); }

  // Reads the request head, answers by the script, then reads until the client closes.
  template <class S>
  asio::awaitable<void> Answer(S& s, Script script) {
    asio::streambuf in;
    std::error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(s, in, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A dialer that gives up before sending its request ends here, and request_ keeps its old
      // value.
      proxySawClose_ = true;  // closed before a whole request
      co_return;
    }
    // async_read_until may read beyond the delimiter, while n counts only up to its end; so just
    // the request head is kept.
    request_.assign(asio::buffers_begin(in.data()),
                    asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    // One byte per write with a pause of 1 ms between them makes the reply head arrive over many
    // reads, so the dialer has to parse it while it is still incomplete.
    if (script.dribble) {
      asio::steady_timer pause(io_);
      for (char c : script.reply) {
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      co_await asio::async_write(s, asio::buffer(script.reply),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (script.after == After::kHangUp) {
      // lowest_layer() is the TCP socket for both kinds of stream, so a TLS connection is also cut
      // without a closing message.
      s.lowest_layer().close();
      proxySawClose_ = true;
      co_return;
    }
    if (script.after == After::kTunnel && !ec) {
      // A write of its own after the reply, so the dialer may get it either behind the head or in
      // a later read.
      co_await asio::async_write(s, asio::buffer("later", 5), asio::redirect_error(asio::use_awaitable, ec));
      // Each kind of stream ends its side in its own way: TCP by shutting down sending, TLS by its
      // shutdown exchange. Either way the client should read an end of stream, not an error.
      if constexpr (std::is_same_v<S, tcp::socket>) {
        s.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // Reading until an error is how the proxy learns that the client has closed; when ec already
    // holds one, the loop is skipped. A dialer that kept its connection open would leave this read
    // pending, and Run would not return.
    char sink[4096];
    while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    proxySawClose_ = true;
  }

  // Only queues the coroutine: nothing is accepted until Run drives io_. It serves a single
  // connection, so each dial needs its own call. The script is captured by value because the
  // coroutine outlives this call.
  void Serve(Script script) {
    asio::co_spawn(
        io_,
        [this, script]() -> asio::awaitable<void> {
          tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
          co_await Answer(s, script);
        },
        asio::detached);
  }

  // Like Serve, but the request is read only after a successful handshake.
  void ServeTLS(Script script) {
    asio::co_spawn(
        io_,
        [this, script]() -> asio::awaitable<void> {
          asio::ssl::context c = tlsstream::testing::ServerContext(proxyPair_);
          asio::ssl::stream<tcp::socket> s(co_await acceptor_.async_accept(asio::use_awaitable), c);
          std::error_code ec;
          co_await s.async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) {
            co_await Answer(s, script);
          } else {
            // A failed handshake counts as a closed connection, and Answer is not run.
            proxySawClose_ = true;  // the client gave up in the handshake
          }
        },
        asio::detached);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline tlsstream::testing::TestPki* pki_;
  static inline tlsstream::testing::KeyPair proxyPair_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_ = flow::testing::ListenOnLoopback(io_);
  // The head of the last complete request. It is not cleared between the cases of one test,
  // whereas tests reset proxySawClose_ themselves.
  std::string request_;
  bool proxySawClose_ = false;
};

struct Case {
  const char* what;
  Script script;
  // May hold one %s, which the test fills with the scheme, so that the same table serves both
  // "http" and "https".
  const char* error;  // the whole failure text; empty for success
  const char* data;   // what the tunnel then carries
};

const std::vector<Case>& ReplyCases() {
  // Success cases use the tunnel script, so their data ends in "later"; what followed the head in
  // the reply comes before it. Refusals and bad replies mostly use kWait, where the proxy stays
  // open until the dialer closes. "closed after 100 bytes" builds a head of 104 bytes and cuts off
  // the last 4, which are the line ends that would complete it.
  static const std::vector<Case> cases = {
      {"bytes behind the head", {"HTTP/1.1 200 Connection established\r\n\r\nearly"}, "", "earlylater"},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n"}, "", "later"},
      {"body framing is tunnel data",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       "",
       "0\r\n\r\nlater"},
      {"a slow reply", {"HTTP/1.1 200 OK\r\n\r\n", After::kTunnel, true}, "", "later"},
      {"a head of exactly the limit", {Padded("HTTP/1.1 200 OK\r\n", kReplyLimit)}, "", "later"},
      {"403",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", After::kWait},
       "%s: the proxy refused CONNECT: 403 Forbidden",
       ""},
      {"407",
       {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
        After::kWait},
       "%s: the proxy refused CONNECT: 407 Proxy Authentication Required",
       ""},
      {"20000 bytes of header lines",
       {Padded("HTTP/1.1 200 OK\r\n", 20000), After::kWait},
       "%s: the CONNECT reply is over 16384 bytes",
       ""},
      {"a head one byte over the limit",
       {Padded("HTTP/1.1 200 OK\r\n", kReplyLimit + 1), After::kWait},
       "%s: the CONNECT reply is over 16384 bytes",
       ""},
      {"closed after 100 bytes",
       {Padded("HTTP/1.1 200 OK\r\n", 104).substr(0, 100), After::kHangUp},
       "%s: could not read the CONNECT reply: end of stream",
       ""},
      {"no HTTP at all",
       {"SSH-2.0-OpenSSH_9.2\r\n", After::kWait},
       "%s: could not read the CONNECT reply: malformed status line \"SSH-2.0-OpenSSH_9.2\"",
       ""},
  };
  return cases;
}

// One way to the proxy: plain TCP, or TLS with a login.
struct Way {
  const char* name;
  std::optional<std::string> tlsName;
  const char* username;
  const char* password;
  flow::Target target;
  const char* scheme;
  const char* request;  // what the proxy must see
};

// Runs the whole reply table once for each Way.
class ReplyTest : public DialerTest, public ::testing::WithParamInterface<Way> {};

TEST_P(ReplyTest, AnswersToConnect) {
  const Way& way = GetParam();
  for (const Case& c : ReplyCases()) {
    SCOPED_TRACE(c.what);
    // Left over from the case before, the flag would make the check after Run pass by itself.
    proxySawClose_ = false;
    if (way.tlsName) {
      ServeTLS(c.script);
    } else {
      Serve(c.script);
    }
    auto dialer = MakeDialer(way.username, way.password, way.tlsName);
    Run([&]() -> asio::awaitable<void> {
      auto stream = co_await dialer->DialTCP(flow::Context::Background(io_.get_executor()), way.target);
      if (*c.error == '\0') {
        EXPECT_TRUE(stream) << stream.error().Message();
        if (!stream) co_return;
        // Ends with the proxy's side of the tunnel. The stream is destroyed when this coroutine
        // finishes, and that lets the waiting proxy see the client go.
        auto [got, end] = co_await ReadAll(**stream);
        EXPECT_EQ(got, c.data);
        EXPECT_TRUE(end.Is(flow::ErrorKind::kEndOfStream)) << end.Message();
      } else {
        EXPECT_FALSE(stream);
        if (!stream) {
          EXPECT_EQ(stream.error().Message(), log::Sprintf(c.error, way.scheme));
        }
      }
    });
    // After a failed dial this shows that the dialer did not leave its connection open. In the
    // hang-up case the proxy sets the flag itself.
    EXPECT_TRUE(proxySawClose_);
    // Compared as a whole, so an extra or missing header line fails too, whatever the reply was.
    EXPECT_EQ(request_, way.request);
  }
}

// The two ways differ in more than TLS: one has a domain name as target and sends no login, the
// other has an IPv6 address, which must stand in brackets in both the request line and Host, and
// sends Proxy-Authorization.
INSTANTIATE_TEST_SUITE_P(
    Ways, ReplyTest,
    ::testing::Values(Way{"OverTCP", std::nullopt, "", "", flow::Target::OfName("example.com", 443), "http",
                          "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
                      Way{"InsideTLS", "localhost", "alice", "s3cret",
                          flow::Target::OfAddr(asio::ip::make_address("2001:db8::1"), 443), "https",
                          "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
                          "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"}),
    [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

TEST_F(DialerTest, AProxyCertificateForAnotherNameFailsTheDial) {
  ServeTLS({"HTTP/1.1 200 OK\r\n\r\n"});
  // The certificate is for localhost, so expecting another name has to fail although its authority
  // is trusted.
  auto dialer = MakeDialer("", "", "proxy.example");
  Run([&]() -> asio::awaitable<void> {
    auto stream = co_await dialer->DialTCP(flow::Context::Background(io_.get_executor()),
                                           flow::Target::OfName("example.com", 443));
    EXPECT_FALSE(stream);
    if (!stream) {
      EXPECT_EQ(stream.error().Message(),
                "https: TLS handshake with the proxy failed: tls: certificate verification failed: hostname "
                "mismatch");
    }
  });
  EXPECT_TRUE(proxySawClose_);
  // CONNECT goes out only after the handshake, so a proxy that fails verification sees neither the
  // target nor a login.
  EXPECT_EQ(request_, "");
}

TEST_F(DialerTest, ASilentProxyIsLeftWhenTheContextEnds) {
  struct Ending {
    const char* what;
    std::function<flow::Context(asio::io_context&, const flow::Context&)> derive;
  };
  const std::vector<Ending> endings = {
      {"short deadline",
       [](asio::io_context&, const flow::Context& c) { return flow::Context::WithTimeout(c, 50ms); }},
      {"cancelled while waiting",
       [](asio::io_context& io, const flow::Context& c) {
         flow::Context ctx = flow::Context::WithCancel(c);
         // The handler holds the timer's shared_ptr, which keeps the timer alive after this lambda
         // returns; if it were destroyed, the wait would end early. Cancelling the captured copy
         // of ctx also ends the one that is returned.
         auto timer = std::make_shared<asio::steady_timer>(io, 30ms);
         timer->async_wait([timer, ctx](std::error_code) { ctx.Cancel(); });
         return ctx;
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    proxySawClose_ = false;
    // With kWait the proxy reads on and keeps its side open, so only the end of the context can
    // finish the dial.
    Serve({"", After::kWait});
    auto dialer = MakeDialer("", "");
    Run([&]() -> asio::awaitable<void> {
      // Derived inside the run, so that the 50 ms or 30 ms start just before the dial and not
      // during the setup.
      const flow::Context ctx = e.derive(io_, flow::Context::Background(io_.get_executor()));
      auto stream = co_await dialer->DialTCP(ctx, flow::Target::OfName("example.com", 443));
      EXPECT_FALSE(stream);
      if (!stream) {
        EXPECT_TRUE(stream.error().Message().starts_with("http: could not read the CONNECT reply: "))
            << stream.error().Message();
        // Holds for both endings: a cancelled context is reported as a time-out here, like a
        // passed deadline.
        EXPECT_TRUE(flow::IsTimeout(stream.error())) << stream.error().Message();
      }
    });
    EXPECT_TRUE(proxySawClose_);
  }
}

TEST_F(DialerTest, AnUnreachableProxyOrABadTargetFailsWithTheScheme) {
  // Bound but never listening, so connections to its port are refused. The socket stays open
  // through the test to keep the port from going to someone else.
  tcp::socket refusing(io_);
  refusing.open(tcp::v4());
  refusing.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "127.0.0.1:" + std::to_string(refusing.local_endpoint().port());
  auto unreachable = MakeDialer("", "", std::nullopt, closed);
  auto reachable = MakeDialer("", "");
  Run([&]() -> asio::awaitable<void> {
    const flow::Context ctx = flow::Context::Background(io_.get_executor());
    auto stream = co_await unreachable->DialTCP(ctx, flow::Target::OfName("example.com", 443));
    EXPECT_FALSE(stream);
    if (!stream) {
      EXPECT_TRUE(stream.error().Message().starts_with("http: could not connect to the proxy: "))
          << stream.error().Message();
    }
    // Nothing is sent for a target that is no Host value; the proxy connection is closed.
    Serve({"HTTP/1.1 200 OK\r\n\r\n"});
    // The space makes the target unfit for a Host value. The dialer has connected by then but
    // writes nothing, so Answer sees the connection close before a request.
    stream = co_await reachable->DialTCP(ctx, flow::Target::OfName("a b.test", 80));
    EXPECT_FALSE(stream);
    if (!stream) {
      EXPECT_EQ(stream.error().Message(),
                "http: could not send CONNECT: \"a b.test:80\" is not a valid Host value");
    }
  });
  EXPECT_TRUE(proxySawClose_);
  EXPECT_EQ(request_, "");
}

TEST_F(DialerTest, DescribesWithoutThePasswordAndCarriesNoUDP) {
  struct Kind {
    std::optional<std::string> tls;
    std::string username;
    std::string description;
    std::string udp;
  };
  const std::string address = Candidate();
  const std::vector<Kind> kinds = {
      {std::nullopt, "", "http://" + address, "an http proxy does not carry UDP"},
      {std::nullopt, "alice", "http://alice@" + address, "an http proxy does not carry UDP"},
      {"localhost", "", "https://" + address, "an https proxy does not carry UDP"},
      {"localhost", "alice", "https://alice@" + address, "an https proxy does not carry UDP"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.description);
    // Counts calls of the dial function, which is wrapped below for that purpose.
    int dials = 0;
    auto addresses = proxyaddr::Addresses::New({address});
    ASSERT_TRUE(addresses);
    proxyaddr::DialFunc bound = proxyaddr::Addresses::Bind(*addresses);
    std::optional<TLS> tls;
    if (k.tls) tls = TLS{*tlsstream::ClientConfig::New(), *k.tls};
    Dialer dialer(
        [&](flow::Context ctx) {
          ++dials;
          return bound(std::move(ctx));
        },
        address, k.username, "s3cret", tls);
    EXPECT_EQ(dialer.Description(), k.description);
    EXPECT_FALSE(dialer.MayCarryUDP());
    Run([&]() -> asio::awaitable<void> {
      auto session = co_await dialer.DialUDP(flow::Context::Background(io_.get_executor()));
      EXPECT_FALSE(session);
      if (!session) {
        EXPECT_EQ(session.error().Message(), k.udp);
      }
    });
    // Neither Description, MayCarryUDP nor DialUDP may contact the proxy; that is also why no
    // proxy is served in this test.
    EXPECT_EQ(dials, 0);
  }
}

}  // namespace
}  // namespace trelk::httpproxy
