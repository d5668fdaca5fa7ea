/*
 * Validates received ICMP messages and completes outgoing ones in place. The parsers check the
 * length before the checksum and return a view into the caller's bytes, which must outlive it.
 */
#include "netstack/wire/icmp.h"

#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace netstack::wire {

std::expected<IcmpView, ParseError> ParseIcmpV4(std::span<const uint8_t> m) {
  if (m.size() < kIcmpHeaderSize) return std::unexpected(ParseError::kTruncated);
  // The sum includes the stored checksum, so an intact message adds up to 0xffff and its
  // complement is 0.
  if (ChecksumOf(m) != 0) return std::unexpected(ParseError::kBadChecksum);
  return IcmpView{m[0], m[1], m};
}

std::expected<IcmpView, ParseError> ParseIcmpV6(std::span<const uint8_t> m, const Address& src,
                                                const Address& dst) {
  if (m.size() < kIcmpHeaderSize) return std::unexpected(ParseError::kTruncated);
  if (Checksum().AddPseudoHeader(src, dst, kProtoIcmpV6, static_cast<uint32_t>(m.size())).Add(m).Finish() !=
      0) {
    return std::unexpected(ParseError::kBadChecksum);
  }
  return IcmpView{m[0], m[1], m};
}

void FinishIcmpV4(std::span<uint8_t> m) {
  // The field is part of the summed range, so it must be zero first or its old contents would
  // count.
  Store16(&m[2], 0);
  Store16(&m[2], ChecksumOf(m));
}

void FinishIcmpV6(std::span<uint8_t> m, const Address& src, const Address& dst) {
  Store16(&m[2], 0);
  Store16(
      &m[2],
      Checksum().AddPseudoHeader(src, dst, kProtoIcmpV6, static_cast<uint32_t>(m.size())).Add(m).Finish());
}

}  // namespace netstack::wire
