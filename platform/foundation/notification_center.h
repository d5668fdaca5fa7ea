// Named notifications within the process, delivered to block observers on the executor each one
// chose.
#ifndef TRELK_FOUNDATION_NOTIFICATION_CENTER_H
#define TRELK_FOUNDATION_NOTIFICATION_CENTER_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/executor.h"

namespace trelk::foundation {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity only
};

namespace detail {
struct ObserverRecord;
}

// What addObserver returns; hand it back to removeObserver.
using NotificationObserver = std::shared_ptr<detail::ObserverRecord>;

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  // The process's centre.
  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Any thread. `block` runs on `queue` for every later post of `name` whose object is `object`
  // (any object when null). The queue must outlive the registration.
  NotificationObserver addObserver(std::string_view name, const void* object, runtime::Executor& queue,
                                   Block block);
  // Any thread. Removed on the observer's own queue, the block never runs again, not even for a
  // post that was already on its way.
  void removeObserver(const NotificationObserver& observer);
  // Any thread.
  void post(std::string_view name, const void* object);

 private:
  std::mutex mutex_;
  std::vector<NotificationObserver> observers_;
};

}  // namespace trelk::foundation

#endif
