/*
 * Runs Addresses against real loopback sockets and checks which candidate is chosen, how the
 * preference moves and what the errors say. Peers sets up the remote ends and returns their
 * address texts, which a test hands to Make and then dials through the fixture. The system
 * completes connections to a listener by itself, so nothing here accepts one. Peers and dials
 * share one io_context, which runs only while a test is dialling.
 */
#include "proxyaddr/addresses.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <list>

namespace trelk::proxyaddr {
namespace {

using namespace std::chrono_literals;
using flow::Context;

// An IPv6 address goes in brackets so that its colons stay apart from the one before the port.
std::string Text(const asio::ip::tcp::endpoint& e) {
  return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) + ":" +
         std::to_string(e.port());
}

// Loopback peers of three behaviours: one that answers, one that refuses (a bound port nobody
// listens on), one that never answers (a listener whose accept queue is full drops new SYNs).
class Peers {
 public:
  explicit Peers(asio::io_context& io) : io_(io) {}

  std::string Answering(const char* host = "127.0.0.1") {
    // Port 0 lets the system pick a free port, so the text comes from local_endpoint. This
    // constructor also binds and listens, which is all a peer needs to answer.
    auto& a = acceptors_.emplace_back(io_, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
    return Text(a.local_endpoint());
  }
  std::string Refusing() {
    auto& s = sockets_.emplace_back(io_);
    // Bound but not listening, the socket keeps its port reserved while connects to it are
    // refused.
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
    return Text(s.local_endpoint());
  }
  std::string Silent() {
    auto& a = acceptors_.emplace_back(io_);
    a.open(asio::ip::tcp::v4());
    a.bind({asio::ip::make_address("127.0.0.1"), 0});
    // On Linux a backlog of 0 still admits one pending connection. The filler stays in sockets_,
    // so that place remains taken for as long as Peers lives.
    a.listen(0);
    auto& filler = sockets_.emplace_back(io_);
    filler.connect(a.local_endpoint());  // takes the only place in the queue
    return Text(a.local_endpoint());
  }
  // Starts answering on a refusing candidate.
  void Listen(const std::string& candidate) {
    for (auto& s : sockets_) {
      if (Text(s.local_endpoint()) == candidate) {
        // An asio stream socket has no listen of its own, hence the system call on its handle.
        ASSERT_EQ(::listen(s.native_handle(), 16), 0);
      }
    }
  }
  // Stops answering on the candidate (its listener goes away).
  void Close(const std::string& candidate) {
    for (auto& a : acceptors_) {
      // The is_open check comes first because local_endpoint throws on an acceptor that was closed
      // earlier, such as a's when a test closes a and then c.
      if (a.is_open() && Text(a.local_endpoint()) == candidate) a.close();
    }
  }

 private:
  asio::io_context& io_;
  std::list<asio::ip::tcp::acceptor> acceptors_;
  std::list<asio::ip::tcp::socket> sockets_;
};

class AddressesTest : public ::testing::Test {
 protected:
  // Blocks until the dial is over: io_.run() returns once no work is left, and by then the
  // coroutine has filled out. The coroutine works on this function's locals by reference, so it
  // must finish before the function returns.
  flow::Result<Connection> Dial(const Addresses& addresses,
                                std::optional<flow::Duration> timeout = std::nullopt,
                                std::optional<flow::Duration> cancelAfter = std::nullopt) {
    std::optional<flow::Result<Connection>> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          Context ctx = Context::Background(io_.get_executor());
          if (timeout) ctx = Context::WithTimeout(ctx, *timeout);
          asio::steady_timer timer(io_);
          if (cancelAfter) {
            ctx = Context::WithCancel(ctx);
            timer.expires_after(*cancelAfter);
            timer.async_wait([ctx](std::error_code ec) {
              if (!ec) ctx.Cancel();
            });
          }
          out = co_await addresses.Dial(ctx);
          // A wait still pending would keep io_.run() going until cancelAfter had passed. Its
          // handler now gets an error and leaves ctx alone.
          timer.cancel();
        },
        asio::detached);
    io_.run();
    // After running out of work the io_context counts as stopped; without restart a second Dial in
    // the same test would return from run at once with out empty.
    io_.restart();
    return std::move(*out);
  }

  std::shared_ptr<Addresses> Make(std::vector<std::string> candidates) {
    // With 50 ms per attempt a silent candidate costs a test far less than the default two
    // seconds.
    auto made = Addresses::New(std::move(candidates), 50ms);
    EXPECT_TRUE(made);
    return *made;
  }

  // Declared before peers_, so it is destroyed after the sockets that use it.
  asio::io_context io_;
  Peers peers_{io_};
};

TEST_F(AddressesTest, NoCandidates) {
  EXPECT_EQ(Addresses::New({}).error().Message(), "the proxy has no address to dial");
}

