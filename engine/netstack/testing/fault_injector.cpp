/*
 * Puts each packet through drop, corruption, reordering and duplication in that order, holding
 * back at most one packet between calls.
 */
#include "netstack/testing/fault_injector.h"

namespace netstack::testing {

void FaultInjector::Process(std::span<const uint8_t> packet, const Deliver& deliver) {
  if (Chance(config_.drop)) {
    ++counts_.dropped;
    return;
  }
  work_.assign(packet.begin(), packet.end());
  if (!work_.empty() && Chance(config_.corrupt)) {
    const size_t bit = std::uniform_int_distribution<size_t>(0, work_.size() * 8 - 1)(random_);
    work_[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ++counts_.corrupted;
  }
  if (!holding_ && Chance(config_.reorder)) {
    held_.swap(work_);
    holding_ = true;
    ++counts_.reordered;
    return;
  }
  deliver(work_);
  if (Chance(config_.duplicate)) {
    deliver(work_);
    ++counts_.duplicated;
  }
  // If A is held and B passes, the output is B, A; if B is dropped, A stays held.
  if (holding_) {
    holding_ = false;
    deliver(held_);
  }
}

}  // namespace netstack::testing
