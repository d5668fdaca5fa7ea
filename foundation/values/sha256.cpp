#include "values/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace trelk::values {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only a broken crypto library fails here; a wrong digest would silently mismatch everywhere.
    std::abort();
  }
  return digest;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) { return hexLower(sha256(bytes)); }

}  // namespace trelk::values
