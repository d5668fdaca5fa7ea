/*
 * Checks what a guard does to a stream's deadlines, first on a recording stream and then on a real
 * loopback connection. The recording stream keeps the deadlines it accepts in order, so the last
 * entry tells whether the guard, the context's end or the finish acted last. Most of the tests do
 * not run the io_context, since cancelling reaches the stream within the Cancel call itself. The
 * TCP tests run it, because a real read has to be started and broken off there.
 */
#include "deadline/guard.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <vector>

#include "flow/tcp_stream.h"

namespace trelk::deadline {
namespace {

using namespace std::chrono_literals;
using flow::Clock;
using flow::Context;
using flow::Status;

// Records the deadlines it is given; can be told to refuse them.
class RecordingStream final : public flow::Stream {
 public:
  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    co_return std::unexpected(flow::Error("unused"));
  }
  asio::awaitable<Status> Write(std::span<const std::uint8_t>) override { co_return Status(); }
  asio::awaitable<Status> CloseWrite() override { co_return Status(); }
  void Close() override {}
  Status SetReadDeadline(std::optional<flow::TimePoint> d) override {
    // Only the read side can refuse, which is enough to make the whole guard fail.
    if (refuse) return std::unexpected(flow::ClosedError());
    reads.push_back(d);
    return {};
  }
  Status SetWriteDeadline(std::optional<flow::TimePoint> d) override {
    writes.push_back(d);
    return {};
  }

  bool refuse = false;
  std::vector<std::optional<flow::TimePoint>> reads, writes;
};

class GuardTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  Context root_ = Context::Background(io_.get_executor());
  RecordingStream stream_;
};

TEST_F(GuardTest, UsesTheContextDeadlineBeforeTheFallback) {
  // The context's deadline wins because it exists, not because 3s is less than 10s: the fallback
  // is taken only when the context has none.
  const Context ctx = Context::WithTimeout(root_, 3s);
  flow::Result<Finish> finish = Guard(ctx, stream_, 10s);
  ASSERT_TRUE(finish);
  ASSERT_EQ(stream_.reads.size(), 1u);
  EXPECT_EQ(stream_.reads[0], ctx.Deadline());
  EXPECT_EQ(stream_.writes[0], ctx.Deadline());
  EXPECT_TRUE((*finish)(Status()));
  EXPECT_EQ(stream_.reads.back(), std::nullopt);  // finish clears the deadline
  EXPECT_EQ(stream_.writes.back(), std::nullopt);
}

TEST_F(GuardTest, FallsBackWithoutAContextDeadline) {
  // The guard reads the clock at some moment between the two readings here, so its deadline is
  // bracketed and not compared for equality.
  const flow::TimePoint before = Clock::now();
  flow::Result<Finish> finish = Guard(root_, stream_, 10s);
  ASSERT_TRUE(finish);
  ASSERT_TRUE(stream_.reads[0]);
  EXPECT_GE(*stream_.reads[0], before + 10s);
  EXPECT_LE(*stream_.reads[0], Clock::now() + 10s);
}

TEST_F(GuardTest, RefusedDeadlineIsTheError) {
  stream_.refuse = true;
  flow::Result<Finish> finish = Guard(root_, stream_, 10s);
  ASSERT_FALSE(finish);
  EXPECT_TRUE(flow::IsClosed(finish.error()));
}

TEST_F(GuardTest, FinishAfterTheContextEnded) {
  struct Case {
    const char* name;
    Status result;
    flow::ErrorKind want;
  };
  // A finish replaces only a success: an operation that failed with an error of its own keeps it,
  // although the context has ended too.
  const Case cases[] = {
      {"success becomes the cancellation", Status(), flow::ErrorKind::kCancelled},
      {"an own error stays", std::unexpected(flow::Error(flow::ErrorKind::kTooLarge, "own")),
       flow::ErrorKind::kTooLarge},
  };
  for (const Case& c : cases) {
    const Context ctx = Context::WithCancel(root_);
    flow::Result<Finish> finish = Guard(ctx, stream_, 10s);
    ASSERT_TRUE(finish);
    ctx.Cancel();
    // The watch has already run inside Cancel, and its long-past instant has followed the 10s
    // deadline.
    EXPECT_EQ(stream_.reads.back(), kLongPast) << c.name;
    const Status got = (*finish)(c.result);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(c.want)) << c.name;
    EXPECT_EQ(stream_.reads.back(), std::nullopt) << c.name;
  }
}

