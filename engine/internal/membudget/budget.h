// The engine's memory budget: one shared bound on the bytes of the buffers that grow with load
// (the stack's TCP rings past their 4096-byte minimum, the TCP relay's pooled copy buffers, and
// whatever else charges it), so that the process stays near the configured soft limit however
// many flows run.
//
// Nothing ever waits for memory: a taker that finds no room makes do with less. A TCP receive ring
// is sized when its connection opens, before any window is offered, and a send ring at the first
// write into it, each from what is left past the minimum; while the budget is past half its limit
// an emptied send ring gives its memory back until the next write. A relay direction without a
// pooled buffer copies through a small one of its own and takes a pooled one once its data streams
// and there is room, and while the budget is past half its limit a direction whose read brought
// little gives its pooled buffer back, so that idle connections do not sit on what busy ones need.
// What a flow needs to move at all (the rings' minimums, the small relay buffers, the UDP relay's
// datagram buffers) is never charged; the limit sets a share aside for it per flow open, so that
// the buffers get what few flows leave and give way as flows come (a share for every place of a
// large connection limit would leave the buffers the floor even with one flow). The share of a
// flow that ended stays set aside until the allocator has given free memory back (Settle): until
// then the process still holds what the flow let go.
//
// Why this cannot deadlock or starve a flow: no flow ever waits for the budget, so none holds
// memory while waiting for memory and no cycle of waits can form through it, neither between
// flows nor between the two directions of one flow. Flows that keep their buffers while idle (a
// browser's keep-alive connections) only make the next flows run with smaller buffers, which
// still move every byte: a smaller ring offers a smaller window, nothing is dropped for want of
// memory. Memory given back is seen by the next take.
//
// Take and Give are lock-free and safe from any thread (a queue drained on another thread may
// charge it). Takers charge per buffer, not per packet.
#ifndef TRELK_MEMBUDGET_BUDGET_H
#define TRELK_MEMBUDGET_BUDGET_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "slots/limit.h"

namespace trelk::membudget {

// The least a bound leaves the buffers, so that a process already past its soft limit at the
// start, or with so many flows open that their shares set aside take all of it, still moves data
// at a useful rate: how much a flow's rings hold sets how much each packet carries, and so what
// every byte costs. With 1000 flows downloading, 4 MiB left each flow's rings a few KiB past their
// minimums, and the engine moved 456 MB/s at 10.7 CPU s/GB (544 tun packets per MB); 16 MiB moved
// 1061 at 4.7 (189 per MB) and peaked at 77 MiB.
inline constexpr std::int64_t kFloor = std::int64_t{16} << 20;
// What one flow holds that is never charged, set aside from the limit for every flow open:
// its rings' minimums (8 KiB), its relay directions' small buffers when they run without pooled
// ones (8 KiB), and its connection state, tasks and sockets (the rest: the heap held about
// 35-40 KiB per flow past the charged memory with 200 bulk flows uploading).
inline constexpr std::int64_t kUnchargedPerFlow = std::int64_t{40} << 10;

class Budget {
 public:
  // A limit of 0 or less: no bound (every take succeeds, and is still counted). Each place taken
  // from `flows` sets kUnchargedPerFlow of the limit aside, down to kFloor (or the limit itself
  // when it is smaller).
  explicit Budget(std::int64_t limit, slots::Limit flows = {})
      : limit_(limit > 0 ? limit : 0), flows_(std::move(flows)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // The bound for the buffers under a soft limit on the whole process, before any flow: the soft
  // limit less what the process holds already, never under kFloor. No bound (0) when the soft
  // limit is 0 or less, or when it is at least the machine's memory, which it can never reach.
  static std::int64_t LimitFor(std::int64_t soft_limit, std::int64_t resident, std::int64_t physical);
  // LimitFor with the process's resident memory and the machine's memory, read now.
  static std::int64_t LimitForProcess(std::int64_t soft_limit);

  // Takes `bytes` when they fit under the limit; false (nothing taken) otherwise.
  bool TryTake(std::size_t bytes);
  // Takes as much of `bytes` as fits, possibly nothing; returns what it took.
  std::size_t TakeUpTo(std::size_t bytes);
  void Give(std::size_t bytes);

  // Whether `bytes` would fit now (a hint: another taker may come first).
  bool HasRoom(std::size_t bytes) const;
  // Past half the limit: pools then free the buffers given back instead of keeping them.
  bool Tight() const;
  // The flows whose shares the bound sets aside: the most open since the last Settle. An ended
  // flow's memory stays with the allocator until it is given back to the system, so counting
  // only the flows open now would hand it out a second time.
  std::int64_t CountedFlows() const;
  // The allocator has given its free memory back (or is reusing it): from now on the flows
  // counted are those open.
  void Settle();

  bool Bounded() const { return limit_ > 0; }
  // The bound now, with the flows counted now; 0 without a bound.
  std::int64_t Limit() const;
  // What one flow's rings may hold now: the bound split evenly over the flows whose rings hold
  // some of it and one more (the one asking); no bound: the most there is. Flows with nothing to
  // move hold only their uncharged minimums and take no share.
  std::size_t Share() const;
  // A flow's rings came to hold some of the bound, or gave the last of it back.
  void Join() { holders_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { holders_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t Holders() const { return holders_.load(std::memory_order_relaxed); }
  // The bound split evenly over every flow counted (the whole bound without flows counted), at most
  // Share: what a flow opening now sizes its first ring from.
  std::size_t EvenShare() const;
  std::int64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  // The bound with `flows` counted.
  std::int64_t LimitWith(std::int64_t flows) const;

  const std::int64_t limit_;
  const slots::Limit flows_;
  std::atomic<std::int64_t> used_{0};
  mutable std::atomic<std::int64_t> counted_flows_{0};
  std::atomic<std::int64_t> holders_{0};
};

// The process's resident memory in bytes, from /proc/self/statm; 0 when it cannot be read.
std::int64_t ResidentBytes();
// The machine's physical memory in bytes; 0 when unknown.
std::int64_t PhysicalBytes();

}  // namespace trelk::membudget

#endif
