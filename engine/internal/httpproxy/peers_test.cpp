// The CONNECT client against real proxies on loopback: tinyproxy with a login, and stunnel in
// front of it as an HTTPS proxy whose certificate comes from an authority made for this run.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "flow/testing/loopback.h"
#include "httpproxy/dialer.h"
#include "peers.h"
#include "tlsstream/testing/test_pki.h"

namespace trelk::httpproxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The same pair goes into tinyproxy's configuration and into the cases that must succeed, so the
// two sides can't drift apart.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pa55-w0rd-of-this-test";

using flow::testing::RoundTrip;

// The key material and both proxy processes are made once and shared by the tests through static
// members. The io_context and the echo listener are ordinary members, so each test gets new ones.
class PeersTest : public ::testing::Test {
 protected:
  // The order matters: the certificates must exist before stunnel's configuration can name them,
  // and tinyproxy's port must be chosen before stunnel's, which takes it as BACKEND. The path of
  // an HTTPS case is therefore client, stunnel, tinyproxy, echo server.
  static void SetUpTestSuite() {
    pki_ = new tlsstream::testing::TestPki();
    const tlsstream::testing::KeyPair ca = pki_->Authority("ca");
    const tlsstream::testing::KeyPair proxy = pki_->Server("ca", "proxy", "DNS:localhost");
    echoPair_ = pki_->Server("ca", "echo", "DNS:echo.test");
    pki_->TrustOnly(ca);

    peerDir_ = new testpeers::TempDir();
    const std::string dir = peerDir_->path();
    httpPort_ = testpeers::FreePort();
    testpeers::WriteConfig(
        "tinyproxy.conf", dir + "/tinyproxy.conf",
        {{"PORT", std::to_string(httpPort_)}, {"USER", kUser}, {"PASSWORD", kPassword}, {"DIR", dir}});
    // With -d tinyproxy stays in the foreground, so the process started here is the server itself
    // and not a parent that exits at once.
    tinyproxy_ = new testpeers::Process({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                        dir + "/tinyproxy.out");
    httpsPort_ = testpeers::FreePort();
    testpeers::WriteConfig("stunnel.conf", dir + "/stunnel.conf",
                           {{"PORT", std::to_string(httpsPort_)},
                            {"BACKEND", std::to_string(httpPort_)},
                            {"CERT", proxy.cert},
                            {"KEY", proxy.key}});
    stunnel_ = new testpeers::Process({"/usr/bin/stunnel4", dir + "/stunnel.conf"}, dir + "/stunnel.log");
    // The && skips the wait for stunnel when tinyproxy did not come up. The result is only stored
    // here, and SetUp turns it into a failure of each test.
    ready_ = testpeers::WaitForTCP(*tinyproxy_, httpPort_) && testpeers::WaitForTCP(*stunnel_, httpsPort_);
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation: stunnel before the tinyproxy it forwards to, and the
    // directory after both processes that were given paths inside it.
    delete stunnel_;
    delete tinyproxy_;
    delete peerDir_;
    delete pki_;
  }

  // A fatal failure in SetUp makes gtest skip the test body, so no test dials a proxy that is not
  // there.
  void SetUp() override {
    ASSERT_TRUE(ready_) << "tinyproxy or stunnel did not start; see " << peerDir_->path();
  }

  // The address dialled is numeric, while serverName is what the proxy's certificate is checked
  // against. The default matches the DNS:localhost the certificate was issued for; another name
  // makes the handshake fail. Without https, serverName is unused.
  std::unique_ptr<Dialer> MakeDialer(bool https, std::string username, std::string password,
                                     std::string serverName = "localhost") {
    const std::string candidate = "127.0.0.1:" + std::to_string(https ? httpsPort_ : httpPort_);
    auto addresses = proxyaddr::Addresses::New({candidate});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a dialer.
    EXPECT_TRUE(addresses);
    std::optional<TLS> tls;
    if (https) {
      auto config = tlsstream::ClientConfig::New();
      EXPECT_TRUE(config);
      tls = TLS{*config, std::move(serverName)};
    }
    return std::make_unique<Dialer>(proxyaddr::Addresses::Bind(*addresses), candidate, std::move(username),
                                    std::move(password), std::move(tls));
  }

  // The bodies capture locals of the test by reference, so they rely on the coroutine having ended
  // by the time this returns.
  void Run(const std::function<asio::awaitable<void>()>& body) { flow::testing::RunToEnd(io_, body); }

  // An echo server behind the proxy, plain or with TLS; echoes until the client ends its side.
  flow::Target Echo(bool tls) {
    // The accept runs as its own coroutine on io_, beside the test body that dials. Each call
    // serves a single connection, so a case that dials again needs another call.
    asio::co_spawn(
        io_,
        [this, tls]() -> asio::awaitable<void> {
          std::error_code ec;
          // With redirect_error a cancelled accept arrives as ec and ends the coroutine quietly,
          // where plain use_awaitable would throw.
          tcp::socket s = co_await target_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          if (!tls) {
            co_await flow::testing::Echo(s);
            co_return;
          }
          // Declared before the stream that uses it, so it is destroyed after it when the
          // coroutine ends.
          asio::ssl::context c = tlsstream::testing::ServerContext(echoPair_);
          asio::ssl::stream<tcp::socket> secured(std::move(s), c);
          co_await secured.async_handshake(asio::ssl::stream_base::server,
                                           asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) co_await flow::testing::Echo(secured);
        },
        asio::detached);
    // The listener was opened with the fixture, so its address is known here even if the accept
    // has not started yet.
    return flow::testing::TargetOf(target_);
  }

  static inline tlsstream::testing::TestPki* pki_;
  static inline tlsstream::testing::KeyPair echoPair_;
  static inline std::uint16_t httpPort_, httpsPort_;
  static inline testpeers::TempDir* peerDir_;
  static inline testpeers::Process* tinyproxy_;
  static inline testpeers::Process* stunnel_;
  static inline bool ready_ = false;
  asio::io_context io_;
  // Has to stay below io_: it is initialised from io_ and must be destroyed before it.
  tcp::acceptor target_ = flow::testing::ListenOnLoopback(io_);
};

// Each outcome is tried directly and through stunnel. The expected texts differ just in the
// "http:" or "https:" prefix, since the same tinyproxy gives the answer in both.
TEST_F(PeersTest, TunnelsWithTheRightLoginAndIsRefusedOtherwise) {
  struct Case {
    bool https;
    const char* username;
    const char* password;
    const char* error;  // empty: the tunnel works
  };
  // tinyproxy answers a wrong login with 401 and a missing one with 407.
  const std::vector<Case> cases = {
      {false, kUser, kPassword, ""},
      {false, kUser, "wrong", "http: the proxy refused CONNECT: 401 Unauthorized"},
      {false, "", "", "http: the proxy refused CONNECT: 407 Proxy Authentication Required"},
      {true, kUser, kPassword, ""},
      {true, kUser, "wrong", "https: the proxy refused CONNECT: 401 Unauthorized"},
      {true, "", "", "https: the proxy refused CONNECT: 407 Proxy Authentication Required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.https ? "https " : "http ") + c.username + ":" + c.password);
    auto dialer = MakeDialer(c.https, c.username, c.password);
    Run([&]() -> asio::awaitable<void> {
      const flow::Target target = Echo(false);
      auto stream = co_await dialer->DialTCP(flow::Context::Background(io_.get_executor()), target);
      if (*c.error != '\0') {
        EXPECT_FALSE(stream);
        if (!stream) {
          EXPECT_EQ(stream.error().Message(), c.error);
        }
        // Cancelling leaves the listener open for the next case. A leftover accept would stay
        // pending on io_ and could take the next case's connection with the wrong coroutine.
        target_.cancel();  // the echo server never gets its connection
        co_return;
      }
      EXPECT_TRUE(stream) << stream.error().Message();
      // The check is repeated by hand because ASSERT uses a plain return, which a coroutine does
      // not allow.
      if (!stream) co_return;
      EXPECT_EQ(co_await RoundTrip(**stream, "hello through the proxy"), "hello through the proxy");
      (*stream)->Close();
    });
  }
}

// The login is right and the authority is the trusted one, so the name alone can cause the
// refusal: the certificate says localhost, the dialer expects proxy.example. The target needs no
// server, as the handshake with the proxy fails first.
TEST_F(PeersTest, AProxyCertificateForAnotherNameIsRefused) {
  auto dialer = MakeDialer(true, kUser, kPassword, "proxy.example");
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
}

// The outer layer ends at stunnel and the inner one at the echo server. Their certificates share
// an authority but carry different names, localhost and echo.test, so mixing up the layers would
// fail the name check.
TEST_F(PeersTest, RunsTLSInsideTheTLSOfTheProxy) {
  auto dialer = MakeDialer(true, kUser, kPassword);
  auto trust = tlsstream::ClientConfig::New();
  ASSERT_TRUE(trust);
  Run([&]() -> asio::awaitable<void> {
    const flow::Context ctx = flow::Context::Background(io_.get_executor());
    auto stream = co_await dialer->DialTCP(ctx, Echo(true));
    EXPECT_TRUE(stream) << stream.error().Message();
    if (!stream) co_return;
    // The tunnel's ownership moves into the inner stream. From here on stream must not be used,
    // and closing inner is all that is left to do.
    auto inner = co_await tlsstream::TlsStream::Connect(ctx, std::move(*stream), **trust, "echo.test");
    EXPECT_TRUE(inner) << inner.error().Message();
    if (!inner) co_return;
    EXPECT_EQ(co_await RoundTrip(**inner, "two layers of TLS"), "two layers of TLS");
    (*inner)->Close();
  });
}

}  // namespace
}  // namespace trelk::httpproxy
