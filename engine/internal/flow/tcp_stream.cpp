#include "flow/tcp_stream.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace trelk::flow {

// One direction's deadline: a timer that, while an operation is pending, cancels that operation
// (and only that one) when the deadline passes.
struct Direction {
  explicit Direction(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  asio::cancellation_signal signal;
  std::optional<TimePoint> deadline;
  bool pending = false;
  bool timed_out = false;
  std::uint64_t generation = 0;  // tells a stale timer handler from the current one
};

struct TcpStream::State : std::enable_shared_from_this<TcpStream::State> {
  explicit State(asio::ip::tcp::socket s)
      : socket(std::move(s)), read(socket.get_executor()), write(socket.get_executor()) {}

  bool Expired(const Direction& d) const { return d.deadline && *d.deadline <= Clock::now(); }

  // (Re)arms the direction's timer for its pending operation.
  void Arm(Direction& d) {
    ++d.generation;
    d.timer.cancel();
    if (!d.pending || !d.deadline) return;
    if (Expired(d)) {
      d.timed_out = true;
      d.signal.emit(asio::cancellation_type::terminal);
      return;
    }
    d.timer.expires_at(*d.deadline);
    d.timer.async_wait([weak = weak_from_this(), &d, generation = d.generation](std::error_code ec) {
      const std::shared_ptr<State> self = weak.lock();
      if (ec || !self || d.generation != generation || !d.pending) return;
      d.timed_out = true;
      d.signal.emit(asio::cancellation_type::terminal);
    });
  }

  void Begin(Direction& d) {
    d.pending = true;
    d.timed_out = false;
    Arm(d);
  }

  // Ends an operation and turns its code into the stream's error.
  std::optional<Error> End(Direction& d, std::error_code ec) {
    d.pending = false;
    ++d.generation;
    d.timer.cancel();
    if (!ec) return std::nullopt;
    if (closed) return ClosedError();
    if (d.timed_out) return TimeoutError();
    if (ec == asio::error::eof) return EndOfStreamError();
    return Error(ec);
  }

  void Close() {
    if (closed) return;
    closed = true;
    std::error_code ignored;
    socket.close(ignored);
    read.timer.cancel();
    write.timer.cancel();
  }

  asio::ip::tcp::socket socket;
  Direction read;
  Direction write;
  bool closed = false;
};

TcpStream::TcpStream(asio::ip::tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

TcpStream::~TcpStream() { state_->Close(); }

asio::awaitable<Result<std::size_t>> TcpStream::Read(std::span<std::uint8_t> buffer) {
  const std::shared_ptr<State> s = state_;
  if (s->closed) co_return std::unexpected(ClosedError());
  if (s->Expired(s->read)) co_return std::unexpected(TimeoutError());
  s->Begin(s->read);
  std::error_code ec;
  const std::size_t n = co_await s->socket.async_read_some(
      asio::buffer(buffer.data(), buffer.size()),
      asio::bind_cancellation_slot(s->read.signal.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  if (std::optional<Error> err = s->End(s->read, ec)) co_return std::unexpected(*err);
  co_return n;
}

asio::awaitable<Status> TcpStream::Write(std::span<const std::uint8_t> data) {
  const std::shared_ptr<State> s = state_;
  if (s->closed) co_return std::unexpected(ClosedError());
  if (s->Expired(s->write)) co_return std::unexpected(TimeoutError());
  s->Begin(s->write);
  std::error_code ec;
  co_await asio::async_write(
      s->socket, asio::buffer(data.data(), data.size()),
      asio::bind_cancellation_slot(s->write.signal.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  if (std::optional<Error> err = s->End(s->write, ec)) co_return std::unexpected(*err);
  co_return Status();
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
  state_->read.deadline = deadline;
  state_->Arm(state_->read);
  return {};
}

Status TcpStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  if (state_->closed) return std::unexpected(ClosedError());
  state_->write.deadline = deadline;
  state_->Arm(state_->write);
  return {};
}

asio::ip::tcp::socket& TcpStream::socket() { return state_->socket; }

}  // namespace trelk::flow
