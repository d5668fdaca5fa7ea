// ICMPv4 and ICMPv6 messages: the echo exchange and the destination-unreachable errors.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "netstack/wire/address.h"
#include "netstack/wire/error.h"

namespace netstack::wire {

inline constexpr size_t kIcmpHeaderSize = 8;

namespace icmp4 {
inline constexpr uint8_t kEchoReply = 0;
inline constexpr uint8_t kDestUnreachable = 3;
inline constexpr uint8_t kEchoRequest = 8;
inline constexpr uint8_t kCodePortUnreachable = 3;
}  // namespace icmp4

namespace icmp6 {
inline constexpr uint8_t kDestUnreachable = 1;
inline constexpr uint8_t kEchoRequest = 128;
inline constexpr uint8_t kEchoReply = 129;
inline constexpr uint8_t kCodePortUnreachable = 4;
}  // namespace icmp6

struct IcmpView {
  uint8_t type = 0;
  uint8_t code = 0;
  std::span<const uint8_t> message;  // the whole message, header included
};

// Parses an ICMPv4 message: at least the 8-byte header, checksum over the message valid.
std::expected<IcmpView, ParseError> ParseIcmpV4(std::span<const uint8_t> message);

// Parses an ICMPv6 message; its checksum covers the pseudo header of `src` and `dst`.
std::expected<IcmpView, ParseError> ParseIcmpV6(std::span<const uint8_t> message, const Address& src,
                                                const Address& dst);

// Fills in the checksum of a message laid out in `message` (type, code and body already in place).
void FinishIcmpV4(std::span<uint8_t> message);
void FinishIcmpV6(std::span<uint8_t> message, const Address& src, const Address& dst);

// How many bytes of the offending packet an error message quotes: ICMPv4 quotes the IP header and
// 8 bytes (we quote up to 548 bytes so the whole fits 576); ICMPv6 fills up to the minimum MTU.
inline constexpr size_t kIcmpV4QuoteLimit = 576 - 20 - kIcmpHeaderSize;
inline constexpr size_t kIcmpV6QuoteLimit = 1280 - 40 - kIcmpHeaderSize;

}  // namespace netstack::wire
