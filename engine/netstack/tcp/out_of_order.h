// The sequence ranges received ahead of the next expected byte. The bytes themselves sit in the
// receive ring at their final place; this only remembers which ranges are there, and which were
// touched most recently (the first SACK blocks to report, RFC 2018).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netstack/tcp/segment.h"

namespace netstack::tcp {

class OutOfOrder {
 public:
  // Disjoint ranges kept at most; a segment that would open one more is not stored.
  static constexpr std::size_t kMaxRanges = 32;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  // Records [start, end), merging with neighbours. False when it would need a new range and
  // the table is full (nothing changes then).
  bool Add(std::uint32_t start, std::uint32_t end);
  // If a range begins at or before `next`, removes it and returns its end.
  std::optional<std::uint32_t> TakeFrom(std::uint32_t next);
  // The ranges as SACK blocks, most recently touched first; returns how many were written.
  std::size_t Blocks(std::span<SackBlock> out) const;
  void Clear() { count_ = 0; }

 private:
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    std::uint64_t touched;
  };
  std::array<Range, kMaxRanges> ranges_{};  // sorted by start
  std::size_t count_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace netstack::tcp
