#include "tunnel/engine.h"

#include <fcntl.h>

#include <asio/post.hpp>
#include <cerrno>
#include <system_error>

#include "tunnel/stack.h"

namespace trelk::tunnel {
namespace {

// The link reads and writes from the engine thread, which must never block on the device.
flow::Status MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(flow::Errorf("make the tun non-blocking: %w",
                                        flow::Error(std::error_code(errno, std::system_category()))));
  }
  return {};
}

}  // namespace

Engine::Engine(TunFile tun, Config config)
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
                        config.budget})) {}

// The members go in reverse order, the context last: the flows' tasks still waiting in it are
// torn down then, and touch nothing of the closed stack but their own detached endpoints.
Engine::~Engine() { Stop(); }

void Engine::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    asio::post(*context_, [this] {
      stack_->Close();
      context_->stop();
    });
    thread_.join();
  }
  work_.reset();
  if (stack_) stack_->Close();  // nothing when the engine thread closed it; that thread has ended
  link_.Stop();                 // the writer thread ends before the descriptor goes
  // The engine may outlive the stop (a statistics read still holds it), and by its end the
  // descriptor's number may be another file's.
  io_.Release();
  tun_.descriptor.Close();
}

std::vector<StatsGroup> Engine::Stats() const {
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
       {"udp_send_err", s.udp_send_err.Load()}},
  };
}

flow::Result<std::unique_ptr<Engine>> Start(TunFile tun, Config config) {
  StackSettings settings{config.tcp_send_buffer, config.tcp_receive_buffer};
  if (flow::Status s = MakeNonBlocking(tun.descriptor.fd()); !s) {
    tun.descriptor.Close();
    return std::unexpected(flow::Errorf("could not create the stack: %w", s.error()));
  }
  const bool bounded = config.budget != nullptr;
  std::unique_ptr<Engine> engine(new Engine(std::move(tun), std::move(config)));
  if (bounded) settings.ring_memory = &engine->ring_memory_;
  flow::Result<std::unique_ptr<netstack::Stack>> stack =
      NewStack(engine->context_->get_executor(), engine->link_, settings, *engine->handler_);
  if (!stack) {
    engine->Stop();  // closes the tun file
    return std::unexpected(flow::Errorf("could not create the stack: %w", stack.error()));
  }
  engine->stack_ = std::move(*stack);
  engine->thread_ = std::thread([context = engine->context_.get()] { context->run(); });
  return engine;
}

}  // namespace trelk::tunnel
