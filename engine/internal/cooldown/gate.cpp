/*
 * Reads the steady clock, so setting the wall clock neither stretches nor cuts a shut time.
 */
#include "cooldown/gate.h"

namespace trelk::cooldown {

std::int64_t MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace trelk::cooldown