TEST_F(GuardTest, FinishBeforeTheEndLeavesTheResultAndStopsTheWatch) {
  const Context ctx = Context::WithCancel(root_);
  flow::Result<Finish> finish = Guard(ctx, stream_, 10s);
  ASSERT_TRUE(finish);
  EXPECT_TRUE((*finish)(Status()));
  // Counted after the finish has made its own clearing call, so a further entry could only come
  // from the watch.
  const std::size_t calls = stream_.reads.size();
  ctx.Cancel();
  EXPECT_EQ(stream_.reads.size(), calls);  // the watch is gone
}

TEST_F(GuardTest, DeadlineExceededReplacesSuccess) {
  const Context ctx = Context::WithTimeout(root_, 1ms);
  flow::Result<Finish> finish = Guard(ctx, stream_, 10s);
  ASSERT_TRUE(finish);
  // The timeout needs the loop: run returns once the 1ms timer has fired, so the context has ended
  // before the finish is called.
  io_.run();
  const Status got = (*finish)(Status());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(flow::ErrorKind::kDeadlineExceeded));
}

TEST_F(GuardTest, TypedResultsPassThrough) {
  const Context ctx = Context::WithCancel(root_);
  flow::Result<Finish> finish = Guard(ctx, stream_, 10s);
  ASSERT_TRUE(finish);
  const flow::Result<int> got = (*finish)(flow::Result<int>(7));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

// A handshake over a real connection: the context's end breaks off its blocked read.
class GuardOverTcpTest : public GuardTest {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The client can connect before accept is called
    // because the listening socket queues the connection.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    near_ = std::make_unique<flow::TcpStream>(std::move(client));
    far_ = std::make_unique<flow::TcpStream>(acceptor.accept());
  }

  // Guards a read of the silent peer and returns the read's outcome and that of a finish given
  // no error of its own.
  std::pair<Status, Status> GuardedRead(const Context& ctx) {
    // The coroutine captures by reference; out and ctx outlive it because io_.run() returns only
    // once it has ended.
    std::pair<Status, Status> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          flow::Result<Finish> finish = Guard(ctx, *near_, 10s);
          if (!finish) {
            out.first = std::unexpected(finish.error());
            co_return;
          }
          std::uint8_t buffer[4];
          flow::Result<std::size_t> n = co_await near_->Read(buffer);
          out.first = n ? Status() : Status(std::unexpect, n.error());
          out.second = (*finish)(Status());
        },
        asio::detached);
    io_.run();
    return out;
  }

  // far_ stays open and sends nothing: were it closed, the read would end for that reason and not
  // by the deadline.
  std::unique_ptr<flow::TcpStream> near_, far_;
};

TEST_F(GuardOverTcpTest, AlreadyCancelledContextFailsTheFirstReadAtOnce) {
  const Context ctx = Context::WithCancel(root_);
  ctx.Cancel();
  const auto [read, finish] = GuardedRead(ctx);
  ASSERT_FALSE(read);
  // The read sees only a deadline that has passed, so it reports a timeout; the cancellation comes
  // from the finish, which asks the context.
  EXPECT_TRUE(flow::IsTimeout(read.error())) << read.error().Message();
  ASSERT_FALSE(finish);
  EXPECT_TRUE(finish.error().Is(flow::ErrorKind::kCancelled));
}

TEST_F(GuardOverTcpTest, CancelDuringABlockedReadBreaksItOff) {
  const Context ctx = Context::WithCancel(root_);
  asio::post(io_, [&] { ctx.Cancel(); });
  const auto [read, finish] = GuardedRead(ctx);
  ASSERT_FALSE(read);
  EXPECT_TRUE(flow::IsTimeout(read.error())) << read.error().Message();
  ASSERT_FALSE(finish);
  EXPECT_TRUE(finish.error().Is(flow::ErrorKind::kCancelled));
}

}  // namespace
}  // namespace trelk::deadline
