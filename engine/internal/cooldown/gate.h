// A timed gate: once shut it stays shut for its time-to-live; shutting it again restarts that
// time. Lock-free: the end of the shut time is one atomic value.
#ifndef TRELK_COOLDOWN_GATE_H
#define TRELK_COOLDOWN_GATE_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trelk::cooldown {

// The current time in nanoseconds of a monotonic clock.
std::int64_t MonotonicNow();

class Gate {
 public:
  using Now = std::int64_t (*)();

  explicit Gate(std::chrono::nanoseconds ttl, Now now = &MonotonicNow) : ttl_(ttl), now_(now) {}

  void Shut() { until_.store(now_() + ttl_.count(), std::memory_order_release); }
  bool IsShut() const {
    const std::int64_t until = until_.load(std::memory_order_acquire);
    return until != 0 && now_() < until;
  }
  std::chrono::nanoseconds TTL() const { return ttl_; }

 private:
  const std::chrono::nanoseconds ttl_;
  const Now now_;
  std::atomic<std::int64_t> until_{0};  // 0: never shut
};

}  // namespace trelk::cooldown

#endif
