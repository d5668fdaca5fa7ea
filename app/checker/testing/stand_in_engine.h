// For tests that check through real proxies: the engine's check asking stand-ins of the address
// services in place of the built-in ones.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "checker/core_checker.h"
#include "ipcheck/services.h"

namespace trelk::checker::testing {

// The services the stand-in engine asks; the test sets them while its checks run. A plain function
// pointer, as the engine's functions are, can carry nothing of its own.
inline const std::vector<ipcheck::Service>* standInServices = nullptr;

inline EngineCheckFunctions standInEngine() {
  return {[](const char* request) {
            const std::string reply = trelk::check(
                request ? std::optional<std::string_view>(request) : std::nullopt, *standInServices);
            return strdup(reply.c_str());
          },
          [](char* text) { std::free(text); }};
}

}  // namespace trelk::checker::testing
