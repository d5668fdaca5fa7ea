/*
 * Converts identifiers between 16 raw bytes and their 36-character text, and makes new ones from
 * kernel randomness. Parsing and formatting go through the bytes in the same order, high half
 * first, so a parsed text prints back as itself in upper case.
 */
#include "values/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace trelk::values {
namespace {

// Positions of the hyphens in the 36-character canonical form.
constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // An even nibble fills the high half and an odd one the low half: for "5E", 5 << 4 gives 0x50,
    // and 0x50 | 14 gives 0x5E. The 36 characters less four hyphens leave 32 digits, so the index
    // stays below 16.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return Uuid(bytes);
}

Uuid Uuid::random() {
  Bytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The kernel may return fewer bytes than asked, so each pass continues at the first unfilled
    // byte.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier can be trusted to be unique.
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::string() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Bytes 4, 6, 8 and 10 follow 8, 12, 16 and 20 digits, which gives the groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0x0F]);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Uuid& id) { return out << id.string(); }

}  // namespace trelk::values

std::size_t std::hash<trelk::values::Uuid>::operator()(const trelk::values::Uuid& id) const noexcept {
  std::size_t h = 0;
  for (const auto b : id.bytes()) h = h * 131 + b;
  return h;
}
