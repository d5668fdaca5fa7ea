/*
 * Counts the charged bytes and checks them against a bound that shrinks as flows open. A take
 * derives the bound from the flow count and then claims bytes in a compare-and-swap loop; the two
 * share methods divide that same bound. The counters are separate relaxed atomics, so a bound may
 * be slightly old when the bytes are claimed.
 */
#include "membudget/budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace trelk::membudget {

// With a soft limit of 100 MiB, 30 MiB resident leaves 70 MiB; 95 MiB resident would leave 5, so
// the 16 MiB floor applies. A physical size of 0 skips the comparison with it.
std::int64_t Budget::LimitFor(std::int64_t soft_limit, std::int64_t resident, std::int64_t physical) {
  if (soft_limit <= 0) return 0;
  if (physical > 0 && soft_limit >= physical) return 0;
  return std::max(soft_limit - std::max<std::int64_t>(resident, 0), kFloor);
}

std::int64_t Budget::LimitForProcess(std::int64_t soft_limit) {
  return LimitFor(soft_limit, ResidentBytes(), PhysicalBytes());
}

std::int64_t Budget::CountedFlows() const {
  const std::int64_t open = flows_.Taken();
  std::int64_t counted = counted_flows_.load(std::memory_order_relaxed);
  // Raises the peak without overwriting a higher one: a failed exchange reloads counted, and the
  // loop ends once it is high enough.
  while (open > counted && !counted_flows_.compare_exchange_weak(counted, open, std::memory_order_relaxed)) {
  }
  return std::max(open, counted);
}

void Budget::Settle() { counted_flows_.store(flows_.Taken(), std::memory_order_relaxed); }

std::int64_t Budget::LimitWith(std::int64_t flows) const {
  if (limit_ == 0) return 0;
  // Saturating: more flows than the limit has shares for leave the floor, not an overflow.
  flows = std::clamp<std::int64_t>(flows, 0, limit_ / kUnchargedPerFlow + 1);
  // With a limit of 64 MiB, 100 flows leave about 60 MiB; 2000 flows are clamped to 1639 and leave
  // the 16 MiB floor.
  return std::max(limit_ - flows * kUnchargedPerFlow, std::min(limit_, kFloor));
}

std::int64_t Budget::Limit() const { return LimitWith(CountedFlows()); }

std::size_t Budget::Share() const {
  if (limit_ == 0) return std::numeric_limits<std::size_t>::max();
  // The added one is the asker and keeps the divisor above zero: 60 MiB with 3 holders gives 15
  // MiB.
  return static_cast<std::size_t>(Limit() / (std::max<std::int64_t>(Holders(), 0) + 1));
}

std::size_t Budget::EvenShare() const {
  if (limit_ == 0) return std::numeric_limits<std::size_t>::max();
  const std::int64_t flows = CountedFlows();
  return std::min(Share(), static_cast<std::size_t>(LimitWith(flows) / std::max<std::int64_t>(flows, 1)));
}

bool Budget::TryTake(std::size_t bytes) {
  const auto n = static_cast<std::int64_t>(bytes);
  if (limit_ == 0) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  const std::int64_t limit = Limit();
  std::int64_t used = used_.load(std::memory_order_relaxed);
  do {
    // The subtraction goes negative, and the take fails, when newly opened flows have pushed the
    // bound below what is in use.
    if (n > limit - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

std::size_t Budget::TakeUpTo(std::size_t bytes) {
  const auto n = static_cast<std::int64_t>(bytes);
  if (limit_ == 0) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return bytes;
  }
  const std::int64_t limit = Limit();
  std::int64_t used = used_.load(std::memory_order_relaxed);
  std::int64_t take = 0;
  do {
    // Worked out again on each retry from the reloaded used: with 10 KiB left, a request for 16
    // KiB takes 10.
    take = std::clamp<std::int64_t>(limit - used, 0, n);
    if (take == 0) return 0;
  } while (!used_.compare_exchange_weak(used, used + take, std::memory_order_relaxed));
  return static_cast<std::size_t>(take);
}

void Budget::Give(std::size_t bytes) {
  // Callers give back what they took, which after TakeUpTo is its result, not the request.
  if (bytes > 0) used_.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

bool Budget::HasRoom(std::size_t bytes) const {
  return limit_ == 0 || static_cast<std::int64_t>(bytes) <= Limit() - Used();
}

// New flows lower the bound, so this can turn true without a take.
bool Budget::Tight() const { return limit_ > 0 && Used() > Limit() / 2; }

std::int64_t ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long long total = 0, resident = 0;
  // Both fields count pages, hence the page size below.
  const bool read = std::fscanf(statm, "%lld %lld", &total, &resident) == 2;
  std::fclose(statm);
  return read ? resident * sysconf(_SC_PAGESIZE) : 0;
}

std::int64_t PhysicalBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // Widened before multiplying, so a 32-bit long cannot overflow.
  return pages > 0 && page > 0 ? std::int64_t{pages} * page : 0;
}

}  // namespace trelk::membudget
