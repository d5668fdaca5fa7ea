// A tunnel that does nothing, for tests of the helper's connections alone.
#pragma once

#include "trelk-tunneld/helper.h"

namespace trelk::tunneld::testing {

class NoTunnel final : public TunnelControl {
 public:
  void Start(const values::Uuid&, plist::Dictionary) override {}
  void Stop(StopReason) override {}
};

}  // namespace trelk::tunneld::testing
