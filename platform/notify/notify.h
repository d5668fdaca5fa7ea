// Darwin-style notifications: a name, posted by one side, delivered to every registration of that
// name. The application's centre is process-wide; the helper's notifications reach it through the
// helper connection, which posts them here.
#ifndef TRELK_NOTIFY_NOTIFY_H
#define TRELK_NOTIFY_NOTIFY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/executor.h"

namespace trelk::notify {

inline constexpr std::uint32_t NOTIFY_STATUS_OK = 0;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_NAME = 1;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_TOKEN = 2;

using Handler = std::function<void(int token)>;

class NotifyCenter {
 public:
  // The process's centre.
  static NotifyCenter& shared();

  NotifyCenter() = default;
  NotifyCenter(const NotifyCenter&) = delete;
  NotifyCenter& operator=(const NotifyCenter&) = delete;

  // Any thread. Every later post of `name` runs `handler` with the token on `queue`, which must
  // outlive the registration. Tokens are never negative. An empty name is refused.
  std::uint32_t registerDispatch(std::string_view name, int* outToken, runtime::Executor& queue,
                                 Handler handler);
  // Any thread. The handler does not run for posts after this, nor for one already on its way.
  std::uint32_t cancel(int token);
  // Any thread.
  std::uint32_t post(std::string_view name);

 private:
  struct Registration;
  std::mutex mutex_;
  int nextToken_ = 0;
  std::map<int, std::shared_ptr<Registration>> registrations_;
};

// The calls in their platform shapes, on the shared centre.
std::uint32_t notify_register_dispatch(const char* name, int* out_token, runtime::Executor& queue,
                                       Handler handler);
std::uint32_t notify_cancel(int token);
std::uint32_t notify_post(const char* name);

}  // namespace trelk::notify

#endif
