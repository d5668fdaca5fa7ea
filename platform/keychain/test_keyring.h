// Helpers for tests that run against the private Secret Service of with_test_keyring.sh.
#pragma once

#include <cstdlib>
#include <string>

namespace trelk::keychain::testing {

// Empty when the private keyring runs; otherwise why the test must skip. Tests never fall back on the
// user's own keyring.
inline std::string missingTestKeyring() {
  const char* running = std::getenv("TRELK_TEST_KEYRING");
  if (running != nullptr && std::string(running) == "1") return {};
  const char* missing = std::getenv("TRELK_TEST_KEYRING_MISSING");
  if (missing != nullptr) return std::string("no private Secret Service: ") + missing;
  return "no private Secret Service: run this test through CTest (with_test_keyring.sh), never against "
         "the user's own keyring";
}

}  // namespace trelk::keychain::testing
