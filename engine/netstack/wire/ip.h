// IPv4 and IPv6 headers: parsing of received packets (lengths and checksum checked, IPv6
// extension headers walked) and writing of headers for packets the stack sends.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "netstack/wire/address.h"
#include "netstack/wire/error.h"

namespace netstack::wire {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmpV6 = 58;

inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr size_t kIpv6HeaderSize = 40;

// A received IP packet: its addresses and the upper-layer protocol and bytes. `payload` points
// into the packet and ends where the IP length field says (link padding cut off).
struct IpPacket {
  Address src;
  Address dst;
  uint8_t protocol = 0;              // the upper layer after every extension header
  uint8_t ttl = 0;                   // TTL or hop limit
  uint8_t tos = 0;                   // type of service or traffic class
  std::span<const uint8_t> header;   // the IP header with options or extension headers
  std::span<const uint8_t> payload;  // the upper-layer bytes
};

// Parses an IPv4 packet: version 4, IHL of at least 5 within the packet, total length within
// the packet and covering the header, header checksum valid. Fragments are not reassembled and
// come back as kUnsupported (a first fragment too, since its upper layer is incomplete).
std::expected<IpPacket, ParseError> ParseIpv4(std::span<const uint8_t> packet);

// Parses an IPv6 packet and walks its extension headers (hop-by-hop only first, routing,
// fragment, destination options, authentication), each length checked. A routing header with
// segments left and real fragments come back as kUnsupported; an atomic fragment (offset 0,
// no more fragments) is accepted. No next header (59) yields protocol 59 with empty payload.
std::expected<IpPacket, ParseError> ParseIpv6(std::span<const uint8_t> packet);

// Parses either family by the version nibble.
std::expected<IpPacket, ParseError> ParseIp(std::span<const uint8_t> packet);

// What the stack puts in the headers it writes.
struct IpHeaderFields {
  Address src;
  Address dst;
  uint8_t protocol = 0;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t id = 0;  // IPv4 identification
};

inline size_t IpHeaderSize(const Address& a) { return a.IsV4() ? kIpv4HeaderSize : kIpv6HeaderSize; }

// Writes an IP header of IpHeaderSize(src) bytes at `out` for `payload_size` upper-layer bytes
// (IPv4: don't-fragment set, header checksum filled in). `out` must hold the header.
void WriteIpHeader(std::span<uint8_t> out, const IpHeaderFields& fields, size_t payload_size);

}  // namespace netstack::wire
