// Sequence-number arithmetic modulo 2^32 (RFC 9293 section 3.4): a is "before" b when the
// distance from b to a, taken as signed, is negative.
#pragma once

#include <cstdint>

namespace netstack::tcp {

inline bool SeqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLe(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool SeqGt(std::uint32_t a, std::uint32_t b) { return SeqLt(b, a); }
inline bool SeqGe(std::uint32_t a, std::uint32_t b) { return SeqLe(b, a); }
inline std::uint32_t SeqMax(std::uint32_t a, std::uint32_t b) { return SeqLt(a, b) ? b : a; }
inline std::uint32_t SeqMin(std::uint32_t a, std::uint32_t b) { return SeqLt(a, b) ? a : b; }

}  // namespace netstack::tcp
