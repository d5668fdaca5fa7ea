// The destination of a flow or datagram: a name or an IP address, and a port.
#ifndef TRELK_FLOW_TARGET_H
#define TRELK_FLOW_TARGET_H

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "flow/error.h"

namespace trelk::flow {

// Either a name (Name not empty, Addr absent) or an address (Name empty). A name is kept as
// written; the packages that store names normalise them (NormalizeName).
struct Target {
  std::string Name;
  std::optional<asio::ip::address> Addr;
  std::uint16_t Port = 0;

  static Target OfName(std::string name, std::uint16_t port) { return {std::move(name), std::nullopt, port}; }
  static Target OfAddr(const asio::ip::address& addr, std::uint16_t port) { return {{}, addr, port}; }

  bool IsName() const { return !Name.empty(); }
  // "name:port", "10.0.0.1:80", "[2001:db8::1]:53".
  std::string String() const;

  bool operator==(const Target&) const = default;
};

// Parses "host:port" (an IPv6 host in brackets). A numeric host gives an address target (an
// IPv4-mapped IPv6 address becomes IPv4, a zone is dropped); any other host is a name as written.
Result<Target> ParseTarget(std::string_view text);

// Parses a numeric IPv4 or IPv6 address; an IPv6 zone ("fe80::1%eth0") is allowed and dropped.
Result<asio::ip::address> ParseAddr(std::string_view text);

// A numeric address and a port.
struct AddrPort {
  asio::ip::address Addr;
  std::uint16_t Port = 0;
};

// Parses "ip:port" with a numeric host (an IPv6 host in brackets). Unlike ParseTarget it keeps an
// IPv6 zone ("[fe80::1%eth0]:1080") as the address's scope and leaves IPv4-mapped addresses as
// they are: the form of an address that is dialled.
Result<AddrPort> ParseAddrPort(std::string_view text);

// The name without one trailing dot, in lower case.
std::string NormalizeName(std::string_view name);

}  // namespace trelk::flow

#endif
