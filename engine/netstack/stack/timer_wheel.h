// Wake-ups for many owners that each want one at a time, counted in ticks: a hierarchical timing
// wheel. Scheduling, moving and cancelling an entry are a few pointer writes, with neither
// allocation nor ordering among the entries of one tick, however many there are; the price is
// the tick, since an entry fires on the tick it is scheduled for, not within it.
//
// Level 0 holds the ticks of the current span of 256, one list per tick; level 1 the rest of the
// current span of 256 * 256, one list per span of 256; level 2 likewise one level up; the rest
// waits in one list. An entry moves down a level when the current tick reaches its span, so each
// is moved at most three times however far off it was scheduled.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace netstack {

template <typename Owner>
class TimerWheel {
  struct Link {
    Link* prev = this;
    Link* next = this;
    bool Empty() const { return next == this; }
    void PushBack(Link& l) {
      l.prev = prev;
      l.next = this;
      prev->next = &l;
      prev = &l;
    }
  };

 public:
  using Tick = uint64_t;

  // An owner's place in the wheel; it leaves the wheel when cancelled or destroyed.
  class Entry : private Link {
   public:
    explicit Entry(Owner& owner) : owner_(owner) { this->prev = this->next = nullptr; }
    ~Entry() { Cancel(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool Scheduled() const { return this->prev != nullptr; }
    // The tick it is scheduled for; meaningful while scheduled.
    Tick At() const { return tick_; }
    void Cancel() {
      if (!Scheduled()) return;
      this->prev->next = this->next;
      this->next->prev = this->prev;
      this->prev = this->next = nullptr;
    }

   private:
    friend class TimerWheel;
    Owner& owner_;
    Tick tick_ = 0;
  };

  explicit TimerWheel(Tick now) : now_(now) {}
  ~TimerWheel() { Clear(); }
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  Tick Now() const { return now_; }

  // Schedules `entry` for `tick` (a tick already past counts as the current one), moving it if it
  // was scheduled.
  void Schedule(Entry& entry, Tick tick) {
    entry.Cancel();
    entry.tick_ = tick < now_ ? now_ : tick;
    Place(entry);
  }

  // The earliest tick at which Expire may find something to do: the tick of the first entry due
  // within the current span of 256, else the start of the next span that holds entries, where
  // they move down. None when the wheel is empty.
  std::optional<Tick> Next() {
    if (const int slot = FirstUsed(0, Index(now_, 0)); slot >= 0) return (now_ & ~kMask) | slot;
    const Tick span = NextSpan();
    if (span == kNever) return std::nullopt;
    return span;
  }

  // Makes `tick` the current tick and hands each entry scheduled for it or before to
  // `fire(Owner&)`, cancelled first. `fire` must not schedule: what it wants to schedule it does
  // once Expire has returned.
  template <typename Fire>
  void Expire(Tick tick, Fire&& fire) {
    if (tick < now_) return;
    for (;;) {
      const Tick last = tick < (now_ | kMask) ? tick : (now_ | kMask);
      for (int slot = FirstUsed(0, Index(now_, 0)); slot >= 0 && static_cast<Tick>(slot) <= (last & kMask);
           slot = FirstUsed(0, slot + 1)) {
        Link& list = levels_[0].slots[slot];
        while (!list.Empty()) {
          Entry& e = static_cast<Entry&>(*list.next);
          e.Cancel();
          fire(e.owner_);
        }
        levels_[0].used[slot / 64] &= ~(uint64_t{1} << (slot % 64));
      }
      if (tick <= (now_ | kMask)) {
        now_ = tick;
        return;
      }
      // Nothing is left in this span: on to the next one that holds entries, or the one of `tick`.
      const Tick span = NextSpan();
      now_ = span < (tick & ~kMask) ? span : (tick & ~kMask);
      MoveDown();
    }
  }

  // Cancels every entry.
  void Clear() {
    for (Level& level : levels_) {
      for (Link& list : level.slots) CancelAll(list);
      level.used = {};
    }
    CancelAll(far_);
  }

  // The entries scheduled; walks them all.
  size_t Size() const {
    size_t n = 0;
    for (const Level& level : levels_) {
      for (const Link& list : level.slots) n += Count(list);
    }
    return n + Count(far_);
  }

 private:
  static constexpr int kBits = 8;
  static constexpr int kSlots = 1 << kBits;
  static constexpr Tick kMask = kSlots - 1;
  static constexpr int kLevels = 3;
  static constexpr Tick kNever = std::numeric_limits<Tick>::max();

  struct Level {
    std::array<Link, kSlots> slots;
    // A bit per list that has held an entry since it was last looked at; cancelling an entry
    // leaves its bit set, and the bit goes when the list is found empty.
    std::array<uint64_t, kSlots / 64> used{};
  };

  static int Index(Tick tick, int level) { return static_cast<int>((tick >> (kBits * level)) & kMask); }

  void Place(Entry& e) {
    for (int level = 0; level < kLevels; ++level) {
      const int above = kBits * (level + 1);
      if ((e.tick_ >> above) != (now_ >> above)) continue;
      const int slot = Index(e.tick_, level);
      levels_[level].slots[slot].PushBack(e);
      levels_[level].used[slot / 64] |= uint64_t{1} << (slot % 64);
      return;
    }
    far_.PushBack(e);
  }

  // The first list of `level` from `from` on that holds an entry; -1 when there is none.
  int FirstUsed(int level, int from) {
    Level& l = levels_[level];
    for (int word = from / 64; word < kSlots / 64; ++word) {
      uint64_t bits = l.used[word];
      if (word == from / 64) bits &= ~uint64_t{0} << (from % 64);
      while (bits != 0) {
        const int slot = word * 64 + std::countr_zero(bits);
        if (!l.slots[slot].Empty()) return slot;
        l.used[word] &= ~(uint64_t{1} << (slot % 64));
        bits &= bits - 1;
      }
    }
    return -1;
  }

  // The start of the first later span of 256 ticks at which entries move down, or kNever.
  Tick NextSpan() {
    for (int level = 1; level < kLevels; ++level) {
      const int slot = Index(now_, level) + 1;
      if (slot >= kSlots) continue;
      if (const int used = FirstUsed(level, slot); used >= 0) {
        const int shift = kBits * level, above = kBits * (level + 1);
        return ((now_ >> above) << above) | (static_cast<Tick>(used) << shift);
      }
    }
    if (far_.Empty()) return kNever;
    const int top = kBits * kLevels;
    return ((now_ >> top) + 1) << top;
  }

  // At the start of a span of 256: the entries of the levels above that fall in it come down.
  void MoveDown() {
    const int top = kBits * kLevels;
    if ((now_ & ((Tick{1} << top) - 1)) == 0) Replace(far_);
    for (int level = kLevels - 1; level >= 1; --level) {
      if ((now_ & ((Tick{1} << (kBits * level)) - 1)) != 0) continue;
      const int slot = Index(now_, level);
      levels_[level].used[slot / 64] &= ~(uint64_t{1} << (slot % 64));
      Replace(levels_[level].slots[slot]);
    }
  }

  // Places again every entry of `list`, relative to the current tick.
  void Replace(Link& list) {
    Link moving;
    while (!list.Empty()) {
      Link& l = *list.next;
      static_cast<Entry&>(l).Cancel();
      moving.PushBack(l);
    }
    while (!moving.Empty()) {
      Entry& e = static_cast<Entry&>(*moving.next);
      e.Cancel();
      Place(e);
    }
  }

  static void CancelAll(Link& list) {
    while (!list.Empty()) static_cast<Entry&>(*list.next).Cancel();
  }

  static size_t Count(const Link& list) {
    size_t n = 0;
    for (const Link* l = list.next; l != &list; l = l->next) ++n;
    return n;
  }

  Tick now_;
  std::array<Level, kLevels> levels_;
  Link far_;
};

}  // namespace netstack
