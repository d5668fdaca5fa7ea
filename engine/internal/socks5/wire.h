// The byte forms of the SOCKS5 protocol that more than one step shares: addresses in requests and
// datagram headers, the reply codes, and the header of a datagram that comes from the relay.
#ifndef TRELK_SOCKS5_WIRE_H
#define TRELK_SOCKS5_WIRE_H

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "flow/error.h"
#include "flow/target.h"

namespace trelk::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNone = 0x00;
inline constexpr std::uint8_t kMethodLogin = 0x02;
inline constexpr std::uint8_t kMethodRefused = 0xFF;
inline constexpr std::uint8_t kLoginVersion = 0x01;
inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandAssociate = 0x03;
inline constexpr std::uint8_t kTypeIPv4 = 0x01;
inline constexpr std::uint8_t kTypeName = 0x03;
inline constexpr std::uint8_t kTypeIPv6 = 0x04;

// The longest name that one length byte can carry.
inline constexpr std::size_t kMaxName = 255;
// The buffer of one datagram from the relay: a longer one counts as too large.
inline constexpr std::size_t kDatagramBuffer = 4097;

// "CONNECT" or "UDP ASSOCIATE".
std::string_view CommandName(std::uint8_t command);
// The text of a non-zero reply code ("general failure", ..., "unassigned").
std::string_view ReplyText(std::uint8_t code);

// Appends the address form of a target: a name (at most kMaxName bytes, which the callers
// ensure) as type 0x03, an IPv4 address as 0x01, any other address (IPv4-mapped ones too) as
// 0x04, then the port, big-endian. Returns the number of bytes appended.
std::size_t AppendAddress(std::span<std::uint8_t> out, const flow::Target& target);
// The most bytes AppendAddress writes.
inline constexpr std::size_t kMaxAddress = 1 + 1 + kMaxName + 2;

// A datagram from the relay, decoded: where it came from (absent for a domain-name source) and
// where its payload starts.
struct UDPReply {
  std::optional<asio::ip::udp::endpoint> source;
  std::size_t payloadOffset = 0;
};
flow::Result<UDPReply> DecodeUDPReply(std::span<const std::uint8_t> datagram);

// An IPv4-mapped IPv6 address as IPv4; any other address as it is.
asio::ip::address Unmap(const asio::ip::address& address);

}  // namespace trelk::socks5

#endif
