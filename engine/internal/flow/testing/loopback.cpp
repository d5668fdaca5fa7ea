/*
 * Sets up loopback TCP peers and drives test coroutines to their end. ConnectedPair builds on
 * ListenOnLoopback, and RoundTrip and ReadAll work on any Stream. RunToEnd leaves the io_context
 * ready for another run, so a test can call it repeatedly.
 */
#include "flow/testing/loopback.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <vector>

namespace trelk::flow::testing {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  // A view, not a copy: the text must outlive every use of the span.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

asio::ip::tcp::acceptor ListenOnLoopback(asio::io_context& io) {
  return asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
}

std::string AddressOf(const asio::ip::tcp::acceptor& listener) {
  return "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
}

Target TargetOf(const asio::ip::tcp::acceptor& listener) {
  return Target::OfAddr(asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port());
}

std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> ConnectedPair(asio::io_context& io) {
  asio::ip::tcp::acceptor listener = ListenOnLoopback(io);
  asio::ip::tcp::socket client(io);
  // A blocking connect can finish before accept is called, because the system completes the
  // connection in the listener's queue.
  client.connect(listener.local_endpoint());
  auto connecting = std::make_unique<TcpStream>(std::move(client));
  return {std::move(connecting), std::make_unique<TcpStream>(listener.accept())};
}

void RunToEnd(asio::io_context& io, const std::function<asio::awaitable<void>()>& body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        // Reached only when body returned normally; detached drops an exception, so the flag is
        // what reveals one.
        done = true;
      },
      asio::detached);
  io.run();
  // run() leaves the context stopped once it is out of work, and a later run() would return at
  // once without this.
  io.restart();
  ASSERT_TRUE(done) << "the test's coroutine did not reach its end";
}

asio::awaitable<std::pair<std::string, Error>> ReadAll(Stream& stream, std::size_t stopAt) {
  std::string got;
  // Off the coroutine frame: with it in the frame g++ 12 warns falsely of a mismatched delete.
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    Result<std::size_t> n = co_await stream.Read(buffer);
    if (!n) co_return std::pair{std::move(got), std::move(n).error()};
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // Nothing is cut off: the last read may carry the text past stopAt.
    if (got.size() >= stopAt) co_return std::pair{std::move(got), Error("stopped")};
  }
}

asio::awaitable<std::string> RoundTrip(Stream& stream, std::string_view text) {
  if (!co_await stream.Write(Bytes(text))) co_return "(write failed)";
  std::string got;
  std::uint8_t buffer[256];
  while (got.size() < text.size()) {
    Result<std::size_t> n = co_await stream.Read(buffer);
    if (!n) co_return got + "(" + n.error().Message() + ")";
    got.append(reinterpret_cast<char*>(buffer), *n);
  }
  co_return got;
}

}  // namespace trelk::flow::testing
