// A reproducible byte stream for transfer tests: both ends generate it from the seed, so data
// can be checked as it arrives without keeping a copy; and a digest of what went by.
#pragma once

#include <cstdint>
#include <span>

namespace netstack::testing {

class Pattern {
 public:
  explicit Pattern(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}

  void Fill(std::span<uint8_t> out) {
    for (uint8_t& b : out) {
      if (left_ == 0) Next();
      b = static_cast<uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

  // True when `in` is the next part of the stream.
  bool Check(std::span<const uint8_t> in) {
    for (uint8_t b : in) {
      if (left_ == 0) Next();
      if (b != static_cast<uint8_t>(word_)) return false;
      word_ >>= 8;
      --left_;
    }
    return true;
  }

 private:
  void Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    word_ = state_;
    left_ = 8;
  }

  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// FNV-1a over every byte added.
class Digest {
 public:
  void Add(std::span<const uint8_t> in) {
    for (uint8_t b : in) value_ = (value_ ^ b) * 1099511628211ull;
  }
  uint64_t Value() const { return value_; }

 private:
  uint64_t value_ = 1469598103934665603ull;
};

}  // namespace netstack::testing
