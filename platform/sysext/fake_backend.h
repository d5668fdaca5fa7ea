// A system-extension back end for tests: keeps every submitted request, and the test answers each.
#ifndef TRELK_SYSEXT_FAKE_BACKEND_H
#define TRELK_SYSEXT_FAKE_BACKEND_H

#include <memory>
#include <vector>

#include "sysext/system_extension.h"

namespace trelk::sysext {

class FakeSystemExtensionBackend final : public SystemExtensionBackend {
 public:
  void submit(std::shared_ptr<RequestReporter> reporter) override {
    submitted_.push_back(std::move(reporter));
  }

  // In submission order; answer through the reporter.
  const std::vector<std::shared_ptr<RequestReporter>>& submitted() const { return submitted_; }
  RequestReporter& last() const { return *submitted_.back(); }

 private:
  std::vector<std::shared_ptr<RequestReporter>> submitted_;
};

}  // namespace trelk::sysext

#endif
