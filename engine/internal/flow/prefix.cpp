/*
 * Converts between address prefixes and their text form: an IP address, a slash and a bit count.
 * Parse failures come back as errors that quote the input.
 */
#include "flow/prefix.h"

#include <charconv>

namespace trelk::flow {

std::string Prefix::String() const { return Addr.to_string() + "/" + std::to_string(Bits); }

Result<Prefix> ParsePrefix(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(Errorf("%q is not a prefix: it has no \"/\" and bit count", text));
  }
  const std::string_view host = text.substr(0, slash);
  // Tested before parsing, because make_address can accept a zone on an IPv6 address.
  if (host.find('%') != std::string_view::npos) {
    return std::unexpected(Errorf("%q is not a prefix: a prefix address has no zone", text));
  }
  std::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected(Errorf("%q is not a prefix: %q is not an IP address", text, host));
  const int most = addr.is_v4() ? 32 : 128;
  const std::string_view bits = text.substr(slash + 1);
  int n = -1;
  // from_chars stops at the first character it cannot use: "24x" gives 24, but end falls short of
  // the text's end and the prefix is refused.
  const auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // Digits only, without a leading zero, so that each prefix has one spelling.
  const bool digits = !bits.empty() && err == std::errc() && end == bits.data() + bits.size() &&
                      (bits.size() == 1 || bits.front() != '0');
  if (!digits || n < 0 || n > most) {
    return std::unexpected(
        Errorf("%q is not a prefix: the bit count %q is not a number from 0 to %d", text, bits, most));
  }
  // The address is kept as written; bits beyond the prefix length are not cleared.
  return Prefix{addr, n};
}

}  // namespace trelk::flow
