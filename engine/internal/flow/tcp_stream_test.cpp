/*
 * Checks TcpStream over real loopback sockets: half-close, non-blocking calls, deadlines, closing
 * and end of stream. The fixture holds one io_context and a connected pair, a_ being the
 * connecting side and b_ the accepted one. Test bodies are coroutines that Run drives until the
 * io_context has no work left, so WriteNow and ReadNow can also be called between two runs on the
 * same pair. What must happen while a read is pending is posted to the io_context just before that
 * read is awaited.
 */
#include "flow/tcp_stream.h"

#include <gtest/gtest.h>

#include "flow/testing/loopback.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace trelk::flow {
namespace {

using namespace std::chrono_literals;

using testing::Bytes;

// Two TcpStreams connected over loopback.
class TcpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }

  // A fresh pair in a_ and b_.
  void Connect() { std::tie(a_, b_) = testing::ConnectedPair(io_); }

  void Run(const std::function<asio::awaitable<void>()>& body) { testing::RunToEnd(io_, body); }

  // Declared before the streams: members are destroyed in reverse order, so the sockets go before
  // the context they run on.
  asio::io_context io_;
  std::unique_ptr<TcpStream> a_, b_;
};

TEST_F(TcpStreamTest, HalfCloseDeliversEndOfStreamAndKeepsTheOtherWay) {
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a_->Write(Bytes("ping")));
    EXPECT_TRUE(co_await a_->CloseWrite());
    // ReadAll returns only at an end or a failure, so the CloseWrite above is what lets it finish.
    auto [got, end] = co_await testing::ReadAll(*b_);
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE(end.Is(ErrorKind::kEndOfStream)) << end.Message();
    // b_ has seen the end of a_'s bytes, yet its own sending direction must still be open.
    EXPECT_TRUE(co_await b_->Write(Bytes("pong")));
    std::uint8_t buffer[16];
    Result<std::size_t> n = co_await a_->Read(buffer);
    EXPECT_TRUE(n && *n == 4);
  });
}

TEST_F(TcpStreamTest, ReadReadyTellsWhetherBytesHaveArrived) {
  Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(b_->ReadReady());
    EXPECT_TRUE(co_await a_->Write(Bytes("ping")));
    // Half the size of "ping": the first Read takes 2 of the 4 bytes and leaves 2 for ReadReady to
    // find, and the second Read takes those.
    std::uint8_t buffer[2];
    Result<std::size_t> n = co_await b_->Read(buffer);  // returns once the bytes are there
    EXPECT_TRUE(n && *n == 2);
    EXPECT_TRUE(b_->ReadReady());
    n = co_await b_->Read(buffer);
    EXPECT_TRUE(n && *n == 2);
    EXPECT_FALSE(b_->ReadReady());
    b_->Close();
    EXPECT_FALSE(b_->ReadReady());
  });
}

// WriteNow sends what the socket takes without waiting, in one call for several pieces: 0 once its
// buffers are full, and the bytes arrive whole and in order.
TEST_F(TcpStreamTest, WriteNowTakesWhatTheSocketTakesAtOnce) {
  const std::string first = "ab", second = "cd";
  const std::span<const std::uint8_t> pieces[] = {Bytes(first), Bytes(second)};
  Result<std::size_t> taken = a_->WriteNow(pieces);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 4u);
  // Nobody reads from b_ while this loop runs, so 64 KiB blocks pile up in the socket buffers
  // until they are full.
  const std::string block(64 << 10, 'z');
  const std::span<const std::uint8_t> blocks[] = {Bytes(block)};
  std::size_t sent = 4;
  // The bound keeps a socket that never fills from looping forever: 10000 blocks of 64 KiB are 625
  // MiB.
  for (int i = 0; i < 10000; ++i) {
    taken = a_->WriteNow(blocks);
    ASSERT_TRUE(taken);
    if (*taken == 0) break;
    // The socket may take only part of a block, so the total is built from the counts it returned;
    // it starts at 4 for "ab" and "cd".
    sent += *taken;
  }
  EXPECT_EQ(*taken, 0u) << "the socket never filled";
  Run([&]() -> asio::awaitable<void> {
    // The end of the stream queues behind the bytes already taken, so ReadAll gets all of them
    // before it stops.
    EXPECT_TRUE(co_await a_->CloseWrite());
    auto [got, end] = co_await testing::ReadAll(*b_);
    EXPECT_EQ(got.size(), sent);
    EXPECT_EQ(got.substr(0, 5), "abcdz");
  });
  a_->Close();
  // On a closed stream the call is an error, which a caller can tell from the 0 of a full socket.
  EXPECT_FALSE(a_->WriteNow(pieces));
}

// ReadNow takes what has arrived into several pieces in one call, 0 when nothing is there; the
// end of the stream is left for Read to report.
TEST_F(TcpStreamTest, ReadNowTakesWhatHasArrived) {
  // Room for 3 + 8 = 11 bytes. Of the 9 in "ping-pong" one goes to the awaited Read, so 8 are
  // left: "ing" fills the first piece and "-pong" takes 5 of the second.
  std::uint8_t first[3], second[8];
  const std::span<std::uint8_t> pieces[] = {first, second};
  Result<std::size_t> got = b_->ReadNow(pieces);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a_->Write(Bytes("ping-pong")));
    EXPECT_TRUE(co_await a_->CloseWrite());
    std::uint8_t one[1];
    EXPECT_TRUE(co_await b_->Read(one));  // returns once the bytes are there
  });
  got = b_->ReadNow(pieces);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 3) + std::string(reinterpret_cast<char*>(second), 5),
            "ing-pong");
  // The peer has already ended its side, but ReadNow still answers 0, just as for a quiet
  // connection; only the Read below tells the two apart.
  got = b_->ReadNow(pieces);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  Run([&]() -> asio::awaitable<void> {
    std::uint8_t one[1];
    Result<std::size_t> n = co_await b_->Read(one);
    EXPECT_TRUE(!n && n.error().Is(ErrorKind::kEndOfStream));
  });
  b_->Close();
  EXPECT_FALSE(b_->ReadNow(pieces));
}

