// One running tunnel: a shard per tun queue, each on a thread of its own (see tunnel/shard.h).
// What the shards share (the proxy client, the DNS server, the fake-IP mapper, the connection
// limit, the memory budget, the QUIC list) comes in the configuration and is safe from any thread;
// it is touched per flow or per DNS answer, never per packet. With several shards, new TCP flows
// are spread over them by load (tunnel/placement.h).
#ifndef TRELK_TUNNEL_ENGINE_H
#define TRELK_TUNNEL_ENGINE_H

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "flow/error.h"
#include "tunnel/shard.h"
#include "tunnel/tun_file.h"

namespace trelk::tunnel {

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes every shard's stack (every endpoint fails from then on), ends every shard's threads
  // and only then closes the queues: a queue that closes while others run makes the kernel move
  // their flows. Waits for no flow; calling it again does nothing.
  void Stop();

  // The shards' groups summed key by key, in the shard's gathering order (the flow handler's
  // refusals, the TCP relay, the UDP relay, the tun writes, the stack's link, UDP and
  // unknown-connection counters; the longest tun write is the longest of any shard), then the
  // flows each shard took on ("shard0_flows", "shard1_flows", ... in queue order), so that a
  // load that falls on few shards shows. Each figure is one atomic load; safe while Stop runs.
  std::vector<StatsGroup> Stats() const;

  // Has every shard free the packet blocks its link keeps for reuse, each on its own thread (at
  // its next turn, not before this returns). Any thread.
  void ShedSpare();
  // The bytes the shards keep for reuse that ShedSpare would free. Any thread.
  std::size_t SpareBytes() const;

  std::size_t Shards() const { return shards_.size(); }
  // How the TCP flows are spread over the shards; none with one shard.
  const FlowPlacement* Placement() const { return placement_.get(); }
  // A shard's executor, for tasks that run beside its flows.
  asio::any_io_executor Executor(std::size_t shard = 0) { return shards_[shard]->Executor(); }

 private:
  friend flow::Result<std::unique_ptr<Engine>> Start(std::vector<TunFile> queues, Config config);
  Engine(std::unique_ptr<FlowPlacement> placement, std::vector<std::unique_ptr<Shard>> shards)
      : placement_(std::move(placement)), shards_(std::move(shards)) {}

  // Outlives the shards, whose stacks and queued hand-overs use it until they are gone.
  std::unique_ptr<FlowPlacement> placement_;
  std::vector<std::unique_ptr<Shard>> shards_;
  bool stopped_ = false;
};

// Builds a shard on each queue (at least one) and starts their threads. On failure every queue
// is closed and the error is "could not create the stack: %w".
flow::Result<std::unique_ptr<Engine>> Start(std::vector<TunFile> queues, Config config);
// One shard on one tun.
flow::Result<std::unique_ptr<Engine>> Start(TunFile tun, Config config);

}  // namespace trelk::tunnel

#endif
