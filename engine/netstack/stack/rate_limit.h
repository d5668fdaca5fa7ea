// A token bucket: up to `burst` events at once, refilled at `rate` per second.
#pragma once

#include <chrono>

namespace netstack {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  void Reset(double rate, double burst) {
    rate_ = rate;
    burst_ = burst;
    tokens_ = burst;
  }

  // Takes one token when one is there.
  bool Allow(Clock::time_point now) {
    if (started_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      if (elapsed > 0) tokens_ = tokens_ + elapsed * rate_ > burst_ ? burst_ : tokens_ + elapsed * rate_;
    }
    started_ = true;
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace netstack
