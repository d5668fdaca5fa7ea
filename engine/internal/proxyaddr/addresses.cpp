/*
 * Opens a TCP connection to one of several candidate addresses, trying them one after another.
 * Dial picks the order and the time limit of each attempt; Connect makes a single attempt and puts
 * the candidate text in front of its error. The only state that changes after construction is the
 * index of the candidate that answered last. It is a relaxed atomic, so concurrent dials share it
 * without a lock and may overwrite each other's choice.
 */
#include "proxyaddr/addresses.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "flow/target.h"
#include "flow/tcp_stream.h"

namespace trelk::proxyaddr {
namespace {

// One plain TCP connection to a candidate, ended early by the context.
asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> Connect(flow::Context ctx,
                                                                     const std::string& candidate) {
  const auto fail = [&](const flow::Error& cause) {
    return std::unexpected(flow::Errorf("dial tcp %s: %w", candidate, cause));
  };
  const flow::Result<flow::AddrPort> endpoint = flow::ParseAddrPort(candidate);
  if (!endpoint) co_return fail(endpoint.error());
  if (std::optional<flow::Error> err = ctx.Err()) co_return fail(*err);
  asio::ip::tcp::socket socket(ctx.Executor());
  std::error_code ec;
  {
    flow::ContextCancellation cancel(ctx);
    co_await socket.async_connect(
        {endpoint->Addr, endpoint->Port},
        asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  // The context's own error wins over the socket's, which for a cancelled connect says only that
  // the operation was aborted and not whether a deadline or a cancel did it.
  if (ec) {
    if (std::optional<flow::Error> err = ctx.Err()) co_return fail(*err);
    co_return fail(flow::Error(ec));
  }
  // The connection carries relayed traffic: small writes go out at once.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::make_unique<flow::TcpStream>(std::move(socket));
}

asio::awaitable<flow::Result<Connection>> DialShared(std::shared_ptr<const Addresses> addresses,
                                                     flow::Context ctx) {
  co_return co_await addresses->Dial(std::move(ctx));
}

}  // namespace

flow::Result<std::shared_ptr<Addresses>> Addresses::New(std::vector<std::string> candidates,
                                                        flow::Duration attemptLimit) {
  if (candidates.empty()) return std::unexpected(flow::Error("the proxy has no address to dial"));
  return std::shared_ptr<Addresses>(new Addresses(std::move(candidates), attemptLimit));
}

asio::awaitable<flow::Result<Connection>> Addresses::Dial(flow::Context ctx) const {
  const std::int32_t count = static_cast<std::int32_t>(candidates_.size());
  std::int32_t first = preferred_.load(std::memory_order_relaxed);
  if (first < 0 || first >= count) first = 0;

  std::optional<flow::Error> last;
  // With three candidates and first = 2, k = 0, 1, 2 gives the indexes 2, 0, 1; with first = 1 it
  // gives 1, 0, 2.
  for (std::int32_t k = 0; k < count; ++k) {
    // The preferred candidate, then the others in list order.
    const std::int32_t index = k == 0 ? first : (k <= first ? k - 1 : k);
    const bool isLast = k == count - 1;
    // With a single candidate the first attempt is also the last, so attemptLimit_ is not applied.
    const flow::Context attempt = isLast ? ctx : flow::Context::WithTimeout(ctx, attemptLimit_);
    flow::Result<std::unique_ptr<flow::Stream>> stream = co_await Connect(attempt, candidates_[index]);
    if (stream) {
      preferred_.store(index, std::memory_order_relaxed);
      co_return Connection{std::move(*stream), candidates_[index]};
    }
    last = std::move(stream).error();
    // Asks the caller's ctx, not attempt: running out of the attempt's own limit moves on to the
    // next candidate, while an ended caller stops the round.
    if (ctx.Done()) break;
  }
  // last holds an error here, since New refuses an empty list and the loop has run at least once.
  if (count == 1) co_return std::unexpected(*last);
  co_return std::unexpected(
      flow::Errorf("none of %d proxy addresses answered, the last one: %w", count, *last));
}

DialFunc Addresses::Bind(std::shared_ptr<const Addresses> addresses) {
  // Not a coroutine itself: the shared pointer is copied into each call's coroutine frame, so it
  // outlives this function object if need be.
  return
      [addresses = std::move(addresses)](flow::Context ctx) { return DialShared(addresses, std::move(ctx)); };
}

}  // namespace trelk::proxyaddr
