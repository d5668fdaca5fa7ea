/*
 * Compares a stream generated, checked and digested in pieces with one handled in a single call,
 * so the byte and word paths of Pattern and Digest have to agree. Further tests change single
 * bytes and the length of the tail to see that the difference is noticed.
 */
#include "netstack/testing/pattern.h"

#include <gtest/gtest.h>

#include <vector>

namespace netstack::testing {
namespace {

// The transfer tests feed both in whatever pieces the sockets hand them: the result must not
// depend on where the stream is cut.
struct Cuts {
  const char* name;
  std::vector<size_t> pieces;
};

class PatternTest : public ::testing::TestWithParam<Cuts> {};

TEST_P(PatternTest, StreamAndDigestDoNotDependOnTheCuts) {
  constexpr size_t kSize = 1000;
  std::vector<uint8_t> whole(kSize);
  Pattern(7).Fill(whole);
  Digest whole_digest;
  whole_digest.Add(whole);

  Pattern fill(7);
  Pattern check(7);
  Digest digest;
  std::vector<uint8_t> got;
  size_t at = 0;
  for (size_t i = 0; at < kSize; ++i) {
    // The sizes repeat until 1000 bytes are done and the last is cut to fit: 3, 5, 7, 13 reaches
    // 995 after a 7, so the next piece is 5, not 13.
    const size_t n = std::min(GetParam().pieces[i % GetParam().pieces.size()], kSize - at);
    std::vector<uint8_t> piece(n);
    fill.Fill(piece);
    EXPECT_TRUE(check.Check(piece)) << "at " << at;
    digest.Add(piece);
    got.insert(got.end(), piece.begin(), piece.end());
    at += n;
  }
  EXPECT_EQ(got, whole);
  EXPECT_EQ(digest.Value(), whole_digest.Value());
}

INSTANTIATE_TEST_SUITE_P(Cuts, PatternTest,
                         ::testing::Values(Cuts{"bytes", {1}}, Cuts{"odd", {3, 5, 7, 13}},
                                           Cuts{"words", {8, 16}}, Cuts{"mixed", {1, 9, 64, 2, 1448}}),
                         [](const auto& info) { return info.param.name; });

TEST(PatternCheck, FindsAChangedByteAndTheDigestSeesIt) {
  std::vector<uint8_t> data(100);
  Pattern(3).Fill(data);
  Digest before;
  before.Add(data);
  // Both ends of the first word, the start of the second, a middle byte, and the last of the four
  // bytes left after twelve words.
  for (size_t at : {0u, 7u, 8u, 50u, 99u}) {
    std::vector<uint8_t> bad = data;
    bad[at] ^= 0x10;
    EXPECT_FALSE(Pattern(3).Check(bad)) << at;
    Digest after;
    after.Add(bad);
    EXPECT_NE(after.Value(), before.Value()) << at;
  }
}

TEST(PatternCheck, DigestTellsTheLengthOfATrailingPartialWord) {
  const std::vector<uint8_t> one = {1};
  // Both leave the same pending value, 1; only the byte count folded in by Value differs.
  const std::vector<uint8_t> two = {1, 0};
  Digest a;
  a.Add(one);
  Digest b;
  b.Add(two);
  EXPECT_NE(a.Value(), b.Value());
}

}  // namespace
}  // namespace netstack::testing
