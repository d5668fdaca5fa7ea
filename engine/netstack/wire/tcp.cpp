/*
 * Converts between TCP header bytes and the header structs. Parsing checks sizes, then the
 * checksum, then walks the options, and stops at the first error. Writing relies on one layout
 * shared by the size functions and the writer: the fixed options come first, then as many SACK
 * blocks as the 40-byte options area still holds. The caller sizes the segment with the header
 * size function and puts the payload in place before the header is written, because a complete
 * checksum covers it.
 */
#include "netstack/wire/tcp.h"

#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace netstack::wire {

namespace {

// Kinds 0 and 1 are single bytes. The other kinds are followed by a length byte that counts the
// kind and length bytes too.
constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptMss = 2;
constexpr uint8_t kOptWindowScale = 3;
constexpr uint8_t kOptSackPermitted = 4;
constexpr uint8_t kOptSack = 5;
constexpr uint8_t kOptTimestamps = 8;

}  // namespace

std::expected<TcpOptions, ParseError> ParseTcpOptions(std::span<const uint8_t> o) {
  TcpOptions out;
  size_t i = 0;
  // `i` is at a kind byte on every pass. In 30 4 9 9 4 2 the unknown kind 30 moves it by 4 to the
  // SACK-permitted option, whose length of 2 moves it to the end. A repeated option overwrites the
  // earlier value.
  while (i < o.size()) {
    const uint8_t kind = o[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) return std::unexpected(ParseError::kBadOption);
    const size_t len = o[i + 1];
    if (len < 2 || i + len > o.size()) return std::unexpected(ParseError::kBadOption);
    const uint8_t* v = &o[i + 2];
    switch (kind) {
      case kOptMss:
        if (len != 4) return std::unexpected(ParseError::kBadOption);
        out.mss = Load16(v);
        break;
      case kOptWindowScale:
        if (len != 3) return std::unexpected(ParseError::kBadOption);
        out.window_scale = v[0];
        break;
      case kOptSackPermitted:
        if (len != 2) return std::unexpected(ParseError::kBadOption);
        out.sack_permitted = true;
        break;
      case kOptSack: {
        // At least one block (2 + 8 = 10) and only whole blocks. The bound of four entries in
        // `sack` rests on an options area of at most 40 bytes, which ParseTcp keeps: 34 bytes hold
        // four blocks, while five would need 42.
        if (len < 10 || (len - 2) % 8 != 0) return std::unexpected(ParseError::kBadOption);
        const size_t n = (len - 2) / 8;  // at most 4 fit in 40 bytes of options
        out.sack_count = static_cast<uint8_t>(n);
        for (size_t b = 0; b < n; ++b) out.sack[b] = {Load32(v + 8 * b), Load32(v + 8 * b + 4)};
        break;
      }
      case kOptTimestamps:
        if (len != 10) return std::unexpected(ParseError::kBadOption);
        out.timestamps = TcpTimestamps{Load32(v), Load32(v + 4)};
        break;
      default:
        break;
    }
    i += len;
  }
  return out;
}

std::expected<TcpSegmentView, ParseError> ParseTcp(std::span<const uint8_t> s, const Address& src,
                                                   const Address& dst, Checksums checksums) {
  if (s.size() < kTcpHeaderSize) return std::unexpected(ParseError::kTruncated);
  // The upper nibble counts 4-byte words, so 0x80 gives 32 bytes and the largest value, 0xf0,
  // gives 60. The two checks after it keep the later subspan calls in range.
  const size_t doff = static_cast<size_t>(s[12] >> 4) * 4;
  if (doff < kTcpHeaderSize) return std::unexpected(ParseError::kBadLength);
  if (doff > s.size()) return std::unexpected(ParseError::kTruncated);
  // Summing over the segment with its checksum field included comes to zero when the checksum is
  // right. The pseudo header takes the span's size as the TCP length, so `s` must end where the IP
  // payload ends; link padding would make the check fail.
  if (checksums == Checksums::kVerify &&
      Checksum().AddPseudoHeader(src, dst, kProtoTcp, static_cast<uint32_t>(s.size())).Add(s).Finish() != 0) {
    return std::unexpected(ParseError::kBadChecksum);
  }
  auto options = ParseTcpOptions(s.subspan(kTcpHeaderSize, doff - kTcpHeaderSize));
  if (!options) return std::unexpected(options.error());
  TcpSegmentView out;
  TcpHeader& h = out.header;
  h.src_port = Load16(&s[0]);
  h.dst_port = Load16(&s[2]);
  h.seq = Load32(&s[4]);
  h.ack = Load32(&s[8]);
  h.flags = s[13];
  h.window = Load16(&s[14]);
  h.urgent = Load16(&s[18]);
  h.options = *options;
  // The payload is a view into `s`, not a copy, so the packet bytes must outlive the result.
  out.payload = s.subspan(doff);
  return out;
}

