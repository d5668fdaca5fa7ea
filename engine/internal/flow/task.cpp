/*
 * Keeps the process-wide number behind LiveTasks, raised and lowered by the lifetime of TaskCount
 * objects.
 */
#include "flow/task.h"

#include <atomic>

namespace trelk::flow {
namespace {

// Relaxed order suffices, as no other data is published through the counter.
std::atomic<std::int64_t> live{0};

}  // namespace

std::int64_t LiveTasks() { return live.load(std::memory_order_relaxed); }

namespace detail {

TaskCount::TaskCount() : counted_(true) { live.fetch_add(1, std::memory_order_relaxed); }

TaskCount::~TaskCount() {
  // A moved-from object no longer counts, so a task is subtracted once however often its count
  // moved.
  if (counted_) live.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace trelk::flow
