// What was sent and is not yet cumulatively acknowledged, one record per segment in sequence
// order: the SACK scoreboard (RFC 6675) and the send times that RACK (RFC 8985) reasons about.
// Records live in a ring that grows by doubling and is reused, so sending allocates nothing in
// the steady state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netstack/tcp/clock.h"
#include "netstack/tcp/seq.h"

namespace netstack::tcp {

struct SentSegment {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // one past the last sequence number, the FIN included
  Time sent{};            // last (re)transmission
  bool fin = false;
  bool sacked = false;
  bool lost = false;           // marked lost and not yet sent again
  bool retransmitted = false;  // sent more than once: its ACKs are ambiguous (Karn)
  std::uint32_t length() const { return end - start; }
};

class Scoreboard {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  SentSegment& operator[](std::size_t i) { return items_[Slot(i)]; }
  const SentSegment& operator[](std::size_t i) const { return items_[Slot(i)]; }
  SentSegment& back() { return (*this)[count_ - 1]; }

  void Push(std::uint32_t start, std::uint32_t end, bool fin, Time sent);

  // Drops every record below `ack` (a record cut by it keeps its upper part). `delivered` sees
  // each dropped record that was not already SACKed.
  template <typename F>
  void Acknowledge(std::uint32_t ack, F&& delivered) {
    while (count_ > 0) {
      SentSegment& r = (*this)[0];
      if (SeqLe(r.end, ack)) {
        if (!r.sacked) delivered(static_cast<const SentSegment&>(r));
        Forget(r, r.length());
        head_ = Slot(1);
        --count_;
      } else {
        if (SeqLt(r.start, ack)) {
          Forget(r, ack - r.start);
          r.start = ack;
        }
        break;
      }
    }
  }

  // Marks the records lying wholly inside [left, right) as SACKed; `delivered` sees each one
  // newly marked.
  template <typename F>
  void MarkSacked(std::uint32_t left, std::uint32_t right, F&& delivered) {
    for (std::size_t i = Find(left); i < count_; ++i) {
      SentSegment& r = (*this)[i];
      if (SeqGt(r.end, right)) break;
      if (r.sacked || SeqLt(r.start, left)) continue;
      if (r.lost) {
        r.lost = false;
        lost_bytes_ -= r.length();
      }
      r.sacked = true;
      sacked_bytes_ += r.length();
      ++sacked_count_;
      delivered(static_cast<const SentSegment&>(r));
    }
  }

  void MarkLost(std::size_t i);
  void MarkSent(std::size_t i, Time now);  // a retransmission went out
  // After a retransmission timeout: every record is presumed lost and SACK state is forgotten
  // (the receiver may have dropped what it SACKed).
  void MarkAllLost();
  // Index of the first record marked lost at or after `from`, or size().
  std::size_t NextLost(std::size_t from) const;
  // Forgets every record and frees their storage: for a connection that sends nothing more, which
  // may linger in TIME-WAIT for a while.
  void Clear();
  std::size_t HeldBytes() const { return items_.capacity() * sizeof(SentSegment); }

  std::uint32_t sacked_bytes() const { return sacked_bytes_; }
  std::uint32_t lost_bytes() const { return lost_bytes_; }
  std::size_t sacked_count() const { return sacked_count_; }

 private:
  std::size_t Slot(std::size_t i) const {
    const std::size_t s = head_ + i;
    return s >= items_.size() ? s - items_.size() : s;
  }
  // Index of the first record that ends after `seq`.
  std::size_t Find(std::uint32_t seq) const;
  void Forget(SentSegment& r, std::uint32_t bytes);

  std::vector<SentSegment> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint32_t sacked_bytes_ = 0;
  std::uint32_t lost_bytes_ = 0;
  std::size_t sacked_count_ = 0;
};

}  // namespace netstack::tcp
