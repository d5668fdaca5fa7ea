#include "engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>

#include <asio/post.hpp>

#include "fakeip/mapper.h"
#include "flow/task.h"
#include "local_dns.h"
#include "log/log.h"
#include "membudget/budget.h"
#include "runtime_stats.h"
#include "slots/limit.h"
#include "upstream.h"

namespace trelk {
namespace {

// Descriptors the flows never take, for the rest of the process: a host's own connections and
// checks, its logs, and what the engine itself opens beside its flows.
constexpr std::int64_t kReservedDescriptors = 256;
// What each shard's event loop opens once its start has counted the open descriptors: its poll
// set, its wake-up and its timer.
constexpr std::int64_t kShardDescriptors = 3;

std::atomic<std::int64_t> softMemoryLimit{0};
std::atomic<std::int64_t> collectionPercent{0};

// Built once, when the library is loaded.
const flow::Target builtInResolver = dns::DefaultResolver();
std::mutex resolverMutex;
std::optional<flow::Target> testResolver;

}  // namespace

flow::Target defaultResolver() {
  std::lock_guard lock(resolverMutex);
  return testResolver.value_or(builtInResolver);
}

void setDefaultResolverForTests(std::optional<flow::Target> resolver) {
  std::lock_guard lock(resolverMutex);
  testResolver = std::move(resolver);
}

MemorySettings memorySettings() { return {softMemoryLimit.load(), collectionPercent.load()}; }

flow::Result<std::shared_ptr<Engine>> Engine::start(Config config, std::vector<tunnel::Descriptor> queues) {
  config.applyDefaults();
  // The allocator has no collector to steer; the settings are kept for the process as given, and
  // the soft limit becomes the bound of this run's memory budget below.
  softMemoryLimit.store(config.gomemlimit);
  collectionPercent.store(config.gc_percent);
  flow::Result<Prepared> prepared = prepare(config);
  std::vector<tunnel::TunFile> files;
  for (tunnel::Descriptor& queue : queues) files.push_back({std::move(queue), "trelk-tun"});
  if (!prepared) return std::unexpected(prepared.error());  // closes the tun's queues
  flow::Result<std::shared_ptr<flow::Upstream>> upstream = makeUpstream(prepared->dialer);
  if (!upstream) return std::unexpected(upstream.error());
  if (config.max_conns < 0) {
    return std::unexpected(flow::Errorf("max_conns is %d, but the connection limit needs a size of 0 or more",
                                        config.max_conns));
  }
  // What every flow holds of the process's descriptors counts beside its place, so that no load of
  // flows leaves the process without one.
  const std::int64_t kept = kReservedDescriptors + kShardDescriptors * std::ssize(files);
  const std::int64_t descriptors = slots::DescriptorsForFlows(kept);
  slots::Limit slots(config.max_conns, descriptors);
  auto quic = std::make_shared<quicmiss::List>();
  std::shared_ptr<fakeip::Mapper> fake = prepared->fake;
  const flow::Target resolverTarget = defaultResolver();
  std::shared_ptr<dns::Resolver> resolver = dns::Resolver::New(
      *upstream, [fake](std::string_view name) { return fake->Addresses(name); }, prepared->allowIPv6, slots,
      [quic](std::string_view name) { return quic->Has(name); }, prepared->dnsListen, resolverTarget, {});

  // The soft limit bounds the buffers that grow with load to what the process leaves of it now, less
  // the fixed cost of every flow open.
  auto budget =
      std::make_shared<membudget::Budget>(membudget::Budget::LimitForProcess(config.gomemlimit), slots);
  flow::Result<std::unique_ptr<tunnel::Engine>> tunnel = tunnel::Start(
      std::move(files),
      tunnel::Config{*upstream, std::make_shared<LocalDNS>(resolver), fake, quic, slots, config.mtu,
                     config.tcp_sndbuf, config.tcp_rcvbuf, prepared->allowIPv6, config.trace_udp, budget});
  if (!tunnel) return std::unexpected(tunnel.error());

  const flow::Upstream& dialer = **upstream;
  tunnel::Engine& shards = **tunnel;
  log::Infof("stack is up: mtu=%d upstream=%s buffers=%d/%d max_conns=%d ipv6=%s", config.mtu,
             dialer.Description(), config.tcp_sndbuf, config.tcp_rcvbuf, config.max_conns, config.ipv6);
  // Said only where the budget may refuse flows before the connection limit does.
  if (descriptors < config.max_conns * slots::kDatagramDescriptors) {
    log::Infof(
        "flows may hold %d descriptors: the open file limit less those open and %d kept for the process",
        descriptors, kept);
  }
  const std::uint32_t segments = fakeip::Segments(prepared->fakeV4, prepared->fakeV6, config.fake_pool_size);
  log::Infof(
      "fake-IP: %s and %s, capacity %d names, segment %d of %d; names are handed to the proxy as they are",
      config.fake_ipv4, config.fake_ipv6, config.fake_pool_size, config.fake_generation % segments, segments);
  if (segments == 1) {
    log::Infof(
        "fake-IP: the pool fills its prefix, so every run hands out the same addresses and one remembered "
        "from the last run may lead to another name");
  }
  if (shards.Shards() > 1) log::Infof("engine: %d shards, one per tun queue", shards.Shards());
  log::Infof("dns: answering on %v, forwarding everything else to %s through the proxy", config.dns_listen,
             resolverTarget);
  if (!dialer.MayCarryUDP())
    log::Infof("the upstream does not carry UDP: we serve DNS ourselves, other UDP is dropped");
  // Each shard's event loop keeps its records for the sockets its flows open, made together before
  // any flow: a share of the limit each, as the kernel spreads the flows over the queues. The start
  // returns only once the descriptors it borrowed for that are closed: a caller that closes one of
  // its own meanwhile must not see the number taken.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(config.max_conns, 0));
  const std::size_t sockets = (limit + shards.Shards() - 1) / shards.Shards();
  for (std::size_t i = 0; i < shards.Shards(); ++i) {
    std::promise<void> reserved;
    asio::post(shards.Executor(i), [executor = shards.Executor(i), sockets, &reserved] {
      reserveSocketRecords(executor, sockets);
      reserved.set_value();
    });
    reserved.get_future().wait();
  }
  // Once for the engine, on the first shard; the hooks run on its thread, which ends before the
  // tunnel goes.
  flow::Spawn(shards.Executor(),
              returnFreeMemory({[slots] { return slots.Taken(); }, [raw = &shards] { raw->ShedSpare(); },
                                [raw = &shards] { return static_cast<std::int64_t>(raw->SpareBytes()); },
                                [budget] { budget->Settle(); }}));
  if (config.trace_udp && dialer.MayCarryUDP()) {
    flow::Spawn(shards.Executor(), resolver->MeasureRoundTrip());
  }
  return std::shared_ptr<Engine>(new Engine(std::move(*tunnel), std::move(resolver), std::move(quic)));
}

void Engine::Stop() { tunnel_->Stop(); }

std::vector<tunnel::StatsGroup> Engine::statsParts() const {
  std::vector<tunnel::StatsGroup> parts = tunnel_->Stats();
  parts.push_back({{"dns_served", static_cast<std::int64_t>(resolver_->Served())},
                   {"dns_dropped", static_cast<std::int64_t>(resolver_->Dropped())}});
  parts.push_back(runtimeStats());
  return parts;
}

Stats Engine::stats() { return mergeStats(statsParts(), clashReported_); }

Stats mergeStats(const std::vector<tunnel::StatsGroup>& groups, std::atomic<bool>& reported) {
  Stats merged;
  std::vector<std::string> clashes;
  for (const tunnel::StatsGroup& group : groups) {
    for (const auto& [key, value] : group) {
      if (!merged.insert_or_assign(key, value).second) clashes.push_back(key);
    }
  }
  if (!clashes.empty() && !reported.exchange(true)) {
    log::Errorf("stats: keys %v come from more than one source, one value is lost", clashes);
  }
  return merged;
}

}  // namespace trelk
