#include "trelk-tunneld/daemon_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "values/text.h"

namespace trelk::tunneld {

void LogLine(std::string_view line) {
  static std::mutex mutex;
  // Lines carry what clients sent; escaped, none of it can end the line and start a forged one.
  const std::string whole = "trelk-tunneld: " + values::text::escapedForLog(line) + "\n";
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace trelk::tunneld
