// The values command protection agrees on: the session key a client must be
// able to rebuild, and the salt and step that only have to stay in range.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <random>
#include <string>

#include "ext/protect_keys.h"

namespace {

std::string Sha512Hex(const std::string& text) {
  unsigned char d[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  char two[3];
  for (unsigned char byte : d) {
    snprintf(two, sizeof(two), "%02x", byte);
    out += two;
  }
  return out;
}

}  // namespace

TEST(ProtectKeysTest, SessionKeyIsTheDigestOfTheAgreedText) {
  struct Case {
    uint64_t x;
    const char* secret;
    uint64_t salt;
    uint64_t c;
    const char* text;  // what the client hashes
  } cases[] = {
      {0x1234, "joepw", 0x0a0000000000ab11ull, 0xfeedull,
       "&;g+1234:.:NbQ_joepw?_A0000000000AB11~Ym_feed"},
      {0, "", 1, 0, "&;g+0:.:NbQ_?_1~Ym_0"},
      {0xffffffffffffffffull, "=_8f0e", 0x63ffffffffffff63ull, 0xabcdef0123456789ull,
       "&;g+ffffffffffffffff:.:NbQ_=_8f0e?_63FFFFFFFFFFFF63~Ym_abcdef0123456789"},
  };
  for (const Case& k : cases) {
    const std::string key = ProtectSessionKey(k.x, k.secret, k.salt, k.c);
    EXPECT_EQ(key.size(), kProtectKeyLength);
    EXPECT_EQ(key, Sha512Hex(k.text)) << k.text;
  }
  EXPECT_EQ(ProtectSessionKey(1, nullptr, 2, 3), Sha512Hex("&;g+1:.:NbQ_?_2~Ym_3"));
}

TEST(ProtectKeysTest, SaltBytesStayInRange) {
  // The outer bytes of every salt lie in 1..99, whatever the drawn value,
  // the time, the slot and the family.
  std::mt19937_64 gen(7);
  const uint64_t edges[] = {0, 1, 0xff, 0x63, 0x64, ~0ull, 0x6400000000000000ull,
                            0xff00000000000000ull, 0x0100000000000000ull};
  for (int i = 0; i < 20000; ++i) {
    const uint64_t drawn = i < 9 ? edges[i] : gen();
    const uint64_t now = i % 3 == 0 ? 0 : 1700000000ull + static_cast<uint64_t>(i);
    const int slot = i % 63;
    for (bool ipv6 : {false, true}) {
      const uint64_t salt = ProtectSalt(drawn, now, slot, ipv6);
      const uint64_t top = salt >> 56;
      const uint64_t low = salt & 0xff;
      ASSERT_GE(top, 1u) << std::hex << drawn;
      ASSERT_LE(top, 99u) << std::hex << drawn;
      ASSERT_GE(low, 1u) << std::hex << drawn;
      ASSERT_LE(low, 99u) << std::hex << drawn;
    }
  }
  // The families mix the same inputs differently.
  EXPECT_NE(ProtectSalt(0x123456789abcdefull, 1700000000, 3, false),
            ProtectSalt(0x123456789abcdefull, 1700000000, 3, true));
}

TEST(ProtectKeysTest, StepFoldAndNextStep) {
  EXPECT_EQ(ProtectStepFold(0x1111222233334444ull, true), 0x3333u ^ 0x2222u);
  EXPECT_EQ(ProtectStepFold(0x1111222233334444ull, false), 0x4444u ^ 0x1111u);
  EXPECT_EQ(ProtectStepFold(0, true), 0u);

  struct Case {
    uint32_t step, fold, ms, next;
  } cases[] = {
      {0, 1, 12345, 2},          // 0 + 1 + 1
      {10, 179, 0, 190},         // the whole jitter
      {10, 180, 0, 11},          // the jitter wraps at 180
      {0, 0, 12357, 59},         // below 2: the milliseconds join in
      {0, 360, 99, 101},
      {0xffffffffu, 0, 5, 6},    // a wrapped step never stays at 0
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ProtectNextStep(k.step, k.fold, k.ms), k.next) << k.step << " " << k.fold;
  }
}
