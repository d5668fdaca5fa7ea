// Feeds arbitrary bytes to the strict decoder of the start configuration and the check request.
// Decoding must be deterministic, and an error text must be plain printable ASCII: it is built
// from our own words and positions, so no byte of the input (a password, say) can reach it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

namespace {

void CheckText(const trelk::flow::Error& error) {
  for (const char c : error.Message()) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = trelk::decodeConfig(text);
  const auto again = trelk::decodeConfig(text);
  if (config.has_value() != again.has_value()) std::abort();
  if (!config) {
    CheckText(config.error());
    if (config.error().Message() != again.error().Message()) std::abort();
  }
  const auto request = trelk::decodeCheckerConfig(text);
  if (!request) CheckText(request.error());
  return 0;
}
