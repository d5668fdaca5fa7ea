/*
 * Runs each platform number through the conversion and then through the name lookup, so one table
 * row checks both steps. The rows past 5 and below 0 pin the fallback, up to the largest 64-bit
 * value, which would show a narrowing of the argument.
 */
#include "tunnel/tunnel_status.h"

#include <gtest/gtest.h>

#include <limits>

namespace trelk::tunnel {
namespace {

TEST(TunnelStatusTest, PlatformValuesMapOneToOneAndTheRestIsUnavailable) {
  const struct {
    std::int64_t value;
    TunnelStatus status;
    const char* name;
  } cases[] = {
      {0, TunnelStatus::unavailable, "unavailable"},
      {1, TunnelStatus::off, "off"},
      {2, TunnelStatus::connecting, "connecting"},
      {3, TunnelStatus::on, "on"},
      {4, TunnelStatus::reconnecting, "reconnecting"},
      {5, TunnelStatus::disconnecting, "disconnecting"},
      {6, TunnelStatus::unavailable, "unavailable"},
      {-1, TunnelStatus::unavailable, "unavailable"},
      {std::numeric_limits<std::int64_t>::max(), TunnelStatus::unavailable, "unavailable"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(tunnelStatusFromPlatform(k.value), k.status) << k.value;
    EXPECT_EQ(name(tunnelStatusFromPlatform(k.value)), k.name) << k.value;
  }
}

}  // namespace
}  // namespace trelk::tunnel
