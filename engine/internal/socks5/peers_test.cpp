// The client against real servers started here on loopback: danted (with and without a login,
// carrying UDP) and microsocks, which refuses UDP ASSOCIATE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "flow/testing/loopback.h"
#include "peers.h"
#include "socks5/dialer.h"

namespace trelk::socks5 {
namespace {

using namespace std::chrono_literals;
using flow::Context;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A path that cannot be opened gives an empty string, not an error, so the failure messages that
// append a log still print.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One io_context drives the dialer under test and both echo servers, while the proxy is a separate
// process. A test first starts a proxy, which sets port_, then calls MakeDialer, which reads it,
// then does its network work inside Run. Run closes the echo servers at the end, so it can be used
// once per test.
class PeersTest : public ::testing::Test {
 protected:
  // The echo loops are only queued here; they make no progress until Run drives io_. The listening
  // sockets already exist, as they are member initializers.
  void SetUp() override {
    asio::co_spawn(io_, EchoTCP(), asio::detached);
    asio::co_spawn(io_, EchoUDP(), asio::detached);
  }

  // Starts danted with the method; false (and a failure) when it does not come up.
  bool StartDanted(const std::string& method) {
    port_ = testpeers::FreePort();
    const std::string conf = dir_.path() + "/danted.conf", log = dir_.path() + "/danted.log";
    testpeers::WriteConfig(
        "danted.conf", conf,
        {{"PORT", std::to_string(port_)},
         {"METHOD", method},
         {"USERS", geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : ""}});
    peer_.emplace(std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", dir_.path() + "/danted.pid"},
                  log);
    // The EXPECT records the failure but does not stop the test, so callers must check the result
    // and return.
    const bool up = testpeers::WaitForTCP(*peer_, port_);
    EXPECT_TRUE(up) << "danted did not start:\n" << ReadFile(log);
    return up;
  }

  bool StartMicrosocks() {
    port_ = testpeers::FreePort();
    const std::string log = dir_.path() + "/microsocks.log";
    peer_.emplace(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}, log);
    const bool up = testpeers::WaitForTCP(*peer_, port_);
    EXPECT_TRUE(up) << "microsocks did not start:\n" << ReadFile(log);
    return up;
  }

  std::unique_ptr<Dialer> MakeDialer(std::string username = "", std::string password = "") {
    const std::string candidate = "127.0.0.1:" + std::to_string(port_);
    auto addresses = proxyaddr::Addresses::New({candidate});
    return std::make_unique<Dialer>(proxyaddr::Addresses::Bind(*addresses), candidate, std::move(username),
                                    std::move(password));
  }

  template <class F>
  void Run(F body) {
    flow::testing::RunToEnd(io_, [&]() -> asio::awaitable<void> {
      co_await body(Context::WithTimeout(Context::Background(io_.get_executor()), 10s));
      // The echo loops wait forever in accept and receive. Closing their sockets makes those waits
      // finish with an error, which is how both loops end and leave io_ without their pending
      // work.
      tcpEcho_.close();
      udpEcho_.close();
    });
  }

  // A round trip through a stream to the TCP echo server.
  asio::awaitable<void> ExpectTCPEcho(Dialer& dialer, const Context& ctx, flow::Target target) {
    auto stream = co_await dialer.DialTCP(ctx, target);
    if (!stream) {
      ADD_FAILURE() << target.String() << ": " << stream.error().Message();
      co_return;
    }
    const std::string ping = "ping through the proxy";
    EXPECT_EQ(co_await flow::testing::RoundTrip(**stream, ping), ping);
  }

  // A round trip through a UDP session to the UDP echo server.
  asio::awaitable<void> ExpectUDPEcho(Dialer& dialer, const Context& ctx) {
    auto session = co_await dialer.DialUDP(ctx);
    if (!session) {
      ADD_FAILURE() << session.error().Message();
      co_return;
    }
    const asio::ip::udp::endpoint echo = udpEcho_.local_endpoint();
    const Bytes ping = Text("datagram through the proxy");
    EXPECT_TRUE(co_await (*session)->WriteTo(ping, flow::Target::OfAddr(echo.address(), echo.port())));
    // UDP may drop a datagram, so the read gets its own limit, shorter than the 10s of the
    // context.
    EXPECT_TRUE((*session)->SetReadDeadline(flow::Clock::now() + 5s));
    Bytes got(4096);
    auto datagram = co_await (*session)->ReadFrom(got);
    if (!datagram) {
      ADD_FAILURE() << datagram.error().Message();
      co_return;
    }
    // The buffer is cut from 4096 bytes to the size received, 26 for this ping; otherwise the
    // comparison would fail on length alone.
    got.resize(datagram->size);
    EXPECT_EQ(got, ping);
    // The source must be the echo server itself, not the proxy's relay address.
    EXPECT_EQ(datagram->source, echo);
    (*session)->Close();
  }

  asio::awaitable<void> EchoTCP() {
    for (;;) {
      std::error_code ec;
      auto socket = co_await tcpEcho_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow or idle one does not hold up the next
      // accept. The socket moves into the closure, which is mutable because Echo works on it.
      asio::co_spawn(
          io_,
          [s = std::move(socket)]() mutable -> asio::awaitable<void> { co_await flow::testing::Echo(s); },
          asio::detached);
    }
  }

