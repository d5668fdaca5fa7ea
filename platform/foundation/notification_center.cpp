/*
 * Keeps a mutex-guarded list of shared observer records. A post copies the matching records under
 * the lock, then queues one task for each on its executor. The task keeps its record alive and
 * checks the active flag just before running the block, which is how a removal stops a delivery
 * already queued.
 */
#include "foundation/notification_center.h"

#include <algorithm>
#include <atomic>

namespace trelk::foundation {

namespace detail {
struct ObserverRecord {
  std::string name;
  const void* object;
  runtime::Executor* queue;
  NotificationCenter::Block block;
  // Atomic because a removal may clear it on one thread while a queued task reads it on another.
  std::atomic<bool> active{true};
};
}  // namespace detail

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationObserver NotificationCenter::addObserver(std::string_view name, const void* object,
                                                     runtime::Executor& queue, Block block) {
  auto record = std::make_shared<detail::ObserverRecord>();
  record->name = std::string(name);
  record->object = object;
  record->queue = &queue;
  record->block = std::move(block);
  std::lock_guard lock(mutex_);
  observers_.push_back(record);
  return record;
}

void NotificationCenter::removeObserver(const NotificationObserver& observer) {
  if (!observer) return;
  observer->active = false;
  std::lock_guard lock(mutex_);
  std::erase(observers_, observer);
}

void NotificationCenter::post(std::string_view name, const void* object) {
  std::vector<NotificationObserver> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) {
      if (observer->name == name && (observer->object == nullptr || observer->object == object)) {
        matching.push_back(observer);
      }
    }
  }
  // Queued after the lock is released, so an executor that runs tasks at once can let a block add
  // or remove observers without a deadlock.
  for (auto& observer : matching) {
    observer->queue->post([observer, notification = Notification{std::string(name), object}] {
      if (observer->active) observer->block(notification);
    });
  }
}

}  // namespace trelk::foundation
