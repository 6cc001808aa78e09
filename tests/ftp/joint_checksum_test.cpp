// Block checksums of joint transfers, against values computed independently
// by joint_checksum_reference.py (kept beside this file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/joint_checksum.h"

namespace {

// (i * 131 + 7) mod 256, as the reference script makes its long inputs.
std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((i * 131 + 7) % 256);
  return out;
}

std::vector<unsigned char> Input(const std::string& name, size_t size) {
  if (name == "zeros16") return std::vector<unsigned char>(size, 0);
  if (name == "ones9") return std::vector<unsigned char>(size, 0xff);
  if (name.compare(0, 7, "pattern") == 0) return Pattern(size);
  return std::vector<unsigned char>(name.begin(), name.end());
}

}  // namespace

TEST(JointChecksumTest, EmptyBlockHasTheAgreedValues) {
  EXPECT_EQ(JointChecksumA(nullptr, 0), 0x6a2e07c1886012a5ull);
  EXPECT_EQ(JointChecksumB(nullptr, 0), 1ull);
  const char byte = 'x';
  EXPECT_EQ(JointChecksumA(&byte, 0), 0x6a2e07c1886012a5ull);
  EXPECT_EQ(JointChecksumB(&byte, 0), 1ull);
}

TEST(JointChecksumTest, MatchesTheReferenceScript) {
  // Output of joint_checksum_reference.py: whole words, tails of 1..7
  // bytes, and a block one byte longer than the joint download's 512000.
  struct Case {
    const char* name;
    size_t size;
    uint64_t a;
    uint64_t b;
  } cases[] = {
      {"a", 1, 0xcd7606eb2b9e7f07ull, 0xd00f2a86010b63d4ull},
      {"abcdefg", 7, 0x034cf54c475e00f0ull, 0x623e9b860138d0e6ull},
      {"abcdefgh", 8, 0x35e0bae6157e10b4ull, 0x1a9c6874311fb23cull},
      {"zeros16", 16, 0x5eeb51e492ec9a15ull, 0xb403b5532042270aull},
      {"ones9", 9, 0xd662addb518b62f2ull, 0xbf7a4e6b17f8955aull},
      {"pattern23", 23, 0xf36f07393c9ee870ull, 0xcb10b28439ec9e6full},
      {"pattern4096", 4096, 0x1a2966dfb709964dull, 0xfd6d7a65f05d950bull},
      {"pattern512001", 512001, 0x2d156c6589f65413ull, 0x5ddf76140aff0f35ull},
  };
  for (const Case& k : cases) {
    std::vector<unsigned char> data = Input(k.name, k.size);
    ASSERT_EQ(data.size(), k.size) << k.name;
    EXPECT_EQ(JointChecksumA(data.data(), data.size()), k.a) << k.name;
    EXPECT_EQ(JointChecksumB(data.data(), data.size()), k.b) << k.name;

    // Blocks sit at any offset of the transfer buffer.
    std::vector<unsigned char> shifted(data.size() + 3);
    std::copy(data.begin(), data.end(), shifted.begin() + 3);
    EXPECT_EQ(JointChecksumA(shifted.data() + 3, data.size()), k.a) << k.name;
    EXPECT_EQ(JointChecksumB(shifted.data() + 3, data.size()), k.b) << k.name;
  }
}

TEST(JointChecksumTest, EveryByteCounts) {
  // A one-bit change anywhere, in whole words and in the tail, changes both.
  std::vector<unsigned char> data = Pattern(37);
  const uint64_t a = JointChecksumA(data.data(), data.size());
  const uint64_t b = JointChecksumB(data.data(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] ^= 0x10;
    EXPECT_NE(JointChecksumA(data.data(), data.size()), a) << i;
    EXPECT_NE(JointChecksumB(data.data(), data.size()), b) << i;
    data[i] ^= 0x10;
  }
}
