#include "flow/tcp_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "flow/io_deadline.h"

namespace trelk::flow {

struct TcpStream::State {
  explicit State(asio::ip::tcp::socket s)
      : socket(std::move(s)), read(socket.get_executor()), write(socket.get_executor()) {}

  // Ends an operation and turns its code into the stream's error.
  std::optional<Error> End(IoDeadline& d, std::error_code ec) {
    const bool timedOut = d.End();
    if (!ec) return std::nullopt;
    if (closed) return ClosedError();
    if (timedOut) return TimeoutError();
    if (ec == asio::error::eof) return EndOfStreamError();
    return Error(ec);
  }

  void Close() {
    if (closed) return;
    closed = true;
    std::error_code ignored;
    socket.close(ignored);
    read.Stop();
    write.Stop();
  }

  asio::ip::tcp::socket socket;
  IoDeadline read;
  IoDeadline write;
  bool closed = false;
  // The peer's FIN was read. Nothing can follow it, and Asio parks a read that comes after an end
  // it has already reported until the socket signals again, which it never does; so every later
  // read is answered here.
  bool ended = false;
  // Bytes known to wait in the socket: what it last said it held, less what was read since.
  std::size_t waiting = 0;
};

TcpStream::TcpStream(asio::ip::tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

TcpStream::~TcpStream() { state_->Close(); }

asio::awaitable<Result<std::size_t>> TcpStream::Read(std::span<std::uint8_t> buffer) {
  const std::shared_ptr<State> s = state_;
  if (s->closed) co_return std::unexpected(ClosedError());
  if (s->ended) co_return std::unexpected(EndOfStreamError());
  if (s->read.Expired()) co_return std::unexpected(TimeoutError());
  std::error_code ec;
  const std::size_t n = co_await s->socket.async_read_some(
      asio::buffer(buffer.data(), buffer.size()),
      asio::bind_cancellation_slot(s->read.Begin(), asio::redirect_error(asio::use_awaitable, ec)));
  if (std::optional<Error> err = s->End(s->read, ec)) {
    if (err->Is(ErrorKind::kEndOfStream)) s->ended = true;
    s->waiting = 0;
    co_return std::unexpected(*err);
  }
  s->waiting -= std::min(s->waiting, n);
  co_return n;
}

asio::awaitable<Status> TcpStream::Write(std::span<const std::uint8_t> data) {
  const std::shared_ptr<State> s = state_;
  if (s->closed) co_return std::unexpected(ClosedError());
  if (s->write.Expired()) co_return std::unexpected(TimeoutError());
  std::error_code ec;
  co_await asio::async_write(
      s->socket, asio::buffer(data.data(), data.size()),
      asio::bind_cancellation_slot(s->write.Begin(), asio::redirect_error(asio::use_awaitable, ec)));
  if (std::optional<Error> err = s->End(s->write, ec)) co_return std::unexpected(*err);
  co_return Status();
}

namespace {

// One call that must not wait (`call` with a message over the non-empty pieces, past the first
// four of which the rest is left for the next one): the bytes it moved, 0 when there were none to
// move or it would have had to wait.
template <class Byte, class Call>
Result<std::size_t> AtOnce(std::span<const std::span<Byte>> pieces, Call call) {
  std::array<iovec, 4> vectors{};
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (count == vectors.size()) break;
    vectors[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  const ssize_t moved = call(&message);
  if (moved >= 0) return static_cast<std::size_t>(moved);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return std::unexpected(Error(std::error_code(errno, std::system_category())));
}

}  // namespace

Result<std::size_t> TcpStream::ReadNow(std::span<const std::span<std::uint8_t>> pieces) {
  const std::shared_ptr<State> s = state_;
  if (s->closed) return std::unexpected(ClosedError());
  if (s->ended) return 0;  // the end is for Read to report
  if (s->read.Expired()) return std::unexpected(TimeoutError());
  const int fd = s->socket.native_handle();
  // 0 bytes: the peer's FIN, which the next Read reports.
  const Result<std::size_t> got = AtOnce(pieces, [fd](msghdr* m) { return ::recvmsg(fd, m, MSG_DONTWAIT); });
  if (got) s->waiting -= std::min(s->waiting, *got);
  return got;
}

Result<std::size_t> TcpStream::WriteNow(std::span<const std::span<const std::uint8_t>> pieces) {
  const std::shared_ptr<State> s = state_;
  if (s->closed) return std::unexpected(ClosedError());
  if (s->write.Expired()) return std::unexpected(TimeoutError());
  const int fd = s->socket.native_handle();
  return AtOnce(pieces, [fd](msghdr* m) { return ::sendmsg(fd, m, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

bool TcpStream::ReadReady() const {
  if (state_->waiting > 0) return true;
  if (state_->closed) return false;
  std::error_code ec;
  state_->waiting = state_->socket.available(ec);
  if (ec) state_->waiting = 0;
  return state_->waiting > 0;
}

asio::awaitable<Status> TcpStream::CloseWrite() {
  if (state_->closed) co_return std::unexpected(ClosedError());
  std::error_code ec;
  state_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(Error(ec));
  co_return Status();
}

void TcpStream::Close() { state_->Close(); }

Status TcpStream::SetReadDeadline(std::optional<TimePoint> deadline) {
  if (state_->closed) return std::unexpected(ClosedError());
  state_->read.Set(deadline);
  return {};
}

Status TcpStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  if (state_->closed) return std::unexpected(ClosedError());
  state_->write.Set(deadline);
  return {};
}

asio::ip::tcp::socket& TcpStream::socket() { return state_->socket; }

}  // namespace trelk::flow
