// A link fault injector for tests: passes packets on after dropping, corrupting, duplicating or
// reordering some of them, from a seeded random source, so a run with faults can be repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

namespace netstack::testing {

struct FaultConfig {
  double drop = 0;       // chance that a packet is lost
  double corrupt = 0;    // chance that one bit of a packet is flipped
  double duplicate = 0;  // chance that a packet is passed on twice
  double reorder = 0;    // chance that a packet is held back until the next one has passed
  uint64_t seed = 1;
};

class FaultInjector {
 public:
  using Deliver = std::function<void(std::span<const uint8_t>)>;

  explicit FaultInjector(const FaultConfig& config) : config_(config), random_(config.seed) {}

  // Passes `packet` through the faults; `deliver` runs for every packet that comes out (none, this
  // one, it twice, or a packet held back earlier after it).
  void Process(std::span<const uint8_t> packet, const Deliver& deliver);

  struct Counts {
    uint64_t dropped = 0;
    uint64_t corrupted = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  FaultConfig config_;
  std::mt19937_64 random_;
  std::vector<uint8_t> work_;
  std::vector<uint8_t> held_;
  bool holding_ = false;
  Counts counts_;
};

}  // namespace netstack::testing
