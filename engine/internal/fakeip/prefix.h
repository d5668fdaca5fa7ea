#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace trelk::fakeip {

// An address with a prefix length, kept as written: String gives back the address and length
// that were parsed, host bits included, so error texts show the prefix as the user gave it.
struct Prefix {
  asio::ip::address addr;
  int bits = 0;

  bool Is4() const { return addr.is_v4(); }
  // Host bits: 32 or 128 minus the prefix length.
  int HostBits() const { return (Is4() ? 32 : 128) - bits; }
  // The same prefix with every host bit cleared.
  Prefix Masked() const;
  // Whether the address lies inside the prefix; an address of the other family never does.
  bool Contains(const asio::ip::address& a) const;
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses "address/bits": a numeric IPv4 or IPv6 address without a zone, a slash and a decimal
// length that fits the address family.
std::expected<Prefix, std::string> ParsePrefix(std::string_view text);

}  // namespace trelk::fakeip
