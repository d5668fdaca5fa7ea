/*
 * Runs proxy settings through newDialer and makeUpstream and checks which client comes out, how it
 * describes itself and whether it may carry UDP. The SOCKS5 test also dials, to show that the
 * client really goes to the configured candidate.
 */
#include "upstream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "httpproxy/dialer.h"
#include "socks5/dialer.h"

namespace trelk {
namespace {

TEST(Upstream, Socks5SettingsGiveTheSocks5Client) {
  // A bound port that nobody listens on: the client must dial the configured candidates.
  asio::io_context io;
  asio::ip::tcp::socket closed(io);
  closed.open(asio::ip::tcp::v4());
  // Port 0 has the system pick a free port. The socket stays bound without listening, so
  // connections to it are refused and no other program is given the port meanwhile.
  closed.bind({asio::ip::make_address("127.0.0.1"), 0});
  const int port = closed.local_endpoint().port();

  ProxyConfig proxy{"socks5", "", port, "alice", "secret"};
  flow::Result<DialerSettings> settings = newDialer(proxy, {"127.0.0.1"});
  ASSERT_TRUE(settings) << settings.error().Message();
  flow::Result<std::shared_ptr<flow::Upstream>> upstream = makeUpstream(*settings);
  ASSERT_TRUE(upstream) << upstream.error().Message();
  const std::string candidate = "127.0.0.1:" + std::to_string(port);
  // The description shows the user name but not the password.
  EXPECT_EQ((*upstream)->Description(), "socks5://alice@" + candidate);
  EXPECT_NE(dynamic_cast<socks5::Dialer*>(upstream->get()), nullptr);
  EXPECT_TRUE((*upstream)->MayCarryUDP());

  // Stays empty if the coroutine never finishes, and becomes "" if the dial succeeds; neither
  // equals the expected message.
  std::optional<std::string> error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await (*upstream)->DialTCP(flow::Context::Background(io.get_executor()),
                                                    flow::Target::OfName("web.test", 443));
        error = stream ? "" : stream.error().Message();
      },
      asio::detached);
  // Returns once the coroutine is done, so error is set before it is read and the locals captured
  // by reference outlive their use.
  io.run();
  EXPECT_EQ(error, "socks5: could not connect to the proxy: dial tcp " + candidate + ": Connection refused");
}

TEST(Upstream, HTTPSettingsGiveTheCONNECTClient) {
  struct Case {
    ProxyConfig proxy;
    std::string description;
  };
  // The second case gives the name proxy.test, yet the description shows the candidate address, in
  // brackets because an IPv6 address has colons of its own before the port.
  const std::vector<Case> cases = {
      {{"http", "", 3128, "", ""}, "http://[2001:db8::1]:3128"},
      {{"https", "proxy.test", 3128, "alice", "secret"}, "https://alice@[2001:db8::1]:3128"},
  };
  for (const Case& c : cases) {
    flow::Result<DialerSettings> settings = newDialer(c.proxy, {"2001:db8::1"});
    ASSERT_TRUE(settings) << settings.error().Message();
    flow::Result<std::shared_ptr<flow::Upstream>> upstream = makeUpstream(*settings);
    ASSERT_TRUE(upstream) << upstream.error().Message();
    // The cast gives null for any other client type, so this tells the two clients apart.
    EXPECT_NE(dynamic_cast<httpproxy::Dialer*>(upstream->get()), nullptr);
    EXPECT_EQ((*upstream)->Description(), c.description);
    EXPECT_FALSE((*upstream)->MayCarryUDP());
  }
}

}  // namespace
}  // namespace trelk
