// A reproducible byte stream for transfer tests: both ends generate it from the seed, so data
// can be checked as it arrives without keeping a copy; and a digest of what went by.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace netstack::testing {

// A 64-bit word from or to 8 bytes, lowest byte first on every host.
inline uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}
inline void StoreWord(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 8);
}

// Both work a 64-bit word at a time where they can: the services of the transfer tests and
// benchmarks run them on the stack's own thread, and byte by byte they would cost more than the
// stack itself.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}

  void Fill(std::span<uint8_t> out) {
    size_t i = 0;
    for (; i < out.size() && left_ > 0; ++i) out[i] = TakeByte();
    for (; i + 8 <= out.size(); i += 8) StoreWord(out.data() + i, NextWord());
    for (; i < out.size(); ++i) out[i] = TakeByte();
  }

  // True when `in` is the next part of the stream.
  bool Check(std::span<const uint8_t> in) {
    size_t i = 0;
    for (; i < in.size() && left_ > 0; ++i)
      if (in[i] != TakeByte()) return false;
    for (; i + 8 <= in.size(); i += 8)
      if (LoadWord(in.data() + i) != NextWord()) return false;
    for (; i < in.size(); ++i)
      if (in[i] != TakeByte()) return false;
    return true;
  }

 private:
  // The stream is the words' bytes, lowest first. Each word depends on the state only through a
  // counter, so successive words are computed side by side.
  uint64_t NextWord() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint8_t TakeByte() {
    if (left_ == 0) {
      word_ = NextWord();
      left_ = 8;
    }
    const auto b = static_cast<uint8_t>(word_);
    word_ >>= 8;
    --left_;
    return b;
  }

  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// A digest of every byte added, the same however the bytes are split into calls: the 64-bit
// words (lowest byte first) go in turn to four lanes, each through an invertible mix, so no
// difference in the data can cancel out and the lanes run side by side; a last partial word is
// folded in with its length.
class Digest {
 public:
  void Add(std::span<const uint8_t> in) {
    size_t i = 0;
    if (pending_bytes_ > 0) {
      for (; i < in.size() && pending_bytes_ < 8; ++i) Pend(in[i]);
      if (pending_bytes_ < 8) return;
      AddWord(pending_);
      pending_ = 0;
      pending_bytes_ = 0;
    }
    for (; i + 8 <= in.size() && words_ % 4 != 0; i += 8) AddWord(LoadWord(in.data() + i));
    for (; i + 32 <= in.size(); i += 32) {
      for (size_t k = 0; k < 4; ++k) lanes_[k] = Mix(lanes_[k], LoadWord(in.data() + i + 8 * k));
      words_ += 4;
    }
    for (; i + 8 <= in.size(); i += 8) AddWord(LoadWord(in.data() + i));
    for (; i < in.size(); ++i) Pend(in[i]);
  }
  uint64_t Value() const {
    uint64_t v = Mix(kBasis, words_);
    for (uint64_t lane : lanes_) v = Mix(v, lane);
    return pending_bytes_ == 0 ? v : Mix(v, pending_ ^ (uint64_t{pending_bytes_} << 56));
  }

 private:
  static constexpr uint64_t kBasis = 1469598103934665603ull;
  static uint64_t Mix(uint64_t value, uint64_t word) {
    value = (value ^ word) * 1099511628211ull;
    return value ^ (value >> 29);
  }
  void AddWord(uint64_t word) {
    lanes_[words_ % 4] = Mix(lanes_[words_ % 4], word);
    ++words_;
  }
  void Pend(uint8_t b) { pending_ |= uint64_t{b} << (8 * pending_bytes_++); }

  uint64_t lanes_[4] = {kBasis, kBasis + 1, kBasis + 2, kBasis + 3};
  uint64_t words_ = 0;
  uint64_t pending_ = 0;
  unsigned pending_bytes_ = 0;
};

}  // namespace netstack::testing
