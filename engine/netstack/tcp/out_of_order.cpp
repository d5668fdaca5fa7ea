/*
 * Keeps a sorted array of disjoint half-open sequence ranges, compared modulo 2^32 so that order
 * survives wraparound. Add inserts or merges a range and stamps it from a running counter; Blocks
 * ranks by those stamps, while TakeFrom looks only at the front range.
 */
#include "netstack/tcp/out_of_order.h"

#include <algorithm>

#include "netstack/tcp/seq.h"

namespace netstack::tcp {

bool OutOfOrder::Add(std::uint32_t start, std::uint32_t end) {
  // An empty or backward range is ignored and still counts as success, without advancing the
  // clock.
  if (!SeqLt(start, end)) return true;
  // First range that ends at or after `start` (touching ranges merge).
  std::size_t i = 0;
  while (i < count_ && SeqLt(ranges_[i].end, start)) ++i;
  const std::uint64_t now = ++clock_;
  if (i == count_ || SeqLt(end, ranges_[i].start)) {
    if (count_ == kMaxRanges) return false;
    std::move_backward(ranges_.begin() + i, ranges_.begin() + count_, ranges_.begin() + count_ + 1);
    ranges_[i] = {start, end, now};
    ++count_;
    return true;
  }
  // Overlaps or touches range i: widen it and swallow the ranges it now reaches.
  Range& r = ranges_[i];
  r.start = SeqMin(r.start, start);
  r.end = SeqMax(r.end, end);
  r.touched = now;
  // With 100-200, 300-400 and 500-600 held, adding 150-520 widens the first to 100-520, then
  // swallows both others: the end becomes 600, j stops at 3 and count_ drops to 1.
  std::size_t j = i + 1;
  while (j < count_ && SeqLe(ranges_[j].start, r.end)) {
    r.end = SeqMax(r.end, ranges_[j].end);
    ++j;
  }
  std::move(ranges_.begin() + j, ranges_.begin() + count_, ranges_.begin() + i + 1);
  count_ -= j - (i + 1);
  return true;
}

std::optional<std::uint32_t> OutOfOrder::TakeFrom(std::uint32_t next) {
  if (count_ == 0 || SeqGt(ranges_[0].start, next)) return std::nullopt;
  // This end can lie before `next` when the range is wholly old.
  const std::uint32_t end = ranges_[0].end;
  std::move(ranges_.begin() + 1, ranges_.begin() + count_, ranges_.begin());
  --count_;
  return end;
}

std::size_t OutOfOrder::Blocks(std::span<SackBlock> out) const {
  std::array<const Range*, kMaxRanges> order{};
  for (std::size_t i = 0; i < count_; ++i) order[i] = &ranges_[i];
  const std::size_t n = std::min(out.size(), count_);
  std::partial_sort(order.begin(), order.begin() + n, order.begin() + count_,
                    [](const Range* a, const Range* b) { return a->touched > b->touched; });
  for (std::size_t i = 0; i < n; ++i) out[i] = {order[i]->start, order[i]->end};
  return n;
}

}  // namespace netstack::tcp
