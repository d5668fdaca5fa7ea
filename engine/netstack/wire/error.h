// Why a packet was not accepted. Every parser returns one of these instead of touching bytes
// it has not checked.
#pragma once

#include <cstdint>
#include <string_view>

namespace netstack::wire {

enum class ParseError : uint8_t {
  kTruncated,    // shorter than a header or a length field says
  kBadVersion,   // IP version nibble is neither 4 nor 6 or does not match
  kBadLength,    // a length field is inconsistent with the header or the packet
  kBadChecksum,  // checksum does not verify
  kBadOption,    // malformed option or extension header (bad length, loop, misplaced)
  kUnsupported,  // well formed but not handled here (fragments, source routes)
};

std::string_view ToString(ParseError error);

}  // namespace netstack::wire
