// Scaffolding for tests that talk to their own peers over loopback TCP: a listener on a free
// port, a connected pair of streams, an echo peer, a runner for the test's coroutine and the
// reading and writing that those tests share.
#ifndef TRELK_FLOW_TESTING_LOOPBACK_H
#define TRELK_FLOW_TESTING_LOOPBACK_H

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flow/error.h"
#include "flow/stream.h"
#include "flow/target.h"
#include "flow/tcp_stream.h"

namespace trelk::flow::testing {

// The bytes of a text, for Write.
std::span<const std::uint8_t> Bytes(std::string_view text);

// A listener on 127.0.0.1 at a port the system picked.
asio::ip::tcp::acceptor ListenOnLoopback(asio::io_context& io);
// Where the listener is: "127.0.0.1:port", as a proxy address.
std::string AddressOf(const asio::ip::tcp::acceptor& listener);
// Where the listener is, as a target to reach through a proxy.
Target TargetOf(const asio::ip::tcp::acceptor& listener);

// Two streams connected to each other over loopback: the connecting side, then the accepted one.
std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> ConnectedPair(asio::io_context& io);

// Runs body on io until io runs out of work, then readies io for the next run. The test fails
// when body did not reach its end.
void RunToEnd(asio::io_context& io, const std::function<asio::awaitable<void>()>& body);

// Reads until the stream ends or fails, or until at least stopAt bytes came (the error is then
// "stopped"); what came and the error that ended it.
asio::awaitable<std::pair<std::string, Error>> ReadAll(Stream& stream, std::size_t stopAt = SIZE_MAX);

// Writes text and reads as many bytes back; a failure shows in the result as "(write failed)"
// or the bytes read so far followed by "(the error)".
asio::awaitable<std::string> RoundTrip(Stream& stream, std::string_view text);

// Sends back whatever comes on an Asio stream (a socket, a TLS stream) until the peer ends its
// side or the connection fails.
template <class S>
asio::awaitable<void> Echo(S& stream) {
  // Off the coroutine frame: with it in the frame g++ 12 warns falsely of a mismatched delete.
  std::vector<char> buffer(8192);
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(stream, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace trelk::flow::testing

#endif
