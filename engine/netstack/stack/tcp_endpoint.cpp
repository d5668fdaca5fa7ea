/*
 * Joins coroutine callers to one TCP connection machine. Calls act on the machine and, while the
 * stack is attached, mostly end in AfterTcpCall so that the stack can follow up; the machine's
 * events wake the reading or writing task. A woken task checks all its conditions again, so a
 * needless wake does no harm. Open has to run before reads, writes or closes, since these use
 * conn_ unchecked. Once Detach has cleared stack_, the machine stays, and bytes already received
 * can still be read.
 */
#include "netstack/stack/tcp_endpoint.h"

#include "netstack/stack/error.h"
#include "netstack/stack/stack.h"

namespace netstack {

namespace {

std::unexpected<std::error_code> Fail(std::error_code e) { return std::unexpected(e); }

}  // namespace

TcpEndpoint::TcpEndpoint(Stack& stack, const FlowId& id)
    : stack_(&stack), id_(id), reader_(stack.Executor()), writer_(stack.Executor()) {}

TcpEndpoint::~TcpEndpoint() = default;

void TcpEndpoint::Open(const tcp::Segment& syn, const tcp::Config& config) {
  keepalive_ = config.keepalive;
  tcp::Callbacks callbacks;
  // The callbacks hold a bare `this`: the endpoint owns the connection they go into, and a shared
  // pointer would make a cycle.
  callbacks.output = [this](const tcp::Segment& s) {
    if (stack_ != nullptr) stack_->SendTcp(id_, s, this);
  };
  callbacks.notify = [this](unsigned events) { OnEvents(events); };
  conn_ = std::make_unique<tcp::Connection>(syn, Clock::now(), config, std::move(callbacks));
  conn_->SetMaySend([this] { return stack_ == nullptr || stack_->MaySend(*this); });
}

void TcpEndpoint::OnEvents(unsigned events) {
  // A handshake that fails shows up as kClosed without kEstablished, so both must end the
  // in-flight count.
  if (events & (tcp::event::kEstablished | tcp::event::kClosed)) {
    if (in_flight_ && stack_ != nullptr) stack_->HandshakeEnded(*this);
  }
  if (events & (tcp::event::kReadable | tcp::event::kClosed)) reader_.Wake();
  // kEstablished wakes the writer because Write queues nothing while the state is kSynReceived.
  if (events & (tcp::event::kWritable | tcp::event::kEstablished | tcp::event::kClosed)) writer_.Wake();
}

// The order decides which reason wins: the user's own close, then the stack's, then the
// connection's. A connection that closed without an error still yields kClosed, so callers cannot
// wait on it forever.
std::optional<std::error_code> TcpEndpoint::Failure() const {
  if (closed_) return make_error_code(Errc::kClosed);
  if (detached_) return make_error_code(Errc::kStackClosed);
  if (conn_->state() != tcp::State::kClosed) return std::nullopt;
  switch (conn_->error()) {
    case tcp::Error::kReset:
      return make_error_code(Errc::kConnectionReset);
    case tcp::Error::kTimedOut:
      return make_error_code(Errc::kConnectionTimedOut);
    case tcp::Error::kAborted:
      return make_error_code(Errc::kConnectionAborted);
    case tcp::Error::kNone:
      break;
  }
  return make_error_code(Errc::kClosed);
}

asio::awaitable<std::expected<size_t, std::error_code>> TcpEndpoint::Read(std::span<uint8_t> out) {
  // Keeps the endpoint alive while the task is suspended, even if its other owners let go.
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail(make_error_code(Errc::kClosed));
    // Buffered bytes come before the deadline and any failure but the user's own close: with 10
    // bytes left and the deadline passed, a Read returns the 10 and the next one fails with
    // kTimeout.
    if (conn_->Readable() > 0 && !out.empty()) {
      const size_t n = conn_->Read(out, Clock::now());
      if (stack_ != nullptr) stack_->AfterTcpCall(self);
      co_return n;
    }
    if (out.empty()) co_return size_t{0};
    // The end of the stream, unless the connection ended badly or the stack went away.
    if (!detached_ && conn_->error() == tcp::Error::kNone && conn_->ReadClosed()) co_return size_t{0};
    if (auto failure = Failure()) co_return Fail(*failure);
    if (read_deadline_.Passed()) co_return Fail(make_error_code(Errc::kTimeout));
    co_await reader_.Wait(read_deadline_.at);
    if (Waiter::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(std::make_error_code(std::errc::operation_canceled));
  }
}

asio::awaitable<std::expected<size_t, std::error_code>> TcpEndpoint::Write(std::span<const uint8_t> data,
                                                                           bool more) {
  auto self = shared_from_this();
  size_t done = 0;
  for (;;) {
    // After both CloseWrite and Close, Failure reports kClosed instead. An error here or below
    // drops `done`, so the caller does not learn how much was queued.
    if (write_shut_ && !closed_) co_return Fail(make_error_code(Errc::kWriteShutdown));
    if (auto failure = Failure()) co_return Fail(*failure);
    if (done == data.size()) co_return done;
    if (conn_->state() != tcp::State::kSynReceived) {
      const size_t n = conn_->Write(data.subspan(done), Clock::now(), more);
      if (stack_ != nullptr) stack_->AfterTcpCall(self);
      done += n;
      // Tries until the connection takes nothing: with 10 bytes to write and room for 6, it queues
      // 6, gets 0 for the other 4, then waits.
      if (n > 0) continue;
    }
    if (write_deadline_.Passed()) co_return Fail(make_error_code(Errc::kTimeout));
    co_await writer_.Wait(write_deadline_.at);
    if (Waiter::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(std::make_error_code(std::errc::operation_canceled));
  }
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> TcpEndpoint::Received() const {
  if (closed_) return {};
  return conn_->Peek();
}

void TcpEndpoint::Consume(size_t n) {
  if (closed_ || n == 0) return;
  conn_->Consume(n, Clock::now());
  if (stack_ != nullptr) stack_->AfterTcpCall(shared_from_this());
}

std::pair<std::span<uint8_t>, std::span<uint8_t>> TcpEndpoint::Room() {
  if (write_shut_ || Failure() || conn_->state() == tcp::State::kSynReceived) return {};
  return conn_->Room();
}

void TcpEndpoint::Commit(size_t n, bool more) {
  if (write_shut_ || Failure() || n == 0) return;
  conn_->Commit(n, Clock::now(), more);
  if (stack_ != nullptr) stack_->AfterTcpCall(shared_from_this());
}

std::expected<void, std::error_code> TcpEndpoint::CloseWrite() {
  if (auto failure = Failure()) return Fail(*failure);
  // A repeated call succeeds without a second Shutdown, unless the connection has failed
  // meanwhile.
  if (write_shut_) return {};
  write_shut_ = true;
  conn_->Shutdown(Clock::now());
  if (stack_ != nullptr) stack_->AfterTcpCall(shared_from_this());
  // A Write still waiting for room now ends with kWriteShutdown.
  writer_.Wake();
  return {};
}

void TcpEndpoint::Close() {
  if (closed_) return;
  // Set before the wakes, so the woken tasks find it and end with kClosed.
  closed_ = true;
  reader_.Wake();
  writer_.Wake();
  if (detached_ || conn_->state() == tcp::State::kClosed) return;
  conn_->Close(Clock::now());
  if (stack_ != nullptr) stack_->AfterTcpCall(shared_from_this());
}

// Unlike Close, does not return early when closed_ is set, so it can cut short a close still in
// progress.
void TcpEndpoint::Abort() {
  closed_ = true;
  reader_.Wake();
  writer_.Wake();
  if (detached_ || conn_->state() == tcp::State::kClosed) return;
  conn_->Abort(Clock::now());
  if (stack_ != nullptr) stack_->AfterTcpCall(shared_from_this());
}

void TcpEndpoint::SetReadDeadline(std::optional<Clock::time_point> at) {
  read_deadline_.at = at;
  // A waiting task holds the old deadline; the wake makes it loop and wait with the new one.
  reader_.Wake();
}

void TcpEndpoint::SetWriteDeadline(std::optional<Clock::time_point> at) {
  write_deadline_.at = at;
  writer_.Wake();
}

void TcpEndpoint::ApplyKeepalive() {
  if (detached_ || conn_->state() == tcp::State::kClosed) return;
  conn_->SetKeepalive(keepalive_, Clock::now());
  if (stack_ != nullptr) stack_->AfterTcpCall(shared_from_this());
}

void TcpEndpoint::SetKeepalive(bool on) {
  keepalive_.enabled = on;
  ApplyKeepalive();
}

std::expected<void, std::error_code> TcpEndpoint::SetKeepaliveIdle(Clock::duration idle) {
  if (idle <= Clock::duration::zero()) return Fail(make_error_code(Errc::kInvalidArgument));
  keepalive_.idle = idle;
  ApplyKeepalive();
  return {};
}

std::expected<void, std::error_code> TcpEndpoint::SetKeepaliveInterval(Clock::duration interval) {
  if (interval <= Clock::duration::zero()) return Fail(make_error_code(Errc::kInvalidArgument));
  keepalive_.interval = interval;
  ApplyKeepalive();
  return {};
}

std::expected<void, std::error_code> TcpEndpoint::SetKeepaliveCount(int probes) {
  if (probes < 1 || probes > 255) return Fail(make_error_code(Errc::kInvalidArgument));
  keepalive_.probes = probes;
  ApplyKeepalive();
  return {};
}

void TcpEndpoint::SetSendBufferSize(size_t bytes) {
  if (stack_ == nullptr) return;
  const BufferSizeRange& r = stack_->TcpSendBufferRange();
  conn_->SetSendBuffer(std::clamp(bytes, r.min, r.max));
  // A larger buffer may have room for a waiting Write.
  writer_.Wake();
}

void TcpEndpoint::SetReceiveBufferSize(size_t bytes) {
  if (stack_ == nullptr) return;
  const BufferSizeRange& r = stack_->TcpReceiveBufferRange();
  conn_->SetReceiveBuffer(std::clamp(bytes, r.min, r.max));
  stack_->AfterTcpCall(shared_from_this());
}

void TcpEndpoint::Detach() {
  detached_ = true;
  stack_ = nullptr;
  // The entry belongs to the timers of the stack being left.
  timer_.Cancel();
  reader_.Wake();
  writer_.Wake();
}

}  // namespace netstack
