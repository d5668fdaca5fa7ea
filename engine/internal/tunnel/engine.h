// One running tunnel: the user-space stack over the tun file, the link between them with its
// write accounting, and the flow handler with its relays, all on one engine thread.
#ifndef TRELK_TUNNEL_ENGINE_H
#define TRELK_TUNNEL_ENGINE_H

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakeip/mapper.h"
#include "flow/error.h"
#include "flow/upstream.h"
#include "membudget/budget.h"
#include "netstack/stack/stack.h"
#include "quicmiss/list.h"
#include "slots/limit.h"
#include "tunlink/endpoint.h"
#include "tunnel/handler.h"
#include "tunnel/tun_file.h"
#include "tunnel/tun_io.h"

namespace trelk::tunnel {

struct Config {
  std::shared_ptr<flow::Upstream> upstream;
  std::shared_ptr<DNS> dns;
  std::shared_ptr<fakeip::Mapper> names;
  std::shared_ptr<quicmiss::List> quic;
  slots::Limit slots;
  std::uint32_t mtu = 0;
  std::int64_t tcp_send_buffer = 0;     // bytes
  std::int64_t tcp_receive_buffer = 0;  // bytes
  bool allow_ipv6 = true;
  bool trace_udp = false;
  // The bound on the buffers that grow with load (the stack's rings, the relays' buffers); none:
  // no bound.
  std::shared_ptr<membudget::Budget> budget = nullptr;
};

// The stack's ring memory taken from the engine's budget.
class BudgetRingMemory final : public netstack::tcp::RingMemory {
 public:
  explicit BudgetRingMemory(std::shared_ptr<membudget::Budget> budget) : budget_(std::move(budget)) {}
  std::size_t TakeUpTo(std::size_t bytes) override { return budget_->TakeUpTo(bytes); }
  void Give(std::size_t bytes) override { budget_->Give(bytes); }
  bool Short() const override { return budget_->Tight(); }
  std::size_t Share() const override { return budget_->Share(); }

 private:
  const std::shared_ptr<membudget::Budget> budget_;
};

// One group of figures, by key.
using StatsGroup = std::map<std::string, std::int64_t>;

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes the stack (every endpoint fails from then on), ends the engine thread and closes the
  // tun file. Waits for no flow; calling it again does nothing.
  void Stop();

  // The groups in gathering order: the flow handler's refusals, the TCP relay, the UDP relay, the tun writes,
  // the stack's link and UDP counters. Each figure is one atomic load; safe while Stop runs.
  std::vector<StatsGroup> Stats() const;

  // Frees the packet blocks the link keeps for reuse, so that the allocator can give their memory
  // back; the next packets make new ones. On the engine thread.
  void ShedSpare() { link_.ShedBlocks(); }

  // The engine thread's executor, for tasks that run beside the flows.
  asio::any_io_executor Executor() { return context_->get_executor(); }

 private:
  friend flow::Result<std::unique_ptr<Engine>> Start(TunFile tun, Config config);
  Engine(TunFile tun, Config config);

  // Outlives the context: connections torn down with it give their rings' memory back.
  BudgetRingMemory ring_memory_;
  // Destroyed last, so every I/O object of the engine goes before it.
  std::unique_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  TunFile tun_;
  TunIO io_;
  tunlink::Endpoint link_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<netstack::Stack> stack_;
  std::thread thread_;
  bool stopped_ = false;
};

// Builds the handler, the accounting and the link around the tun file, brings the stack up and
// starts the engine thread. On failure the tun file is closed and the error is "could not create
// the stack: %w".
flow::Result<std::unique_ptr<Engine>> Start(TunFile tun, Config config);

}  // namespace trelk::tunnel

#endif
