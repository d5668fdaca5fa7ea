#include "netstack/wire/address.h"

#include <arpa/inet.h>

namespace netstack {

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
  // FNV-1a over both ends; flows differ mostly in the client port, which is mixed in last.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(id.local.addr.Data(), id.local.addr.Size());
  mix(id.remote.addr.Data(), id.remote.addr.Size());
  const uint8_t ports[4] = {static_cast<uint8_t>(id.local.port >> 8), static_cast<uint8_t>(id.local.port),
                            static_cast<uint8_t>(id.remote.port >> 8), static_cast<uint8_t>(id.remote.port)};
  mix(ports, 4);
  return static_cast<size_t>(h);
}

}  // namespace netstack
