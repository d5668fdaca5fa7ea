// One shard of a running tunnel: a tun queue with the user-space stack over it, the link between
// them with its write accounting, and the flow handler with its relays, all on one thread of its
// own. Nothing of a shard's stack, link or relays is touched from another shard's thread.
#ifndef TRELK_TUNNEL_SHARD_H
#define TRELK_TUNNEL_SHARD_H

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
#include "tunnel/placement.h"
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
  // The refusal log's gates; none: the shard's own (Start gives every shard the same).
  std::shared_ptr<RefusalLog> refusal_log = nullptr;
};

// The stack's ring memory taken from the engine's budget.
class BudgetRingMemory final : public netstack::tcp::RingMemory {
 public:
  explicit BudgetRingMemory(std::shared_ptr<membudget::Budget> budget) : budget_(std::move(budget)) {}
  std::size_t TakeUpTo(std::size_t bytes) override { return budget_->TakeUpTo(bytes); }
  void Give(std::size_t bytes) override { budget_->Give(bytes); }
  bool Short() const override { return budget_->Tight(); }
  std::size_t Share() const override { return budget_->Share(); }
  std::size_t OpeningShare() const override { return budget_->EvenShare(); }
  void Join() override { budget_->Join(); }
  void Leave() override { budget_->Leave(); }

 private:
  const std::shared_ptr<membudget::Budget> budget_;
};

// One group of figures, by key.
using StatsGroup = std::map<std::string, std::int64_t>;

class Shard {
 public:
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // Builds the handler, the accounting and the link around the queue and brings the stack up;
  // the thread starts with Run. On failure the queue is closed and the error is "could not
  // create the stack: %w".
  static flow::Result<std::unique_ptr<Shard>> Create(TunFile tun, Config config);

  // Starts the shard's thread, named `name` (at most 15 characters).
  void Run(const std::string& name);

  // The three steps of a stop, each taken on every shard before the next: Cancel asks the
  // thread to close the stack and end; Join waits for it and for the link's writer thread, and
  // stops watching the queue; Close closes the queue. Each does nothing the second time.
  void Cancel();
  void Join();
  void Close();

  // The groups in gathering order: the flow handler's refusals, the TCP relay, the UDP relay, the
  // tun writes, the stack's link, UDP and unknown-connection counters. Each figure is one atomic
  // load; safe while the shard stops.
  std::vector<StatsGroup> Stats() const;
  // The flows the handler took on (relayed or answered by the DNS server).
  std::int64_t Carried() const { return handler_->Carried(); }

  // Frees the packet blocks the link keeps for reuse, so that the allocator can give their memory
  // back; the next packets make new ones. On the shard's thread.
  void ShedSpare() { link_.ShedBlocks(); }
  // The bytes ShedSpare would free. Any thread.
  std::size_t SpareBytes() const { return link_.KeptBytes(); }

  // The shard's executor, for tasks that run beside the flows.
  asio::any_io_executor Executor() { return context_->get_executor(); }

  // Has the stack share TCP flows with the other shards as `placement` spreads them, as its
  // shard `index`. Before Run; the placement must outlive the shard.
  void JoinPlacement(FlowPlacement& placement, std::size_t index);

 private:
  Shard(TunFile tun, Config config);

  // Outlives the context: connections torn down with it give their rings' memory back.
  BudgetRingMemory ring_memory_;
  // Destroyed last, so every I/O object of the shard goes before it.
  std::unique_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  TunFile tun_;
  TunIO io_;
  tunlink::Endpoint link_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<netstack::Stack> stack_;
  std::thread thread_;
  bool cancelled_ = false;
  bool joined_ = false;
};

}  // namespace trelk::tunnel

#endif
