/*
 * Compares digests with known answers and checks the form of the hexadecimal text.
 */
#include "values/sha256.h"

#include <gtest/gtest.h>

namespace trelk::values {
namespace {

TEST(Sha256, KnownAnswers) {
  struct Case {
    // A std::string can hold a zero byte: the last case passes its length, 3, because a bare
    // literal would stop after "a".
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input;
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
  // 0x0F shows that a leading zero is kept, 0xA0 that the high half comes first.
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(hexLower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace trelk::values
