/*
 * Counts places and descriptors in two atomics that a Limit, its copies and its Places reach
 * through one shared_ptr. TryTake adds to the place count first and to the descriptor count
 * second, and undoes the first when the second refuses; Place::Release later subtracts the same
 * amounts. DescriptorsForFlows stands apart and works out a budget from the process's own limit.
 */
#include "slots/limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace trelk::slots {
namespace {

// Takes n of a count that may not pass `capacity`; false when it would.
bool TakeUpTo(std::atomic<std::int64_t>& count, std::int64_t n, std::int64_t capacity) {
  std::int64_t now = count.load(std::memory_order_relaxed);
  do {
    // Subtracting n from the capacity, rather than adding it to now, cannot overflow for a huge n.
    // With capacity 5, now 4 and n 2, 4 > 3 refuses.
    if (now > capacity - n) return false;
  } while (!count.compare_exchange_weak(now, now + n, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

// The descriptors open in this process, or -1 when /proc does not say.
std::int64_t OpenDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  std::int64_t open = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(folder);
  return open - 1;  // the folder's own
}

}  // namespace

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = std::move(other.count_);
    descriptors_ = other.descriptors_;
  }
  return *this;
}

void Place::Release() {
  if (!count_) return;
  count_->held.fetch_sub(descriptors_, std::memory_order_acq_rel);
  count_->taken.fetch_sub(1, std::memory_order_acq_rel);
  count_.reset();
}

std::optional<Place> Limit::TryTake(std::int64_t descriptors) const {
  // A negative weight would lower the held count and so widen the budget.
  if (!count_ || descriptors < 0) return std::nullopt;
  if (!TakeUpTo(count_->taken, 1, count_->capacity)) return std::nullopt;
  if (!TakeUpTo(count_->held, descriptors, count_->descriptors)) {
    count_->taken.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  return Place(count_, descriptors);
}

bool Limit::Full(std::int64_t descriptors) const {
  return !count_ || count_->taken.load(std::memory_order_acquire) >= count_->capacity ||
         count_->held.load(std::memory_order_acquire) > count_->descriptors - descriptors;
}

std::int64_t DescriptorsForFlows(std::int64_t reserve) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur >= static_cast<rlim_t>(kUnboundedDescriptors))
    return kUnboundedDescriptors;
  // When the count fails, the -1 is taken as nothing open. With a limit of 400, 3 open and a
  // reserve of 100, 297 are left.
  const std::int64_t open = std::max<std::int64_t>(OpenDescriptors(), 0);
  return std::max<std::int64_t>(static_cast<std::int64_t>(files.rlim_cur) - open - reserve, 0);
}

}  // namespace trelk::slots
