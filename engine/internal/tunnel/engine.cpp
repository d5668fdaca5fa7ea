/*
 * Builds, runs and tears down a group of shards, one per tun queue. Start creates them all,
 * connects them through a shared placement when there are several, and only then starts their
 * threads; Stop walks them in three passes, so no shard is closed before all have been joined. The
 * other methods add up figures or post work across the same list.
 */
#include "tunnel/engine.h"

#include <algorithm>
#include <asio/post.hpp>
#include <string>

namespace trelk::tunnel {

Engine::~Engine() { Stop(); }

void Engine::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (const auto& shard : shards_) shard->Cancel();
  for (const auto& shard : shards_) shard->Join();
  for (const auto& shard : shards_) shard->Close();
}

std::vector<StatsGroup> Engine::Stats() const {
  std::vector<StatsGroup> sum = shards_.front()->Stats();
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    // Groups are matched by position, so every shard must return as many, in the same order.
    const std::vector<StatsGroup> groups = shards_[i]->Stats();
    for (std::size_t g = 0; g < sum.size(); ++g) {
      for (const auto& [key, value] : groups[g]) {
        std::int64_t& total = sum[g][key];
        // Two shards' 5 and 9 give 9 for the longest write, but 14 for any other key.
        total = key == "tun_worst_ms" ? std::max(total, value) : total + value;
      }
    }
  }
  // Added only after the summing loop, which uses sum's size to index each shard's groups.
  StatsGroup& carried = sum.emplace_back();
  for (std::size_t i = 0; i < shards_.size(); ++i)
    carried["shard" + std::to_string(i) + "_flows"] = shards_[i]->Carried();
  return sum;
}

void Engine::ShedSpare() {
  for (const auto& shard : shards_) asio::post(shard->Executor(), [raw = shard.get()] { raw->ShedSpare(); });
}

std::size_t Engine::SpareBytes() const {
  std::size_t bytes = 0;
  for (const auto& shard : shards_) bytes += shard->SpareBytes();
  return bytes;
}

flow::Result<std::unique_ptr<Engine>> Start(std::vector<TunFile> queues, Config config) {
  if (queues.empty()) return std::unexpected(flow::Errorf("could not create the stack: %s", "no tun queue"));
  // Set before the loop, so every shard is given the same log.
  if (!config.refusal_log) config.refusal_log = std::make_shared<RefusalLog>();
  std::vector<std::unique_ptr<Shard>> shards;
  for (TunFile& queue : queues) {
    flow::Result<std::unique_ptr<Shard>> shard = Shard::Create(std::move(queue), config);
    // The shards made so far and the queues not yet taken close on the way out.
    if (!shard) return std::unexpected(shard.error());
    shards.push_back(std::move(*shard));
  }
  std::unique_ptr<FlowPlacement> placement;
  if (shards.size() > 1) {
    placement = std::make_unique<FlowPlacement>(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) shards[i]->JoinPlacement(*placement, i);
  }
  // The constructor is private and open to this friend, but not to make_unique.
  std::unique_ptr<Engine> engine(new Engine(std::move(placement), std::move(shards)));
  for (std::size_t i = 0; i < engine->shards_.size(); ++i)
    engine->shards_[i]->Run("trelk-shard-" + std::to_string(i));
  return engine;
}

flow::Result<std::unique_ptr<Engine>> Start(TunFile tun, Config config) {
  std::vector<TunFile> queues;
  queues.push_back(std::move(tun));
  return Start(std::move(queues), std::move(config));
}

}  // namespace trelk::tunnel
