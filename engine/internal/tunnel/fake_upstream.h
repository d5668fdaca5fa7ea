// A proxy client for the tunnel's tests: hands out prepared streams or a dial error, and scripted
// packet sessions or a UDP dial error; records what it was asked for.
#ifndef TRELK_TUNNEL_FAKE_UPSTREAM_H
#define TRELK_TUNNEL_FAKE_UPSTREAM_H

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "flow/upstream.h"

namespace trelk::tunnel {

using Payload = std::vector<std::uint8_t>;

// Payloads (or errors) waiting for one reader on one executor, with a read deadline and a close.
class DatagramInbox {
 public:
  explicit DatagramInbox(const asio::any_io_executor& executor) : wake_(executor) {}

  void Push(flow::Result<Payload> entry) {
    queue_.push_back(std::move(entry));
    wake_.cancel();
  }
  void SetDeadline(std::optional<flow::TimePoint> at) {
    deadline_ = at;
    wake_.cancel();
  }
  void Close() {
    closed_ = true;
    wake_.cancel();
  }
  bool Closed() const { return closed_; }

  // The next entry; kClosed once closed, a time-out past the deadline.
  asio::awaitable<flow::Result<Payload>> Next() {
    for (;;) {
      if (closed_) co_return std::unexpected(flow::ClosedError());
      if (!queue_.empty()) {
        flow::Result<Payload> entry = std::move(queue_.front());
        queue_.pop_front();
        co_return entry;
      }
      if (deadline_ && flow::Clock::now() >= *deadline_) co_return std::unexpected(flow::TimeoutError());
      wake_.expires_at(deadline_ ? *deadline_ : flow::TimePoint::max());
      std::error_code ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  asio::steady_timer wake_;
  std::deque<flow::Result<Payload>> queue_;
  std::optional<flow::TimePoint> deadline_;
  bool closed_ = false;
};

// What a fake packet session does and saw; the test keeps it after the session is gone.
struct SessionScript {
  explicit SessionScript(const asio::any_io_executor& executor) : replies(executor) {}

  struct Sent {
    Payload payload;
    flow::Target target;
  };

  DatagramInbox replies;   // what ReadFrom hands out
  int echoes = 0;          // how many of the next sent datagrams come back as replies
  int failing_writes = 0;  // how many of the next WriteTo calls fail with write_error
  flow::Error write_error{"network is unreachable"};
  std::vector<Sent> sent;
  int closes = 0;  // Close calls, the destructor's included
};

class FakePacketSession final : public flow::PacketSession {
 public:
  explicit FakePacketSession(std::shared_ptr<SessionScript> script) : script_(std::move(script)) {}
  ~FakePacketSession() override { Close(); }

  asio::awaitable<flow::Status> WriteTo(std::span<const std::uint8_t> payload, flow::Target target) override {
    SessionScript& s = *script_;
    if (s.replies.Closed()) co_return std::unexpected(flow::ClosedError());
    if (s.failing_writes > 0) {
      --s.failing_writes;
      co_return std::unexpected(s.write_error);
    }
    s.sent.push_back({Payload(payload.begin(), payload.end()), std::move(target)});
    if (s.echoes > 0) {
      --s.echoes;
      s.replies.Push(Payload(payload.begin(), payload.end()));
    }
    co_return flow::Status{};
  }

  asio::awaitable<flow::Result<flow::Datagram>> ReadFrom(std::span<std::uint8_t> buffer) override {
    flow::Result<Payload> next = co_await script_->replies.Next();
    if (!next) co_return std::unexpected(next.error());
    if (next->size() > buffer.size()) {
      co_return std::unexpected(flow::Error(flow::ErrorKind::kTooLarge, "datagram is larger than the limit"));
    }
    std::copy(next->begin(), next->end(), buffer.begin());
    co_return flow::Datagram{next->size(), std::nullopt};
  }

  flow::Status SetReadDeadline(std::optional<flow::TimePoint> deadline) override {
    if (script_->replies.Closed()) return std::unexpected(flow::ClosedError());
    script_->replies.SetDeadline(deadline);
    return {};
  }

  void Close() override {
    ++script_->closes;
    script_->replies.Close();
  }

 private:
  std::shared_ptr<SessionScript> script_;
};

class FakeUpstream final : public flow::Upstream {
 public:
  std::string Description() const override { return "fake proxy"; }
  asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context,
                                                                       flow::Target target) override {
    dialled.push_back(target);
    if (!next) co_return std::unexpected(flow::Error("connection refused"));
    co_return std::move(next);
  }
  asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context) override {
    ++udp_dials;
    if (!session) co_return std::unexpected(udp_error);
    co_return std::make_unique<FakePacketSession>(std::exchange(session, nullptr));
  }
  bool MayCarryUDP() const override { return may_carry_udp; }

  std::unique_ptr<flow::Stream> next;
  std::vector<flow::Target> dialled;
  // The next DialUDP's session; without one DialUDP fails with udp_error.
  std::shared_ptr<SessionScript> session;
  flow::Error udp_error{flow::ErrorKind::kRefusedUDP, "refused UDP"};
  int udp_dials = 0;
  bool may_carry_udp = true;
};

}  // namespace trelk::tunnel

#endif
