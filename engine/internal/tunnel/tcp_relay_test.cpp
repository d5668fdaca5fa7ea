#include "tunnel/tcp_relay.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <string>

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

TEST(BufferPoolTest, ReusesAGivenBuffer) {
  BufferPool pool;
  std::unique_ptr<RelayBuffer> first = pool.Take();
  RelayBuffer* raw = first.get();
  pool.Give(std::move(first));
  EXPECT_EQ(pool.Take().get(), raw);
  EXPECT_NE(pool.Take().get(), nullptr);
}

}  // namespace
}  // namespace trelk::tunnel
