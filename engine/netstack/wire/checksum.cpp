#include "netstack/wire/checksum.h"

#include <bit>
#include <cstring>

namespace netstack::wire {

namespace {

template <typename Word>
Word Load(const uint8_t* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

Checksum& Checksum::Add(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // 64-bit words, an add and an add-with-carry each: the carries out of the top are counted
  // apart and go back in at the bottom once, at the end.
  uint64_t acc = acc_, carries = 0;
  auto add = [&acc, &carries](uint64_t word) { carries += __builtin_add_overflow(acc, word, &acc) ? 1 : 0; };
  for (; n >= 32; p += 32, n -= 32) {
    add(Load<uint64_t>(p));
    add(Load<uint64_t>(p + 8));
    add(Load<uint64_t>(p + 16));
    add(Load<uint64_t>(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) add(Load<uint64_t>(p));
  // The tail, up to seven bytes, in narrower words; the odd byte is the high half of a
  // big-endian word padded with zero.
  if (n & 4) {
    add(Load<uint32_t>(p));
    p += 4;
  }
  if (n & 2) {
    add(Load<uint16_t>(p));
    p += 2;
  }
  if (n & 1) {
    const uint8_t pad[2] = {p[0], 0};
    add(Load<uint16_t>(pad));
  }
  AddTo(acc, carries);
  acc_ = acc;
  return *this;
}

Checksum& Checksum::AddPseudoHeader(const Address& src, const Address& dst, uint8_t protocol,
                                    uint32_t length) {
  // Addresses are zero past their size, so both families add as two 64-bit words each.
  AddTo(acc_, Load<uint64_t>(src.Data()));
  AddTo(acc_, Load<uint64_t>(src.Data() + 8));
  AddTo(acc_, Load<uint64_t>(dst.Data()));
  AddTo(acc_, Load<uint64_t>(dst.Data() + 8));
  // The protocol and the length as big-endian 16-bit words: IPv4's 16-bit length, IPv6's
  // 32-bit one (its high half is zero for IPv4's lengths, and either sums the same).
  return Add16(protocol).Add32(length);
}

}  // namespace netstack::wire