TEST_F(AddressesTest, SilentCandidateGetsItsLimitThenTheNextAnswersAndIsPreferred) {
  const std::string a = peers_.Silent(), b = peers_.Answering(), c = peers_.Answering();
  auto addresses = Make({a, b, c});
  // The attempt on a ends at its own 50 ms limit while the caller's context is still live, so the
  // round goes on to b, index 1, and does not reach c.
  flow::Result<Connection> got = Dial(*addresses);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->candidate, b);
  EXPECT_EQ(addresses->Preferred(), 1);
  // b first now; it answers at once.
  got = Dial(*addresses);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->candidate, b);
}

TEST_F(AddressesTest, PreferredFirstThenTheOthersInListOrder) {
  const std::string a = peers_.Answering(), b = peers_.Refusing(), c = peers_.Answering();
  peers_.Close(a);
  auto addresses = Make({a, b, c});
  // The round starts at index 0: a is closed, b refuses and c answers, which makes 2 the
  // preference.
  flow::Result<Connection> got = Dial(*addresses);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->candidate, c);
  EXPECT_EQ(addresses->Preferred(), 2);

  // With c dead too the order is c, a, b: the last attempt, named in the error, is b's.
  peers_.Close(c);
  got = Dial(*addresses);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind(
                "none of 3 proxy addresses answered, the last one: dial tcp " + b + ": ", 0),
            0u)
      << got.error().Message();
  EXPECT_EQ(addresses->Preferred(), 2) << "failures never move the preference";
}

TEST_F(AddressesTest, PreferredIsTriedBeforeAnEarlierAnsweringCandidate) {
  const std::string a = peers_.Refusing(), b = peers_.Answering();
  auto addresses = Make({a, b});
  ASSERT_TRUE(Dial(*addresses));
  EXPECT_EQ(addresses->Preferred(), 1);
  peers_.Listen(a);  // a answers now, but b comes first
  flow::Result<Connection> got = Dial(*addresses);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->candidate, b);
}

TEST_F(AddressesTest, LastAttemptHasNoLimitOfItsOwn) {
  // The last candidate is silent: only the caller's deadline (well past the 50 ms attempt limit)
  // ends it, and that deadline is what the error reports.
  const std::string a = peers_.Refusing(), c = peers_.Silent();
  auto addresses = Make({a, c});
  flow::Result<Connection> got = Dial(*addresses, 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "none of 2 proxy addresses answered, the last one: dial tcp " + c +
                                       ": context deadline exceeded");
  // The timeout is still recognised through both layers of wrapping, Connect's and Dial's.
  EXPECT_TRUE(flow::IsTimeout(got.error()));
}

TEST_F(AddressesTest, ErrorsOfOneAndOfSeveralCandidates) {
  const std::string a = peers_.Refusing();
  // A lone candidate's error comes back without the "none of" prefix. The temporary from Make
  // lives to the end of this statement, and the dial is over by then.
  flow::Result<Connection> one = Dial(*Make({a}));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "dial tcp " + a + ": Connection refused");
  EXPECT_TRUE(one.error().Has(std::errc::connection_refused));

  const std::string b = peers_.Refusing(), c = peers_.Refusing();
  flow::Result<Connection> three = Dial(*Make({a, b, c}));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(),
            "none of 3 proxy addresses answered, the last one: dial tcp " + c + ": Connection refused");
  EXPECT_TRUE(three.error().Has(std::errc::connection_refused));
}

TEST_F(AddressesTest, CallerEndingDuringTheFirstAttemptStopsTheRound) {
  const std::string a = peers_.Silent(), b = peers_.Answering(), c = peers_.Answering();
  auto addresses = Addresses::New({a, b, c}, 10s);  // the attempt limit plays no part
  ASSERT_TRUE(addresses);
  // The cancel comes after 20 ms, while a is still being waited for, so the error names a although
  // b would have answered. The message counts all 3 addresses, not the one tried.
  flow::Result<Connection> got = Dial(**addresses, std::nullopt, 20ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "none of 3 proxy addresses answered, the last one: dial tcp " + a + ": context cancelled");
  EXPECT_EQ((*addresses)->Preferred(), 0);
}

TEST_F(AddressesTest, IPv6CandidateAndABadText) {
  // Needs an IPv6 loopback on the machine; without one, binding the acceptor throws.
  const std::string v6 = peers_.Answering("::1");
  flow::Result<Connection> got = Dial(*Make({v6}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->candidate, v6);
  // Host names are not resolved: parsing fails before a socket is opened.
  got = Dial(*Make({"proxy.test:1080"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "dial tcp proxy.test:1080: \"proxy.test\" is not an IP address");
}

TEST_F(AddressesTest, BoundDialKeepsTheAddressesAlive) {
  const std::string a = peers_.Answering();
  // Make's pointer is a temporary, so from here on only dial keeps the addresses alive.
  DialFunc dial = Addresses::Bind(Make({a}));
  std::optional<flow::Result<Connection>> out;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { out = co_await dial(Context::Background(io_.get_executor())); },
      asio::detached);
  io_.run();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->candidate, a);
}

}  // namespace
}  // namespace trelk::proxyaddr
