#include "netstack/wire/address.h"

#include <arpa/inet.h>

#include <random>

namespace netstack {

namespace {

const std::array<uint64_t, 6>& HashKey() {
  static const std::array<uint64_t, 6> key = [] {
    std::random_device source;
    std::array<uint64_t, 6> k;
    for (uint64_t& word : k) word = static_cast<uint64_t>(source()) << 32 | source();
    return k;
  }();
  return key;
}

// The full product's halves xored: each output bit depends on most bits of both inputs.
uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

Address Address::Parse(const std::string& text) {
  uint8_t b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return Address(b, 4);
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return Address(b, 16);
  return Address();
}

bool Address::IsMulticastOrBroadcast() const {
  if (size_ == 4) {
    if ((bytes_[0] & 0xf0) == 0xe0) return true;
    return bytes_[0] == 255 && bytes_[1] == 255 && bytes_[2] == 255 && bytes_[3] == 255;
  }
  return size_ == 16 && bytes_[0] == 0xff;
}

std::string Address::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (size_ == 4) inet_ntop(AF_INET, bytes_.data(), text, sizeof text);
  if (size_ == 16) inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

std::string AddrPort::ToString() const {
  // Appended piece by piece: g++ 12 at -O3 warns falsely about chained string additions.
  std::string out;
  if (addr.IsV6()) out.push_back('[');
  out.append(addr.ToString());
  if (addr.IsV6()) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

size_t FlowIdHash::operator()(const FlowId& id) const noexcept {
  // The tuple packed into 64-bit words and folded by 128-bit multiplications with the key mixed
  // in: a few instructions per lookup. Addresses are zero past their size, so the words of an
  // IPv4 flow's unused bytes are zero and only the family's size tells the families apart.
  const std::array<uint64_t, 6>& key = HashKey();
  uint64_t w[4];
  std::memcpy(&w[0], id.local.addr.Data(), 8);
  std::memcpy(&w[1], id.remote.addr.Data(), 8);
  const uint64_t ports = static_cast<uint64_t>(id.local.addr.Size()) << 40 |
                         static_cast<uint64_t>(id.remote.addr.Size()) << 32 |
                         static_cast<uint64_t>(id.local.port) << 16 | id.remote.port;
  uint64_t h = Fold(w[0] ^ key[0], w[1] ^ key[1]);
  if (id.local.addr.IsV6() || id.remote.addr.IsV6()) {
    std::memcpy(&w[2], id.local.addr.Data() + 8, 8);
    std::memcpy(&w[3], id.remote.addr.Data() + 8, 8);
    h ^= Fold(w[2] ^ key[2], w[3] ^ key[3]);
  }
  // A product's low bits depend on the low bits of its factors only, and its high half moves
  // in small steps when one factor does: flows one port apart would differ little in the low
  // bits a power-of-two table uses. A final xor-shift-multiply spreads every bit over them.
  h = Fold(h ^ key[4], ports ^ key[5]);
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

}  // namespace netstack
