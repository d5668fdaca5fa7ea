// The Internet checksum (one's-complement sum of 16-bit words). Sums are accumulated in native
// byte order, 64 bits at a time with the carry out of the top added back at the bottom (a
// one's-complement sum of 64-bit words folds to the same 16-bit sum), and folded once at the
// end; the sum is independent of byte order up to a final swap, so no per-word swapping is needed.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "netstack/wire/address.h"

namespace netstack::wire {

// Whether a parser checks a transport checksum, or takes the link's word that it holds (a
// link whose sender checked it, or left it to be trusted).
enum class Checksums : uint8_t { kVerify, kTrusted };

class Checksum {
 public:
  // Adds bytes. Only the last block added may have an odd length.
  Checksum& Add(std::span<const uint8_t> data);
  // Adds one 16-bit word given in host order.
  Checksum& Add16(uint16_t word) {
    AddTo(acc_, ToNative(word));
    return *this;
  }
  Checksum& Add32(uint32_t word) {
    return Add16(static_cast<uint16_t>(word >> 16)).Add16(static_cast<uint16_t>(word));
  }
  // The IPv4 or IPv6 pseudo header of an upper-layer checksum.
  Checksum& AddPseudoHeader(const Address& src, const Address& dst, uint8_t protocol, uint32_t length);

  // The one's-complement sum folded to 16 bits, in host order.
  uint16_t Sum() const {
    // 64 bits to 33, 32, 17 and 16, each fold adding its carry back in.
    uint64_t s = (acc_ & 0xffffffffull) + (acc_ >> 32);
    s = (s & 0xffffffffull) + (s >> 32);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return ToNative(static_cast<uint16_t>(s));
  }
  // The value to store in a checksum field (host order; store it big-endian).
  uint16_t Finish() const { return static_cast<uint16_t>(~Sum()); }

 private:
  // Between host order and native order, either way.
  static uint16_t ToNative(uint16_t word) {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(word);
    return word;
  }
  // Adds with end-around carry.
  static void AddTo(uint64_t& acc, uint64_t word) {
    acc += word;
    acc += acc < word ? 1 : 0;
  }

  uint64_t acc_ = 0;  // native byte order
};

// Checksum over one block: 0 means a received block with its checksum field included is intact.
inline uint16_t ChecksumOf(std::span<const uint8_t> data) { return Checksum().Add(data).Finish(); }

// Updates a stored checksum (host order) after one 16-bit word changed from `from` to `to`
// without summing the block again: HC' = ~(~HC + ~m + m').
inline uint16_t UpdateChecksum(uint16_t check, uint16_t from, uint16_t to) {
  uint32_t sum = static_cast<uint16_t>(~check) + static_cast<uint32_t>(static_cast<uint16_t>(~from)) + to;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace netstack::wire
