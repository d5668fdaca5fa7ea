#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace trelk::values {

// A 128-bit identifier. Its text form is the canonical 8-4-4-4-12 hexadecimal form in upper case.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Reads the canonical form in either letter case; anything else gives none.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 identifier from the kernel's random source.
  static Uuid random();

  std::string string() const;
  const Bytes& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& out, const Uuid& id);

}  // namespace trelk::values

template <>
struct std::hash<trelk::values::Uuid> {
  std::size_t operator()(const trelk::values::Uuid& id) const noexcept;
};
