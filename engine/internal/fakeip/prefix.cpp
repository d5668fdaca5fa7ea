/*
 * Parses, prints, masks and matches address prefixes. ParsePrefix checks the length against the
 * address family, and the other methods rely on that range when they index bytes by it. Masked and
 * Contains both work on a plain byte form of the address, so one loop serves IPv4 and IPv6.
 */
#include "fakeip/prefix.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace trelk::fakeip {
namespace {

// The address as 16 bytes, IPv4 in the first four, with its length.
struct Bytes {
  std::array<unsigned char, 16> b{};
  int len = 0;
};

Bytes bytesOf(const asio::ip::address& a) {
  Bytes out;
  if (a.is_v4()) {
    auto v = a.to_v4().to_bytes();
    std::copy(v.begin(), v.end(), out.b.begin());
    out.len = 4;
  } else {
    auto v = a.to_v6().to_bytes();
    std::copy(v.begin(), v.end(), out.b.begin());
    out.len = 16;
  }
  return out;
}

// Whether the first `bits` bits of x and y agree.
bool samePrefix(const Bytes& x, const Bytes& y, int bits) {
  int full = bits / 8;
  if (!std::equal(x.b.begin(), x.b.begin() + full, y.b.begin())) return false;
  int rest = bits % 8;
  // Not just a shortcut: for /128 full is 16, and b[16] would be past the end.
  if (rest == 0) return true;
  // For /45, full is 5 and rest is 5, so five bytes must be equal and the sixth is compared under
  // 0xf8.
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (x.b[full] & mask) == (y.b[full] & mask);
}

}  // namespace

Prefix Prefix::Masked() const {
  Bytes v = bytesOf(addr);
  for (int i = 0; i < v.len; ++i) {
    // How many bits of byte i belong to the prefix: for /20, 8, 8, 4 and 0.
    int keep = std::clamp(bits - i * 8, 0, 8);
    v.b[i] &= static_cast<unsigned char>(0xff << (8 - keep));
  }
  if (Is4()) return {asio::ip::address_v4({v.b[0], v.b[1], v.b[2], v.b[3]}), bits};
  asio::ip::address_v6::bytes_type b6;
  std::copy(v.b.begin(), v.b.end(), b6.begin());
  return {asio::ip::address_v6(b6), bits};
}

bool Prefix::Contains(const asio::ip::address& a) const {
  if (a.is_v4() != Is4()) return false;
  // Host bits need no clearing first, as the comparison stops at the prefix length on both sides.
  return samePrefix(bytesOf(a), bytesOf(addr), bits);
}

std::string Prefix::String() const { return addr.to_string() + "/" + std::to_string(bits); }

std::expected<Prefix, std::string> ParsePrefix(std::string_view text) {
  auto quoted = [&] { return "\"" + std::string(text) + "\""; };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected("no \"/\" in prefix " + quoted());
  std::string host(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // Checked before parsing, because make_address accepts a zone on IPv6 addresses.
  if (host.find('%') != std::string::npos)
    return std::unexpected("the prefix " + quoted() + " has a zone, which a prefix cannot have");
  asio::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("the prefix " + quoted() + " does not begin with a numeric IP address");
  int bits = -1;
  auto [end, err] = std::from_chars(len.data(), len.data() + len.size(), bits);
  int max = a.is_v4() ? 32 : 128;
  // from_chars stops at the first character it cannot use and accepts a minus sign, so "1x" is
  // caught by end and "-1" by the range. A leading zero is refused, but "0" alone is a valid
  // length.
  if (len.empty() || err != std::errc() || end != len.data() + len.size() || bits < 0 || bits > max ||
      (len.size() > 1 && len[0] == '0'))
    return std::unexpected("the prefix length in " + quoted() + " is not a number from 0 to " +
                           std::to_string(max));
  return Prefix{a, bits};
}

}  // namespace trelk::fakeip
