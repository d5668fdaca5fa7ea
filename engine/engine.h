// One running engine: what a successful trelk_start builds and trelk_stop takes down.
#ifndef TRELK_ENGINE_H
#define TRELK_ENGINE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "dns/server.h"
#include "flow/error.h"
#include "flow/target.h"
#include "quicmiss/list.h"
#include "tunnel/engine.h"
#include "tunnel/tun_file.h"

namespace trelk {

// The run-time memory settings of the process: set by every start, kept when it fails.
struct MemorySettings {
  std::int64_t softLimit = 0;  // bytes
  std::int64_t gcPercent = 0;
};
MemorySettings memorySettings();

// The resolver that queries sent to the engine's own DNS addresses are forwarded to: the build
// setting, unless a test has put a resolver of its own in its place. Not part of the library's
// interface; only tests linking the root package can change it.
flow::Target defaultResolver();
void setDefaultResolverForTests(std::optional<flow::Target> resolver);

using Stats = std::map<std::string, std::int64_t>;

// Merges the groups in order, a later group's value replacing an earlier one of the same key. The
// first merge of an engine (its `reported` flag) that finds such keys logs them at error level.
Stats mergeStats(const std::vector<tunnel::StatsGroup>& groups, std::atomic<bool>& reported);

class Engine {
 public:
  // Builds a running engine from a decoded configuration, one shard per queue of the tun (at
  // least one). Every descriptor is closed on failure.
  static flow::Result<std::shared_ptr<Engine>> start(Config config, std::vector<tunnel::Descriptor> queues);

  // Closes every shard's stack, then the tun's queues; flows end on their own as their next
  // operation fails.
  void Stop();

  // The groups of figures in gathering order: the tunnel's, the DNS server's, the run time's.
  std::vector<tunnel::StatsGroup> statsParts() const;
  // The merged figures, each read with one atomic load; safe while Stop runs.
  Stats stats();

 private:
  Engine(std::unique_ptr<tunnel::Engine> tunnel, std::shared_ptr<dns::Resolver> resolver,
         std::shared_ptr<quicmiss::List> quic)
      : tunnel_(std::move(tunnel)), resolver_(std::move(resolver)), quic_(std::move(quic)) {}

  std::unique_ptr<tunnel::Engine> tunnel_;
  std::shared_ptr<dns::Resolver> resolver_;
  std::shared_ptr<quicmiss::List> quic_;
  std::atomic<bool> clashReported_{false};
};

}  // namespace trelk

#endif
