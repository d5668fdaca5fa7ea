/*
 * Turns the text of a destination into its parts and back. ParseTarget and ParseAddrPort both
 * split with SplitHostPort and check the port with ParsePort, but treat the host differently: the
 * first takes a host that ParseAddr rejects as a name, the second fails on it. The first check to
 * fail supplies the error, so their order shows: for "host:99999" ParseTarget complains of the
 * port, ParseAddrPort of the address.
 */
#include "flow/target.h"

#include <charconv>

namespace trelk::flow {
namespace {

// Both views point into the text that was split and are valid only as long as it is.
struct HostPort {
  std::string_view host, port;
};

// Checks only the shape: host and port may come back empty (":80", "host:") and are left for the
// callers to refuse.
Result<HostPort> SplitHostPort(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(Errorf("address %s: %s", text, why));
  };
  HostPort out;
  std::size_t portStart;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    if (text[close + 1] != ':') {
      // "[::1]x" has no colon after the bracket and so lacks a port; "[::1]x:80" has one in the
      // wrong place.
      return fail(text.find(':', close + 1) == std::string_view::npos ? "missing port in address"
                                                                      : "too many colons in address");
    }
    // In "[::1]:80" close is 4: the host is the 3 characters from index 1, and the port starts at
    // 6.
    out.host = text.substr(1, close - 1);
    portStart = close + 2;
    if (text.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
    if (text.find(']', close + 1) != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    out.host = text.substr(0, colon);
    // An IPv6 address without brackets ends here: "2001:db8::1:53" leaves "2001:db8::1" before its
    // last colon, and nothing tells whether 53 is a port or part of the address.
    if (out.host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (out.host.find_first_of("[]") != std::string_view::npos) {
      return fail(out.host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                               : "unexpected ']' in address");
    }
    portStart = colon + 1;
  }
  out.port = text.substr(portStart);
  return out;
}

}  // namespace

std::string Target::String() const {
  std::string host = IsName() ? Name : (Addr ? Addr->to_string() : std::string());
  std::string out;
  // A colon in the host would be taken for the port's, so such a host is bracketed, which
  // SplitHostPort can take apart again.
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = std::move(host);
  }
  out += ':';
  out += std::to_string(Port);
  return out;
}

Result<asio::ip::address> ParseAddr(std::string_view text) {
  std::string_view bare = text;
  const std::size_t zone = text.find('%');
  if (zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return std::unexpected(Errorf("%q is not an IP address: empty zone", text));
    bare = text.substr(0, zone);
  }
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(bare), ec);
  if (ec || (zone != std::string_view::npos && !address.is_v6())) {
    return std::unexpected(Errorf("%q is not an IP address", text));
  }
  if (address.is_v6()) {
    asio::ip::address_v6 v6 = address.to_v6();
    v6.scope_id(0);
    address = v6;
  }
  return address;
}

namespace {

Result<std::uint16_t> ParsePort(std::string_view p) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character it cannot use, so "8x" would pass as 8 without the
  // test of end. The empty test must precede front(). Leading zeros are accepted: "080" is 80.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535 || p.front() == '+') {
    return std::unexpected(Errorf("the port is not a number from 0 to 65535: %q", p));
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<Target> ParseTarget(std::string_view text) {
  Result<HostPort> split = SplitHostPort(text);
  if (!split) return std::unexpected(split.error());
  if (split->host.empty()) return std::unexpected(Errorf("no host in %q", text));
  Result<std::uint16_t> port = ParsePort(split->port);
  if (!port) return std::unexpected(port.error());
  if (Result<asio::ip::address> address = ParseAddr(split->host)) {
    if (address->is_v6() && address->to_v6().is_v4_mapped()) {
      *address = asio::ip::make_address_v4(asio::ip::v4_mapped, address->to_v6());
    }
    return Target::OfAddr(*address, *port);
  }
  return Target::OfName(std::string(split->host), *port);
}

Result<AddrPort> ParseAddrPort(std::string_view text) {
  Result<HostPort> split = SplitHostPort(text);
  if (!split) return std::unexpected(split.error());
  Result<asio::ip::address> bare = ParseAddr(split->host);
  if (!bare) return std::unexpected(bare.error());
  Result<std::uint16_t> port = ParsePort(split->port);
  if (!port) return std::unexpected(port.error());
  // ParseAddr dropped the zone, so only a host that has one needs the second parse below.
  if (split->host.find('%') == std::string_view::npos) return AddrPort{*bare, *port};
  // Asio turns the zone into the scope: an interface name for link-local addresses, else a number.
  std::error_code ec;
  const asio::ip::address zoned = asio::ip::make_address(std::string(split->host), ec);
  if (ec) return std::unexpected(Errorf("%q is not an IP address", split->host));
  return AddrPort{zoned, *port};
}

std::string NormalizeName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace trelk::flow
