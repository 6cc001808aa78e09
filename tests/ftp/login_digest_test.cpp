// Expected values were computed from the digest formulas with an independent
// script (Python's hashlib), not with the code under test.
#include "ftp/login_digest.h"

#include <gtest/gtest.h>

namespace {
// All known answers depend on these inputs, so changing any of them invalidates every expected
// string.
constexpr uint32_t kSessionId = 0x4b5a3c21;
constexpr uint64_t kSessionKey = 0x10b54d66754ff13eULL;
constexpr uint64_t kChallenge = 0xabcdef0123ULL;
}  // namespace

TEST(LoginDigest, KnownAnswers) {
  // The storage digest takes only the password.
  EXPECT_EQ(StorageDigest("secret"),
            "8f588a93f1bef60a9ae42064eb926e5d2dea1f9441ae7aea47078830fc749e35");
  struct Case {
    uint64_t challenge;
    const char* d256;
    const char* d512;
    const char* response;
  } cases[] = {
      {0, "=_fa18aa736892363cdfb84c358acbe88b0ec1c819eade05dcebf48e868fa693",
       "++1ba283fca830419895da156f79f9cf75ac3a9186847baa165f0b4433d1077a221aa2a5e2823063896aee8"
       "dd51a306abe20f658fce5134dd8a0147aa6392194",
       "40d5837fce6475a834e39d0ef644ea52eac3681f2045a3f89b"},
      {kChallenge, "=_4fcdb775e6680ed8b7ec09efb956ddc05dc79a25fc94803fddeb5e37965972",
       "++2300391eabbb10df1fd85e7374d794c1d77a16b72315c0d12b73d021b8d0493039ebda3112a4c0e8ee3aa"
       "27d8dc3609dfdad2642e72b24dd01b519e8d0c428",
       "0904bd441a2b4ddfed8aaea22b61ab5e7e28b348bce176483c"},
  };
  // Each case is checked with challenge 0 and with a nonzero challenge, so ignoring the challenge
  // would fail the second case.
  for (const Case& c : cases) {
    EXPECT_EQ(ShortDigest("secret", c.challenge, kSessionId, kSessionKey), c.d256);
    EXPECT_EQ(LongDigest("secret", c.challenge, kSessionId, kSessionKey), c.d512);
    EXPECT_EQ(LoginResponse("resp1", kSessionKey, c.challenge), c.response);
  }
  // The token comes from the stored digest, the key and the id.
  EXPECT_EQ(WebToken(StorageDigest("secret"), kSessionKey, kSessionId),
            "b2d7e78b7b00aee68ca754eb58d321442e0d");
}

TEST(LoginDigest, LengthsAndPrefixes) {
  // An empty password and all-zero inputs must still give full-length output with the right
  // prefix.
  std::string d256 = ShortDigest("", 0, 0, 0);
  std::string d512 = LongDigest("", 0, 0, 0);
  EXPECT_EQ(d256.size(), kShortDigestLength);
  EXPECT_EQ(d256.compare(0, 2, "=_"), 0);
  EXPECT_EQ(d512.size(), kLongDigestLength);
  EXPECT_EQ(d512.compare(0, 2, "++"), 0);
  // The response keeps its fixed length even for an empty response code.
  EXPECT_EQ(LoginResponse("", 0, 0).size(), kResponseLength);
  // Changing only the key, by one, must change the digest.
  EXPECT_NE(ShortDigest("a", 1, 2, 3), ShortDigest("a", 1, 2, 4)) << "the key counts";
}
