/*
 * Adapts the stack's TCP and UDP connections to the engine's interfaces, mostly by forwarding
 * calls and translating errors. The TCP side keeps its own closed flag and checks it at the start
 * of each operation, so after Close the stack's stream is not touched again. The UDP side keeps no
 * such state and only borrows its connection, which must outlive it.
 */
#include "tunnel/stream.h"

#include "netstack/stack/error.h"

namespace trelk::tunnel {
namespace {

// Gives a closed connection the engine's own error, so callers meet one kind whether the flag or
// the stack noticed it; other codes pass through unchanged.
flow::Error Convert(std::error_code code) {
  if (code == netstack::Errc::kClosed) return flow::ClosedError();
  return flow::Error(code);
}

}  // namespace

asio::awaitable<flow::Result<std::size_t>> StackStream::Read(std::span<std::uint8_t> buffer) {
  if (closed_) co_return std::unexpected(flow::ClosedError());
  auto n = co_await stream_.Read(buffer);
  if (!n) co_return std::unexpected(Convert(n.error()));
  // The stack reports the peer's end as a read of zero bytes, whereas the engine's streams report
  // it as an error.
  if (*n == 0) co_return std::unexpected(flow::EndOfStreamError());
  co_return *n;
}

asio::awaitable<flow::Status> StackStream::Write(std::span<const std::uint8_t> data) {
  return WriteAll(data, false);
}

asio::awaitable<flow::Status> StackStream::WriteMore(std::span<const std::uint8_t> data) {
  return WriteAll(data, true);
}

// The stack may take only part of the data, so the rest is offered again: of 10 bytes with 4
// taken, the next round sends the last 6. The caller's bytes must stay valid until this finishes.
asio::awaitable<flow::Status> StackStream::WriteAll(std::span<const std::uint8_t> data, bool more) {
  if (closed_) co_return std::unexpected(flow::ClosedError());
  while (!data.empty()) {
    auto n = co_await stream_.Write(data, more);
    if (!n) co_return std::unexpected(Convert(n.error()));
    data = data.subspan(*n);
  }
  co_return flow::Status{};
}

std::array<std::span<const std::uint8_t>, 2> StackStream::Received() {
  if (closed_) return {};
  const auto [first, second] = stream_.Received();
  return {first, second};
}

void StackStream::Consume(std::size_t bytes) {
  if (!closed_) stream_.Consume(bytes);
}

std::array<std::span<std::uint8_t>, 2> StackStream::Room() {
  if (closed_) return {};
  const auto [first, second] = stream_.Room();
  return {first, second};
}

void StackStream::Commit(std::size_t bytes, bool more) {
  if (!closed_) stream_.Commit(bytes, more);
}

asio::awaitable<flow::Status> StackStream::CloseWrite() {
  if (closed_) co_return std::unexpected(flow::ClosedError());
  if (auto s = stream_.CloseWrite(); !s) co_return std::unexpected(Convert(s.error()));
  co_return flow::Status{};
}

void StackStream::Close() {
  if (closed_) return;
  // Set first, so a second Close returns early.
  closed_ = true;
  stream_.Close();
}

flow::Status StackStream::SetReadDeadline(std::optional<flow::TimePoint> deadline) {
  if (closed_) return std::unexpected(flow::ClosedError());
  stream_.SetReadDeadline(deadline);
  return {};
}

flow::Status StackStream::SetWriteDeadline(std::optional<flow::TimePoint> deadline) {
  if (closed_) return std::unexpected(flow::ClosedError());
  stream_.SetWriteDeadline(deadline);
  return {};
}

asio::awaitable<flow::Result<std::size_t>> StackPacketConn::Read(std::span<std::uint8_t> buffer) {
  auto n = co_await conn_.Read(buffer);
  if (!n) co_return std::unexpected(Convert(n.error()));
  // Zero is passed on here, since an empty datagram is valid and does not end the flow.
  co_return *n;
}

flow::Status StackPacketConn::Write(std::span<const std::uint8_t> datagram) {
  if (auto n = conn_.Write(datagram); !n) return std::unexpected(Convert(n.error()));
  return {};
}

}  // namespace trelk::tunnel
