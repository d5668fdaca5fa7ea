#include "tunnel/shard.h"

#include <fcntl.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <cerrno>
#include <system_error>

#include "flow/priority.h"
#include "tunnel/stack.h"

namespace trelk::tunnel {
namespace {

// The link reads and writes from the shard's thread, which must never block on the device.
flow::Status MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(flow::Errorf("make the tun non-blocking: %w",
                                        flow::Error(std::error_code(errno, std::system_category()))));
  }
  return {};
}

}  // namespace

Shard::Shard(TunFile tun, Config config)
    : ring_memory_(config.budget),
      context_(std::make_unique<asio::io_context>(1)),
      work_(context_->get_executor()),
      tun_(std::move(tun)),
      io_(context_->get_executor(), tun_.descriptor.fd()),
      link_(context_->get_executor(), io_, config.mtu, io_.Offload()),
      handler_(std::make_shared<Handler>(
          context_->get_executor(),
          HandlerConfig{std::move(config.upstream), std::move(config.dns), std::move(config.names),
                        std::move(config.quic), std::move(config.slots), config.allow_ipv6, config.trace_udp,
                        config.budget, std::move(config.refusal_log)})) {}

// The members go in reverse order, the context last: the flows' tasks still waiting in it are
// torn down then, and touch nothing of the closed stack but their own detached endpoints.
Shard::~Shard() {
  Cancel();
  Join();
  Close();
}

void Shard::Run(const std::string& name) {
  thread_ = std::thread([context = context_.get()] {
    flow::RaiseThreadPriority();
    context->run();
  });
  (void)pthread_setname_np(thread_.native_handle(), name.c_str());
}

void Shard::JoinPlacement(FlowPlacement& placement, std::size_t index) {
  placement.Attach(index, Executor(), stack_.get());
  stack_->SetTcpSteering(&placement.For(index));
}

void Shard::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (!thread_.joinable()) return;
  asio::post(*context_, [this] {
    stack_->Close();
    context_->stop();
  });
}

void Shard::Join() {
  if (joined_) return;
  joined_ = true;
  if (thread_.joinable()) thread_.join();
  work_.reset();
  if (stack_) stack_->Close();  // nothing when the shard's thread closed it; that thread has ended
  link_.Stop();                 // the writer thread ends before the descriptor goes
  // The shard may outlive the stop (a statistics read still holds it), and by its end the
  // descriptor's number may be another file's.
  io_.Release();
}

void Shard::Close() { tun_.descriptor.Close(); }

std::vector<StatsGroup> Shard::Stats() const {
  const Handler& h = *handler_;
  const netstack::StackCounters& s = stack_->Counters();
  return {
      {{"ipv6_refused", h.IPv6Refused()},
       {"fake_missed", h.FakeMissed()},
       {"quic_refused", h.QUICRefused()},
       {"udp_refused", h.UDPRefused()},
       {"tcp_refused", h.TCPRefused()}},
      {{"tcp_opened", h.Tcp().Opened()}, {"tcp_failed", h.Tcp().Failed()}},
      {{"udp_opened", h.Udp().Opened()},
       {"udp_sent", h.Udp().Sent()},
       {"udp_recv", h.Udp().Received()},
       {"udp_silent", h.Udp().Silent()},
       {"udp_oversized", h.Udp().Oversized()},
       {"udp_dropped", h.Udp().Dropped()}},
      {{"tun_writes", io_.Writes()},
       {"tun_stalls", io_.Stalls()},
       {"tun_worst_ms", io_.Worst() / 1'000'000},
       {"tun_blocked_ms", io_.Blocked() / 1'000'000}},
      {{"tx_dropped", s.tx_dropped.Load()},
       {"tx_packets", s.tx_packets.Load()},
       {"rx_packets", s.rx_packets.Load()},
       {"udp_rcvbuf_err", s.udp_rcvbuf_err.Load()},
       {"udp_send_err", s.udp_send_err.Load()},
       {"tcp_unknown_segments", s.tcp_unknown_segments.Load()}},
  };
}

flow::Result<std::unique_ptr<Shard>> Shard::Create(TunFile tun, Config config) {
  StackSettings settings{config.tcp_send_buffer, config.tcp_receive_buffer};
  if (flow::Status s = MakeNonBlocking(tun.descriptor.fd()); !s) {
    tun.descriptor.Close();
    return std::unexpected(flow::Errorf("could not create the stack: %w", s.error()));
  }
  const bool bounded = config.budget != nullptr;
  std::unique_ptr<Shard> shard(new Shard(std::move(tun), std::move(config)));
  if (bounded) settings.ring_memory = &shard->ring_memory_;
  flow::Result<std::unique_ptr<netstack::Stack>> stack =
      NewStack(shard->context_->get_executor(), shard->link_, settings, *shard->handler_);
  if (!stack) {
    shard.reset();  // closes the queue
    return std::unexpected(flow::Errorf("could not create the stack: %w", stack.error()));
  }
  shard->stack_ = std::move(*stack);
  return shard;
}

}  // namespace trelk::tunnel
