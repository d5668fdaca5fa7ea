// Ring memory for tests: a fixed room that remembers the most it ever lent, with a share per ring
// that the test sets (none by default).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "netstack/tcp/ring_memory.h"

namespace netstack::tcp::testing {

class LimitedMemory final : public RingMemory {
 public:
  explicit LimitedMemory(std::size_t limit) : limit_(limit) {}

  std::size_t TakeUpTo(std::size_t bytes) override {
    const std::size_t n = std::min(bytes, limit_ - used_);
    used_ += n;
    peak_ = std::max(peak_, used_);
    return n;
  }
  void Give(std::size_t bytes) override {
    EXPECT_LE(bytes, used_) << "more given back than was taken";
    used_ -= std::min(bytes, used_);
  }

  bool Short() const override { return used_ > limit_ / 2; }
  std::size_t Share() const override { return share_; }
  void SetShare(std::size_t share) { share_ = share; }

  std::size_t used() const { return used_; }
  std::size_t peak() const { return peak_; }

 private:
  const std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::size_t share_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace netstack::tcp::testing
