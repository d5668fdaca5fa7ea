// An IPv4 or IPv6 address as the stack carries it: the raw bytes and their length (4 or 16).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace netstack {

class Address {
 public:
  Address() = default;

  static Address V4(std::span<const uint8_t, 4> bytes) { return Address(bytes.data(), 4); }
  static Address V6(std::span<const uint8_t, 16> bytes) { return Address(bytes.data(), 16); }
  static Address V4(uint32_t host_order) {
    const uint8_t b[4] = {static_cast<uint8_t>(host_order >> 24), static_cast<uint8_t>(host_order >> 16),
                          static_cast<uint8_t>(host_order >> 8), static_cast<uint8_t>(host_order)};
    return Address(b, 4);
  }
  // Parses the standard text form of either family; an empty address when the text is neither.
  static Address Parse(const std::string& text);

  bool IsV4() const { return size_ == 4; }
  bool IsV6() const { return size_ == 16; }
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  const uint8_t* Data() const { return bytes_.data(); }
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }

  // IPv4 multicast (224.0.0.0/4), the limited broadcast, or IPv6 multicast (ff00::/8).
  bool IsMulticastOrBroadcast() const;

  std::string ToString() const;

  // The bytes past the size are always zero, so the whole arrays compare, as two words each.
  friend bool operator==(const Address& a, const Address& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.bytes_.data(), sizeof x);
    std::memcpy(y, b.bytes_.data(), sizeof y);
    return a.size_ == b.size_ && ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  friend auto operator<=>(const Address& a, const Address& b) {
    if (a.size_ != b.size_) return a.size_ <=> b.size_;
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), a.size_) <=> 0;
  }

 private:
  Address(const uint8_t* data, uint8_t size) : size_(size) { std::memcpy(bytes_.data(), data, size); }

  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

// One end of a flow: an address and a port.
struct AddrPort {
  Address addr;
  uint16_t port = 0;

  std::string ToString() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The four-part identity of a flow as seen from the stack: local is the address the client
// addressed, remote is the client.
struct FlowId {
  AddrPort local;
  AddrPort remote;

  friend bool operator==(const FlowId&, const FlowId&) = default;
};

// Keyed with a secret drawn once per process: the tables it indexes hold flows whose addresses
// and ports come from outside, so their collisions must not be predictable.
struct FlowIdHash {
  size_t operator()(const FlowId& id) const noexcept;
};

}  // namespace netstack
