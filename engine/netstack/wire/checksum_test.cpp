#include "netstack/wire/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace netstack::wire {
namespace {

// Straightforward reference: sum big-endian 16-bit words one at a time.
uint16_t Reference(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  for (size_t i = 0; i < d.size(); i += 2) {
    const uint16_t hi = d[i];
    const uint16_t lo = i + 1 < d.size() ? d[i + 1] : 0;
    sum += static_cast<uint32_t>(hi << 8 | lo);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

TEST(Checksum, KnownVector) {
  // The worked example of the checksum's original description: words 0001 f203 f4f5 f6f7.
  const std::vector<uint8_t> d = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Checksum().Add(d).Sum(), 0xddf2);
  EXPECT_EQ(ChecksumOf(d), 0x220d);
}

TEST(Checksum, MatchesReferenceForEveryLengthAndAlignment) {
  // Every short length, the lengths around the word and round sizes of the wide loops, and
  // those of packets; at every alignment within two words, odd ones included.
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 100; ++len) lengths.push_back(len);
  for (size_t len : {127, 128, 129, 255, 256, 257, 1499, 1500, 1501, 9000, 65535}) lengths.push_back(len);
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    uint8_t (*byte)(size_t i, std::mt19937& rng);
  };
  const Case cases[] = {
      {"random", [](size_t, std::mt19937& r) { return static_cast<uint8_t>(r()); }},
      // All ones carries out of every word and every addition.
      {"all ones", [](size_t, std::mt19937&) { return uint8_t{0xff}; }},
      {"zeros", [](size_t, std::mt19937&) { return uint8_t{0}; }},
      // Ones in the high bytes only: the carries land in the other half of each word.
      {"ones high", [](size_t i, std::mt19937&) { return static_cast<uint8_t>(i % 2 == 0 ? 0xff : 0); }},
      {"ones low", [](size_t i, std::mt19937&) { return static_cast<uint8_t>(i % 2 == 1 ? 0xff : 0); }},
  };
  constexpr size_t kOffsets = 16;
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(65535 + kOffsets);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = c.byte(i, rng);
    for (size_t offset = 0; offset < kOffsets; ++offset) {
      for (size_t len : lengths) {
        std::span<const uint8_t> s(buf.data() + offset, len);
        ASSERT_EQ(ChecksumOf(s), Reference(s)) << c.name << " offset " << offset << " len " << len;
      }
    }
  }
}

// A long run of all-ones words sums past 64 bits many times over; the carries must all come back.
TEST(Checksum, ManyBlocksOfOnesAddUp) {
  const std::vector<uint8_t> block(1500, 0xff);
  std::vector<uint8_t> whole;
  Checksum sum;
  for (int i = 0; i < 200; ++i) {
    sum.Add(block);
    whole.insert(whole.end(), block.begin(), block.end());
  }
  sum.Add16(0xffff).Add32(0xffffffff);
  for (int i = 0; i < 6; ++i) whole.push_back(0xff);
  EXPECT_EQ(sum.Finish(), Reference(whole));
  EXPECT_EQ(sum.Sum(), 0xffff);
}

TEST(Checksum, EvenBlocksCanBeAddedInPieces) {
  std::vector<uint8_t> d(64);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
  std::span<const uint8_t> s(d);
  EXPECT_EQ(Checksum().Add(s.first(10)).Add(s.subspan(10, 22)).Add(s.subspan(32)).Finish(), ChecksumOf(d));
  // Random even cuts of a packet-sized block, the last piece odd.
  std::mt19937 rng(5);
  std::vector<uint8_t> packet(1501);
  for (auto& b : packet) b = static_cast<uint8_t>(rng());
  for (int round = 0; round < 100; ++round) {
    Checksum pieces;
    size_t at = 0;
    while (at < packet.size()) {
      const size_t left = packet.size() - at;
      const size_t take = std::min(left, 2 * static_cast<size_t>(rng() % 40));
      const size_t piece = take == 0 ? left : take;
      pieces.Add(std::span<const uint8_t>(packet).subspan(at, piece));
      at += piece;
    }
    ASSERT_EQ(pieces.Finish(), Reference(packet)) << round;
  }
  EXPECT_EQ(Checksum().Add16(0x1234).Add32(0xabcdef01).Finish(),
            ChecksumOf(std::vector<uint8_t>{0x12, 0x34, 0xab, 0xcd, 0xef, 0x01}));
}

TEST(Checksum, IncrementalUpdateEqualsRecomputation) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> d(40);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    const uint16_t before = ChecksumOf(d);
    const size_t word = (rng() % 20) * 2;
    const uint16_t from = static_cast<uint16_t>(d[word] << 8 | d[word + 1]);
    const uint16_t to = round == 0 ? 0 : static_cast<uint16_t>(rng());
    d[word] = static_cast<uint8_t>(to >> 8);
    d[word + 1] = static_cast<uint8_t>(to);
    const uint16_t updated = UpdateChecksum(before, from, to);
    // Both forms of zero are the same one's-complement value.
    const uint16_t full = ChecksumOf(d);
    EXPECT_TRUE(updated == full || (updated == 0xffff && full == 0) || (updated == 0 && full == 0xffff))
        << std::hex << updated << " vs " << full;
  }
}

TEST(Checksum, PseudoHeaderOfEachFamily) {
  const Address s4 = Address::Parse("10.0.0.1"), d4 = Address::Parse("203.0.113.7");
  const std::vector<uint8_t> v4 = {10, 0, 0, 1, 203, 0, 113, 7, 0, 6, 0, 20};
  EXPECT_EQ(Checksum().AddPseudoHeader(s4, d4, 6, 20).Finish(), ChecksumOf(v4));
  const Address s6 = Address::Parse("fd00::1"), d6 = Address::Parse("2001:db8::7");
  std::vector<uint8_t> v6;
  v6.insert(v6.end(), s6.Bytes().begin(), s6.Bytes().end());
  v6.insert(v6.end(), d6.Bytes().begin(), d6.Bytes().end());
  for (uint8_t b : {0, 1, 0, 4, 0, 0, 0, 17}) v6.push_back(b);
  EXPECT_EQ(Checksum().AddPseudoHeader(s6, d6, 17, 65540).Finish(), ChecksumOf(v6));
}

}  // namespace
}  // namespace netstack::wire
