/*
 * Keeps handlers by token and passes each posted name to the executors of the matching
 * registrations. A post collects its matches under the mutex, releases it and only then queues the
 * handlers, which check once more, when they run, whether they were cancelled. The free functions
 * do the same on one process-wide centre.
 */
#include "notify/notify.h"

#include <atomic>
#include <vector>

namespace trelk::notify {

// Shared between the map and the tasks already queued, so it survives its removal from the map.
// `active` is atomic because those tasks read it without the mutex.
struct NotifyCenter::Registration {
  std::string name;
  runtime::Executor* queue;
  Handler handler;
  std::atomic<bool> active{true};
};

NotifyCenter& NotifyCenter::shared() {
  static NotifyCenter center;
  return center;
}

std::uint32_t NotifyCenter::registerDispatch(std::string_view name, int* outToken, runtime::Executor& queue,
                                             Handler handler) {
  if (name.empty()) return NOTIFY_STATUS_INVALID_NAME;
  auto registration = std::make_shared<Registration>();
  registration->name = std::string(name);
  registration->queue = &queue;
  registration->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  const int token = nextToken_++;
  registrations_.emplace(token, std::move(registration));
  // Set before the mutex is released, so no post can find the registration while the caller's
  // token is still unset.
  if (outToken != nullptr) *outToken = token;
  return NOTIFY_STATUS_OK;
}

std::uint32_t NotifyCenter::cancel(int token) {
  std::lock_guard lock(mutex_);
  auto found = registrations_.find(token);
  if (found == registrations_.end()) return NOTIFY_STATUS_INVALID_TOKEN;
  // Erasing hides the registration from later posts; the flag stops tasks queued earlier.
  found->second->active = false;
  registrations_.erase(found);
  return NOTIFY_STATUS_OK;
}

std::uint32_t NotifyCenter::post(std::string_view name) {
  if (name.empty()) return NOTIFY_STATUS_INVALID_NAME;
  std::vector<std::pair<int, std::shared_ptr<Registration>>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, registration] : registrations_) {
      if (registration->name == name) matching.emplace_back(token, registration);
    }
  }
  // Runs without the mutex, so an executor that runs a task at once, or a handler that calls back
  // into the centre, does not deadlock.
  for (auto& [token, registration] : matching) {
    registration->queue->post([token, registration] {
      if (registration->active) registration->handler(token);
    });
  }
  return NOTIFY_STATUS_OK;
}

std::uint32_t notify_register_dispatch(const char* name, int* out_token, runtime::Executor& queue,
                                       Handler handler) {
  // A null name becomes an empty one and is refused as invalid.
  return NotifyCenter::shared().registerDispatch(name == nullptr ? "" : name, out_token, queue,
                                                 std::move(handler));
}

std::uint32_t notify_cancel(int token) { return NotifyCenter::shared().cancel(token); }

std::uint32_t notify_post(const char* name) {
  return NotifyCenter::shared().post(name == nullptr ? "" : name);
}

}  // namespace trelk::notify
