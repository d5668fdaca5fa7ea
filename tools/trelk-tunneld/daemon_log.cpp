#include "trelk-tunneld/daemon_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace trelk::tunneld {

void LogLine(std::string_view line) {
  static std::mutex mutex;
  const std::string whole = "trelk-tunneld: " + std::string(line) + "\n";
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace trelk::tunneld
