// Round-trip estimation and the retransmission timeout of RFC 6298, with the minimum RTT seen
// (RACK's reordering window is a fraction of it).
#pragma once

#include <algorithm>
#include <chrono>

namespace netstack::tcp {

class RttEstimator {
 public:
  using Duration = std::chrono::nanoseconds;

  RttEstimator(Duration initial, Duration min, Duration max) : rto_(initial), min_rto_(min), max_rto_(max) {}

  void Sample(Duration rtt) {
    rtt = std::max(rtt, Duration::zero());
    if (!has_sample_) {
      srtt_ = rtt;
      rttvar_ = rtt / 2;
      min_rtt_ = rtt;
      has_sample_ = true;
    } else {
      const Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
      rttvar_ = (3 * rttvar_ + delta) / 4;
      srtt_ = (7 * srtt_ + rtt) / 8;
      min_rtt_ = std::min(min_rtt_, rtt);
    }
    rto_ = std::clamp(srtt_ + std::max(kGranularity, 4 * rttvar_), min_rto_, max_rto_);
  }

  // Starts the timeout over at `rto` until the first sample.
  void Restart(Duration rto) {
    if (!has_sample_) rto_ = std::clamp(rto, min_rto_, max_rto_);
  }

  bool has_sample() const { return has_sample_; }
  Duration srtt() const { return srtt_; }
  Duration min_rtt() const { return min_rtt_; }
  // The timeout after `backoff` consecutive expiries: doubled each time, at most the maximum.
  Duration rto(int backoff = 0) const {
    Duration r = rto_;
    for (int i = 0; i < backoff && r < max_rto_; ++i) r *= 2;
    return std::min(r, max_rto_);
  }

 private:
  static constexpr Duration kGranularity = std::chrono::milliseconds(1);
  Duration srtt_{};
  Duration rttvar_{};
  Duration min_rtt_{};
  Duration rto_;
  Duration min_rto_;
  Duration max_rto_;
  bool has_sample_ = false;
};

}  // namespace netstack::tcp