namespace {

// Bytes of options before the SACK blocks, laid out as WriteTcp lays them out.
size_t FixedOptionsSize(const TcpOptions& o) {
  size_t n = 0;
  if (o.mss) n += 4;
  if (o.timestamps) {
    n += 12;  // SACK-permitted, when sent, fills the two bytes of padding before it
  } else if (o.sack_permitted) {
    n += 4;
  }
  if (o.window_scale) n += 4;
  return n;
}

// A SACK option takes 4 bytes of lead (two NOPs, kind, length) plus 8 per block. The test against
// 12 asks for room for one block and keeps the unsigned subtraction below from wrapping. With
// timestamps, (40 - 12 - 4) / 8 = 3 blocks fit.
size_t SackBlocksThatFit(const TcpOptions& o) {
  const size_t fixed = FixedOptionsSize(o);
  if (o.sack_count == 0 || fixed + 12 > kTcpMaxOptionsSize) return 0;
  const size_t room = (kTcpMaxOptionsSize - fixed - 4) / 8;
  return o.sack_count < room ? o.sack_count : room;
}

}  // namespace

size_t TcpHeaderSize(const TcpOptions& o) {
  const size_t blocks = SackBlocksThatFit(o);
  return kTcpHeaderSize + FixedOptionsSize(o) + (blocks > 0 ? 4 + 8 * blocks : 0);
}

void WriteTcp(std::span<uint8_t> s, const TcpHeader& h, const Address& src, const Address& dst,
              ChecksumFill fill) {
  const size_t hlen = TcpHeaderSize(h.options);
  uint8_t* p = s.data();
  Store16(p, h.src_port);
  Store16(p + 2, h.dst_port);
  Store32(p + 4, h.seq);
  Store32(p + 8, h.ack);
  // The size is a multiple of 4 because each option group is padded to one, so the division loses
  // nothing: 60 bytes give 15, stored as 0xf0.
  p[12] = static_cast<uint8_t>((hlen / 4) << 4);
  p[13] = h.flags;
  Store16(p + 14, h.window);
  // The checksum field has to be zero while the complete sum runs over the segment.
  Store16(p + 16, 0);
  Store16(p + 18, h.urgent);
  // Options in the usual order; SACK blocks come last, so they are what shrinks to fit 40 bytes.
  uint8_t* o = p + kTcpHeaderSize;
  const TcpOptions& opt = h.options;
  if (opt.mss) {
    o[0] = kOptMss;
    o[1] = 4;
    Store16(o + 2, *opt.mss);
    o += 4;
  }
  // SACK-permitted and timestamps share 12 bytes: 2 + 10. When one is sent alone, two NOPs take
  // the place of the other or pad it to four.
  if (opt.sack_permitted && opt.timestamps) {
    o[0] = kOptSackPermitted;
    o[1] = 2;
    o += 2;
  } else if (opt.sack_permitted) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSackPermitted;
    o[3] = 2;
    o += 4;
  }
  if (opt.timestamps) {
    if (!opt.sack_permitted) {
      o[0] = kOptNop;
      o[1] = kOptNop;
      o += 2;
    }
    o[0] = kOptTimestamps;
    o[1] = 10;
    Store32(o + 2, opt.timestamps->value);
    Store32(o + 6, opt.timestamps->echo);
    o += 10;
  }
  if (opt.window_scale) {
    o[0] = kOptNop;
    o[1] = kOptWindowScale;
    o[2] = 3;
    o[3] = *opt.window_scale;
    o += 4;
  }
  // Asks the same function as TcpHeaderSize, so the blocks written match the data offset already
  // stored. Blocks beyond that count are dropped from the end.
  if (const size_t n = SackBlocksThatFit(opt); n > 0) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSack;
    o[3] = static_cast<uint8_t>(2 + 8 * n);
    o += 4;
    for (size_t b = 0; b < n; ++b, o += 8) {
      Store32(o, opt.sack[b].left);
      Store32(o + 4, opt.sack[b].right);
    }
  }
  Checksum sum;
  sum.AddPseudoHeader(src, dst, kProtoTcp, static_cast<uint32_t>(s.size()));
  // The partial value stays in the field, so a later sum over the segment, field included, gives
  // the complete checksum.
  Store16(p + 16, fill == ChecksumFill::kPartial ? sum.Sum() : sum.Add(s).Finish());
}

}  // namespace netstack::wire
