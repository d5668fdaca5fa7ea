#include "netstack/wire/checksum.h"

#include <bit>
#include <cstring>

namespace netstack::wire {

namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;

uint16_t ToNative(uint16_t host) {
  if constexpr (kLittle) return __builtin_bswap16(host);
  return host;
}

}  // namespace

Checksum& Checksum::Add(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t acc = acc_;
  // Four 32-bit words per round into two accumulators; 2^32 rounds would be needed to overflow.
  uint64_t acc2 = 0;
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += static_cast<uint64_t>(w[0]) + w[1];
    acc2 += static_cast<uint64_t>(w[2]) + w[3];
    p += 16;
    n -= 16;
  }
  acc += acc2;
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the high half of a big-endian word padded with zero.
    uint8_t pad[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, pad, 2);
    acc += w;
  }
  acc_ = acc;
  return *this;
}

Checksum& Checksum::Add16(uint16_t word) {
  acc_ += ToNative(word);
  return *this;
}

Checksum& Checksum::AddPseudoHeader(const Address& src, const Address& dst, uint8_t protocol,
                                    uint32_t length) {
  Add(src.Bytes());
  Add(dst.Bytes());
  if (src.IsV4()) {
    Add16(protocol);
    Add16(static_cast<uint16_t>(length));
  } else {
    Add32(length);
    Add16(protocol);
  }
  return *this;
}

uint16_t Checksum::Sum() const {
  uint64_t s = acc_;
  s = (s & 0xffffffffull) + (s >> 32);
  s = (s & 0xffffffffull) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return ToNative(static_cast<uint16_t>(s));
}

}  // namespace netstack::wire
