// The exported C functions. Each one copies what it is given and hands back texts allocated
// with the C allocator, so the host releases them with trelk_free whatever its own runtime is.
#include <cstdlib>
#include <cstring>

#include "trelk.h"

namespace {

char* CopyText(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* trelk_version(void) { return CopyText("trelk-proxy-core"); }

__attribute__((visibility("default"))) void trelk_free(char* text) { std::free(text); }

}  // extern "C"