TEST_F(TcpStreamTest, PastDeadlineFailsAtOnceAndClearingIt) {
  Run([&]() -> asio::awaitable<void> {
    // One call sets both directions: the Read and the Write below each time out.
    EXPECT_TRUE(b_->SetDeadline(Clock::now() - 1s));
    std::uint8_t buffer[4];
    Result<std::size_t> n = co_await b_->Read(buffer);
    EXPECT_TRUE(!n && IsTimeout(n.error()));
    Status w = co_await b_->Write(Bytes("x"));
    EXPECT_TRUE(!w && IsTimeout(w.error()));
    EXPECT_TRUE(b_->SetDeadline(std::nullopt));
    EXPECT_TRUE(co_await a_->Write(Bytes("y")));
    n = co_await b_->Read(buffer);
    EXPECT_TRUE(n && *n == 1);
  });
}

TEST_F(TcpStreamTest, DeadlineMovedIntoThePastBreaksAPendingRead) {
  Run([&]() -> asio::awaitable<void> {
    // An hour cannot pass during the test, so the time-out can only come from the deadline being
    // moved.
    EXPECT_TRUE(b_->SetReadDeadline(Clock::now() + 1h));
    // The posted handler cannot run before this coroutine suspends, which is in the Read below;
    // the deadline therefore changes under a pending operation.
    asio::post(io_, [&] { ASSERT_TRUE(b_->SetReadDeadline(Clock::now() - 1s)); });
    std::uint8_t buffer[4];
    Result<std::size_t> n = co_await b_->Read(buffer);
    EXPECT_TRUE(!n && IsTimeout(n.error()));
    // The write side has its own deadline and still works.
    EXPECT_TRUE(co_await b_->Write(Bytes("ok")));
  });
}

TEST_F(TcpStreamTest, ShortDeadlinePassesDuringARead) {
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(b_->SetReadDeadline(Clock::now() + 5ms));
    std::uint8_t buffer[4];
    Result<std::size_t> n = co_await b_->Read(buffer);
    EXPECT_TRUE(!n && IsTimeout(n.error()));
  });
}

TEST_F(TcpStreamTest, CloseBreaksAPendingRead) {
  Run([&]() -> asio::awaitable<void> {
    asio::post(io_, [&] { b_->Close(); });
    std::uint8_t buffer[4];
    Result<std::size_t> n = co_await b_->Read(buffer);
    EXPECT_TRUE(!n && IsClosed(n.error()));
    // A second Close must do no harm, and later calls must fail as closed.
    b_->Close();
    EXPECT_FALSE(b_->SetDeadline(std::nullopt));
    Status w = co_await b_->Write(Bytes("x"));
    EXPECT_TRUE(!w && IsClosed(w.error()));
  });
}

TEST_F(TcpStreamTest, PeerCloseIsEndOfStream) {
  Run([&]() -> asio::awaitable<void> {
    a_.reset();
    std::uint8_t buffer[4];
    Result<std::size_t> n = co_await b_->Read(buffer);
    EXPECT_TRUE(!n && n.error().Is(ErrorKind::kEndOfStream));
  });
}

TEST_F(TcpStreamTest, EndOfStreamIsReportedAgainOnEveryLaterRead) {
  struct Ending {
    const char* what;
    // Takes the owning pointer by reference so that an ending can destroy the peer with reset().
    std::function<asio::awaitable<void>(std::unique_ptr<TcpStream>&)> end;
  };
  const std::vector<Ending> endings = {
      {"peer ended its side",
       [](std::unique_ptr<TcpStream>& peer) -> asio::awaitable<void> {
         EXPECT_TRUE(co_await peer->CloseWrite());
       }},
      {"peer closed",
       [](std::unique_ptr<TcpStream>& peer) -> asio::awaitable<void> {
         peer.reset();
         co_return;
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    // The case before has ended or destroyed a_, so each case needs a new pair.
    Connect();
    Run([&]() -> asio::awaitable<void> {
      // A guard, not a measurement: a read that would wait forever ends as a time-out instead.
      EXPECT_TRUE(b_->SetReadDeadline(Clock::now() + 30s));
      co_await e.end(a_);
      std::uint8_t buffer[4];
      for (int read = 1; read <= 3; ++read) {
        Result<std::size_t> n = co_await b_->Read(buffer);
        EXPECT_TRUE(!n && n.error().Is(ErrorKind::kEndOfStream))
            << "read " << read << ": " << (n ? "data" : n.error().Message());
      }
    });
  }
}

TEST_F(TcpStreamTest, ReadFullGathersPiecesAndFailsOnAnEarlyEnd) {
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a_->Write(Bytes("ab")));
    asio::post(io_, [&] {
      asio::co_spawn(
          io_, [&]() -> asio::awaitable<void> { (void)co_await a_->Write(Bytes("cde")); }, asio::detached);
    });
    // Five bytes are written in two parts, 2 + 3. The first ReadFull needs both parts to fill 4
    // bytes and leaves "e" for the second.
    std::uint8_t buffer[4];
    EXPECT_TRUE(co_await ReadFull(*b_, buffer));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    EXPECT_TRUE(co_await a_->CloseWrite());
    Status rest = co_await ReadFull(*b_, buffer);  // one byte left, then the end
    EXPECT_TRUE(!rest && rest.error().Is(ErrorKind::kEndOfStream));
  });
}

}  // namespace
}  // namespace trelk::flow