  asio::awaitable<void> EchoUDP() {
    std::uint8_t buffer[4096];
    asio::ip::udp::endpoint from;
    for (;;) {
      std::error_code ec;
      const std::size_t n = co_await udpEcho_.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      // Only a receive error ends the loop. A failed send is ignored, so that one reply is lost
      // and the next datagram is still served.
      if (ec) co_return;
      co_await udpEcho_.async_send_to(asio::buffer(buffer, n), from,
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  flow::Target EchoTarget() const { return flow::testing::TargetOf(tcpEcho_); }

  // Order matters: the sockets below are built from io_, so it must be declared first and
  // destroyed last. Likewise peer_ follows dir_, so the process object goes before the directory
  // object holding its config and log.
  asio::io_context io_;
  asio::ip::tcp::acceptor tcpEcho_ = flow::testing::ListenOnLoopback(io_);
  // Port 0 lets the system pick a free port; local_endpoint() later tells which.
  asio::ip::udp::socket udpEcho_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  testpeers::TempDir dir_;
  std::optional<testpeers::Process> peer_;
  std::uint16_t port_ = 0;
};

TEST_F(PeersTest, DantedWithoutLogin) {
  if (!StartDanted("none")) return;
  auto dialer = MakeDialer();
  Run([&](Context ctx) -> asio::awaitable<void> {
    co_await ExpectTCPEcho(*dialer, ctx, EchoTarget());
    // The same echo port reached by name, to cover targets that are not IP addresses.
    co_await ExpectTCPEcho(*dialer, ctx, flow::Target::OfName("localhost", EchoTarget().Port));
    co_await ExpectUDPEcho(*dialer, ctx);
    // An empty optional fails here just as false does: the probe must reach a definite yes.
    EXPECT_EQ(co_await dialer->ProbeUDP(ctx, 5s), std::optional<bool>(true));
  });
  EXPECT_TRUE(dialer->MayCarryUDP());
}

TEST_F(PeersTest, DantedWithLogin) {
  if (geteuid() != 0) GTEST_SKIP() << "danted checks logins against system accounts: needs root";
  // The account object has to outlive Run, since danted checks each login against it.
  testpeers::SystemUser user;
  ASSERT_TRUE(user.ok()) << "could not create the account " << user.name();
  if (!StartDanted("username")) return;
  auto dialer = MakeDialer(user.name(), user.password());
  auto wrong = MakeDialer(user.name(), user.password() + "x");
  auto none = MakeDialer();
  Run([&](Context ctx) -> asio::awaitable<void> {
    co_await ExpectTCPEcho(*dialer, ctx, EchoTarget());
    co_await ExpectUDPEcho(*dialer, ctx);

    auto refused = co_await wrong->DialTCP(ctx, EchoTarget());
    // An unexpected success turns into "", which does not match the text, so the test fails
    // without touching error().
    EXPECT_EQ(refused ? "" : refused.error().Message(), "socks5: the proxy rejected the login or password");
    auto unoffered = co_await none->DialTCP(ctx, EchoTarget());
    EXPECT_EQ(unoffered ? "" : unoffered.error().Message(),
              "socks5: the proxy rejected every offered authentication method");
  });
  // The wrong password is the real one plus "x", so this one search would find either of them in
  // the log.
  EXPECT_EQ(ReadFile(dir_.path() + "/danted.log").find(user.password()), std::string::npos);
}

TEST_F(PeersTest, MicrosocksRefusesUDP) {
  if (!StartMicrosocks()) return;
  auto dialer = MakeDialer();
  Run([&](Context ctx) -> asio::awaitable<void> {
    co_await ExpectTCPEcho(*dialer, ctx, EchoTarget());
    // The order of checks counts: the probe reports false yet MayCarryUDP stays true, and only the
    // refused DialUDP after it turns that false.
    EXPECT_EQ(co_await dialer->ProbeUDP(ctx, 5s), std::optional<bool>(false));
    EXPECT_TRUE(dialer->MayCarryUDP()) << "the probe leaves the gate alone";
    auto session = co_await dialer->DialUDP(ctx);
    EXPECT_FALSE(session);
    // A session that did open has no error to read, so stop before the checks on error().
    if (session) co_return;
    EXPECT_EQ(session.error().Message(),
              "udp: the proxy refused UDP ASSOCIATE (code 0x07: command not supported)");
    EXPECT_TRUE(flow::RefusedUDP(session.error()));
    EXPECT_FALSE(dialer->MayCarryUDP());
    // A refused CONNECT: nothing listens at port 1 on loopback.
    auto stream = co_await dialer->DialTCP(ctx, flow::Target::OfAddr(asio::ip::make_address("127.0.0.1"), 1));
    EXPECT_FALSE(stream);
    if (!stream) {
      // rfind with position 0 tests for a prefix. The last digit of the code is left open, so 0x01
      // and 0x05 both pass.
      EXPECT_EQ(stream.error().Message().rfind("socks5: the proxy refused CONNECT (code 0x0", 0), 0u)
          << stream.error().Message();
    }
  });
}

}  // namespace
}  // namespace trelk::socks5
