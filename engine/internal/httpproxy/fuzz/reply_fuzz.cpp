// Feeds arbitrary proxy replies to the reply-head parser, in pieces whose size the first input
// byte picks, as they come off a connection. The pieces must not change the outcome: the same
// verdict, code, status and head length as one parse of everything. A complete head must end in
// a line feed inside what was given, start with its three-digit code, and parse alone to the same
// result, so the bytes behind it are left for the tunnel untouched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpproxy/wire.h"

namespace {

using trelk::httpproxy::ReplyHead;

struct Outcome {
  bool failed = false;
  bool complete = false;
  int code = 0;
  std::string status;
  std::size_t size = 0;

  bool operator==(const Outcome&) const = default;
};

Outcome Finish(const ReplyHead& head, const trelk::flow::Result<bool>& parsed) {
  Outcome outcome;
  if (!parsed) {
    outcome.failed = true;
  } else if (*parsed) {
    outcome.complete = true;
    outcome.code = head.code();
    outcome.status = head.status();
    outcome.size = head.size();
  }
  return outcome;
}

Outcome Whole(std::string_view bytes) {
  ReplyHead head;
  return Finish(head, head.Parse(bytes));
}

Outcome InPieces(std::string_view bytes, std::size_t step) {
  ReplyHead head;
  trelk::flow::Result<bool> parsed = false;
  for (std::size_t have = 0; have < bytes.size();) {
    have = std::min(bytes.size(), have + step);
    parsed = head.Parse(bytes.substr(0, have));
    if (!parsed || *parsed) break;
  }
  return Finish(head, parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = Whole(bytes);
  if (InPieces(bytes, step) != whole) std::abort();
  if (!whole.complete) return 0;

  if (whole.size == 0 || whole.size > bytes.size() || bytes[whole.size - 1] != '\n') std::abort();
  if (whole.code < 0 || whole.code > 999 || whole.status.size() < 3) std::abort();
  const int digits = (whole.status[0] - '0') * 100 + (whole.status[1] - '0') * 10 + (whole.status[2] - '0');
  if (digits != whole.code || whole.status.find('\n') != std::string::npos) std::abort();
  if (Whole(bytes.substr(0, whole.size)) != whole) std::abort();
  return 0;
}
