/*
 * Carries datagrams between a caller and the SOCKS5 relay, adding the protocol header on the way
 * out and decoding and stripping it on the way in. The session's coroutines share one State, and
 * each holds its own reference, so destroying the Session closes the sockets without freeing what
 * a suspended operation still uses. A watcher started by the constructor waits on the control
 * connection and closes the same State when that read ends. Operations look at the closed flag
 * before they start and again after a failure, so a shutdown is reported as closed and not as a
 * socket error.
 */
#include "socks5/session.h"

#include <sys/socket.h>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "flow/io_deadline.h"
#include "flow/task.h"
#include "log/log.h"
#include "socks5/wire.h"

namespace trelk::socks5 {
namespace {

// Receive buffers, reused so that steady traffic allocates nothing per datagram. Each thread
// keeps its own (the engine's thread, each check's), so taking and giving back needs no lock.
class PooledBuffer {
 public:
  PooledBuffer() {
    if (!Free().empty()) {
      // The move leaves a null pointer at the back of the list, which the pop then removes. Old
      // bytes are not cleared, so only the part that a receive has filled may be read.
      data_ = std::move(Free().back());
      Free().pop_back();
    } else {
      data_ = std::make_unique<std::uint8_t[]>(kDatagramBuffer);
    }
  }
  ~PooledBuffer() {
    // A buffer beyond the limit is freed with this object. The list keeps at most 64 buffers of
    // 4097 bytes, about 256 KiB for a thread.
    if (Free().size() < kKept) Free().push_back(std::move(data_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::span<std::uint8_t> span() { return {data_.get(), kDatagramBuffer}; }

 private:
  static constexpr std::size_t kKept = 64;
  static std::vector<std::unique_ptr<std::uint8_t[]>>& Free() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> free;
    return free;
  }
  std::unique_ptr<std::uint8_t[]> data_;
};

flow::Error TooLargeError() {
  return flow::Error(flow::ErrorKind::kTooLarge, "datagram is larger than the limit");
}

}  // namespace

struct Session::State {
  State(asio::ip::udp::socket r, std::unique_ptr<flow::Stream> c)
      : relay(std::move(r)), control(std::move(c)), readDeadline(relay.get_executor()) {}

  void Close() {
    if (closed) return;
    // Set before the sockets close, so that operations which the close wakes find the flag and a
    // second call returns at once.
    closed = true;
    std::error_code ignored;
    relay.close(ignored);
    readDeadline.Stop();
    control->Close();
  }

  asio::ip::udp::socket relay;
  std::unique_ptr<flow::Stream> control;
  flow::IoDeadline readDeadline;
  bool closed = false;
};

// Whatever ends a one-byte read on the control connection (data, its end, an error, our own
// close) ends the session: the proxy keeps the association only while that connection lives.
asio::awaitable<void> Session::watchControl(std::shared_ptr<State> s) {
  // The byte lives in the coroutine frame, as does the reference to the State, so both outlast the
  // Session while the read is pending. Closing the control stream ends the read and lets that
  // reference go.
  std::uint8_t byte;
  (void)co_await s->control->Read({&byte, 1});
  s->Close();
}

Session::Session(asio::ip::udp::socket relay, std::unique_ptr<flow::Stream> control)
    : state_(std::make_shared<State>(std::move(relay), std::move(control))) {
  flow::Spawn(state_->relay.get_executor(), watchControl(state_));
}

Session::~Session() { Close(); }

void Session::Close() { state_->Close(); }

flow::Status Session::SetReadDeadline(std::optional<flow::TimePoint> deadline) {
  if (state_->closed) return std::unexpected(flow::ClosedError());
  state_->readDeadline.Set(deadline);
  return {};
}

asio::awaitable<flow::Status> Session::WriteTo(std::span<const std::uint8_t> payload, flow::Target target) {
  const std::shared_ptr<State> s = state_;
  // Must come before the header is built: the name's length has to fit one byte, and the header
  // array has room for 255 name bytes and no more.
  if (target.Name.size() > kMaxName) {
    co_return std::unexpected(flow::Error("destination name is longer than 255 bytes"));
  }
  if (s->closed) co_return std::unexpected(flow::ClosedError());
  // Reserved (2 bytes), fragment 0, the destination; the payload follows in the same datagram.
  std::array<std::uint8_t, 3 + kMaxAddress> header{};
  // The header takes 3 + 7 = 10 bytes for an IPv4 target, 22 for IPv6 and at most 3 + 259 = 262
  // for a name.
  const std::size_t length = 3 + AppendAddress(std::span(header).subspan(3), target);
  // Both parts go out in one send, so they form one datagram without copying the payload. The
  // caller's payload must stay valid until the send completes.
  const std::array<asio::const_buffer, 2> datagram{asio::buffer(header.data(), length),
                                                   asio::buffer(payload.data(), payload.size())};
  std::error_code ec;
  co_await s->relay.async_send(datagram, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(s->closed ? flow::ClosedError() : flow::Error(ec));
  co_return flow::Status();
}

asio::awaitable<flow::Result<flow::Datagram>> Session::ReadFrom(std::span<std::uint8_t> buffer) {
  const std::shared_ptr<State> s = state_;
  PooledBuffer pooled;
  const std::span<std::uint8_t> space = pooled.span();
  for (;;) {
    if (s->closed) co_return std::unexpected(flow::ClosedError());
    if (s->readDeadline.Expired()) co_return std::unexpected(flow::TimeoutError());
    std::error_code ec;
    // MSG_TRUNC makes the call report the datagram's whole length, so a longer one is seen.
    const std::size_t n = co_await s->relay.async_receive(
        asio::buffer(space.data(), space.size()), MSG_TRUNC,
        asio::bind_cancellation_slot(s->readDeadline.Begin(), asio::redirect_error(asio::use_awaitable, ec)));
    // Runs after each receive, failed or not, so that each Begin is matched before the loop can go
    // round again.
    const bool timedOut = s->readDeadline.End();
    if (ec) {
      // Checked before the timeout, so a close wins when both have happened.
      if (s->closed) co_return std::unexpected(flow::ClosedError());
      if (timedOut) co_return std::unexpected(flow::TimeoutError());
      co_return std::unexpected(flow::Error(ec));
    }
    // The reported length can exceed the buffer, and taking first(n) would then run past its end.
    // A datagram of 4097 bytes passes; one of 4098 fails here.
    if (n > space.size()) co_return std::unexpected(TooLargeError());
    const std::span<const std::uint8_t> datagram = space.first(n);
    flow::Result<UDPReply> reply = DecodeUDPReply(datagram);
    if (!reply) {
      log::Errorf("udp: could not decode a relay reply (%d bytes): %v", n, reply.error());
      // One malformed datagram does not end the read. The loop checks the closed flag and the
      // deadline again before it waits for the next.
      continue;
    }
    const std::span<const std::uint8_t> payload = datagram.subspan(reply->payloadOffset);
    // The datagram has already left the socket, so its payload is lost to the caller and the next
    // call reads the one after it.
    if (payload.size() > buffer.size()) {
      co_return std::unexpected(TooLargeError());
    }
    std::memcpy(buffer.data(), payload.data(), payload.size());
    co_return flow::Datagram{payload.size(), reply->source};
  }
}

}  // namespace trelk::socks5
