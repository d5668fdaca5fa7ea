/*
 * Tracks sent segments in a growable ring, where index 0 is the oldest record. Push appends at the
 * tail and acknowledgements remove from the head. The byte and count totals mirror the sacked and
 * lost flags, so each method that changes a flag adjusts its total too.
 */
#include "netstack/tcp/scoreboard.h"

#include <algorithm>

namespace netstack::tcp {

void Scoreboard::Push(std::uint32_t start, std::uint32_t end, bool fin, Time sent) {
  if (count_ == items_.size()) {
    std::vector<SentSegment> grown(std::max<std::size_t>(64, items_.size() * 2));
    // Copying in logical order unwraps the ring, so head_ can restart at 0.
    for (std::size_t i = 0; i < count_; ++i) grown[i] = (*this)[i];
    items_ = std::move(grown);
    head_ = 0;
  }
  SentSegment& r = (*this)[count_];
  r.start = start;
  r.end = end;
  r.sent = sent;
  r.fin = fin;
  r.sacked = false;
  r.lost = false;
  r.retransmitted = false;
  ++count_;
}

// Acknowledge must call this before moving r.start, since `bytes` is compared with the old length.
// Cutting a SACKed 100-200 at 150 removes 50 bytes but leaves the count, because the record
// survives.
void Scoreboard::Forget(SentSegment& r, std::uint32_t bytes) {
  if (r.sacked) {
    sacked_bytes_ -= bytes;
    if (bytes == r.length()) --sacked_count_;
  }
  if (r.lost) lost_bytes_ -= bytes;
}

void Scoreboard::MarkLost(std::size_t i) {
  SentSegment& r = (*this)[i];
  if (r.lost || r.sacked) return;
  r.lost = true;
  lost_bytes_ += r.length();
}

void Scoreboard::MarkSent(std::size_t i, Time now) {
  SentSegment& r = (*this)[i];
  if (r.lost) {
    r.lost = false;
    lost_bytes_ -= r.length();
  }
  r.retransmitted = true;
  r.sent = now;
}

void Scoreboard::MarkAllLost() {
  lost_bytes_ = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    SentSegment& r = (*this)[i];
    r.sacked = false;
    r.lost = true;
    lost_bytes_ += r.length();
  }
  sacked_bytes_ = 0;
  sacked_count_ = 0;
}

std::size_t Scoreboard::NextLost(std::size_t from) const {
  if (lost_bytes_ == 0) return count_;
  for (std::size_t i = from; i < count_; ++i) {
    if ((*this)[i].lost) return i;
  }
  return count_;
}

// Binary search relies on ends rising with the index. With ends 200, 300 and 400, seq 300 gives
// index 2; past the last end it gives count_.
std::size_t Scoreboard::Find(std::uint32_t seq) const {
  std::size_t lo = 0;
  std::size_t hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (SeqLe((*this)[mid].end, seq)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void Scoreboard::Clear() {
  items_ = std::vector<SentSegment>();  // not `= {}`, which keeps the capacity
  head_ = 0;
  count_ = 0;
  sacked_bytes_ = 0;
  lost_bytes_ = 0;
  sacked_count_ = 0;
}

}  // namespace netstack::tcp
