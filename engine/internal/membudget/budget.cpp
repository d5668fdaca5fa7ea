#include "membudget/budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace trelk::membudget {

std::int64_t Budget::LimitFor(std::int64_t soft_limit, std::int64_t resident, std::int64_t physical,
                              std::int64_t flows) {
  if (soft_limit <= 0) return 0;
  if (physical > 0 && soft_limit >= physical) return 0;
  // Saturating: a huge connection limit leaves the floor, not an overflow.
  const std::int64_t held = std::max<std::int64_t>(resident, 0);
  const std::int64_t flows_cost =
      std::clamp<std::int64_t>(flows, 0, soft_limit / kUnchargedPerFlow + 1) * kUnchargedPerFlow;
  return std::max(soft_limit - held - flows_cost, kFloor);
}

std::int64_t Budget::LimitForProcess(std::int64_t soft_limit, std::int64_t flows) {
  return LimitFor(soft_limit, ResidentBytes(), PhysicalBytes(), flows);
}

bool Budget::TryTake(std::size_t bytes) {
  const auto n = static_cast<std::int64_t>(bytes);
  if (limit_ == 0) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  std::int64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

std::size_t Budget::TakeUpTo(std::size_t bytes) {
  const auto n = static_cast<std::int64_t>(bytes);
  if (limit_ == 0) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return bytes;
  }
  std::int64_t used = used_.load(std::memory_order_relaxed);
  std::int64_t take = 0;
  do {
    take = std::clamp<std::int64_t>(limit_ - used, 0, n);
    if (take == 0) return 0;
  } while (!used_.compare_exchange_weak(used, used + take, std::memory_order_relaxed));
  return static_cast<std::size_t>(take);
}

void Budget::Give(std::size_t bytes) {
  if (bytes > 0) used_.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

bool Budget::HasRoom(std::size_t bytes) const {
  return limit_ == 0 || static_cast<std::int64_t>(bytes) <= limit_ - Used();
}

bool Budget::Tight() const { return limit_ > 0 && Used() > limit_ / 2; }

std::int64_t ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long long total = 0, resident = 0;
  const bool read = std::fscanf(statm, "%lld %lld", &total, &resident) == 2;
  std::fclose(statm);
  return read ? resident * sysconf(_SC_PAGESIZE) : 0;
}

std::int64_t PhysicalBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? std::int64_t{pages} * page : 0;
}

}  // namespace trelk::membudget
