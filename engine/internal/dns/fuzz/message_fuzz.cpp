// Feeds arbitrary bytes to the message parser. Whatever parses must write back and read again to
// the same message, compressed or not, and a query's first question must read alone as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  auto head = trelk::dns::ParseQuestions(wire, 1);
  auto m = trelk::dns::Parse(wire);
  if (!m) return 0;
  if (!head || head->header != m->header) std::abort();
  for (bool compress : {false, true}) {
    auto built = trelk::dns::Build(*m, compress);
    // A message of many names that pointers shortened may not fit 65535 bytes written out.
    if (!built) continue;
    auto again = trelk::dns::Parse(*built);
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
