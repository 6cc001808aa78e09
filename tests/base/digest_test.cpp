/*
 * Checks the MD5 and SHA-256 code against fixed known answers and against OpenSSL's EVP digests
 * over many input lengths. It also checks that feeding a message through several Update calls
 * gives the one-shot result, and that Final leaves the object ready for the next message. Last, it
 * checks the text helpers: lowercase or uppercase hex with a NUL, and "-" whenever the input or
 * the buffer is refused. The Hex helper turns every digest into lowercase text, so each comparison
 * is a string comparison.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/digest_text.h"
#include "base/md5.h"
#include "base/sha256.h"

namespace {

// Each byte becomes two lowercase digits, high nibble first: 0x3c gives kDigits[3] then
// kDigits[12], so "3c".
std::string Hex(const unsigned char* d, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// EVP_Digest stores the digest length in n (16 for MD5, 32 for SHA-256). If the call fails,
// EXPECT_EQ records the failure but the hex of whatever n holds is still returned.
std::string OpenSslHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
  return Hex(out, static_cast<int>(n));
}

std::string OwnMd5(const std::string& data) {
  unsigned char d[KZ_Md5::kDigestSize];
  KZ_Md5::Digest(data.data(), data.size(), d);
  return Hex(d, KZ_Md5::kDigestSize);
}

std::string OwnSha256(const std::string& data) {
  unsigned char d[KZ_Sha256::kDigestSize];
  KZ_Sha256::Digest(data.data(), data.size(), d);
  return Hex(d, KZ_Sha256::kDigestSize);
}

// Byte i is i*131+7 cut to 8 bits: i=0 gives 7, i=1 gives 138, i=2 gives 269-256=13. Neighbouring
// bytes differ, so a misplaced byte changes the digest.
std::string Pattern(size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

}  // namespace

TEST(Md5, KnownAnswers) {
  struct Case {
    std::string in;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OwnMd5(c.in), c.md5) << c.in.size() << " bytes";
  }
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string in;
    const char* sha;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmn"
       "opjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OwnSha256(c.in), c.sha) << c.in.size() << " bytes";
  }
}

// Padding edges (55, 56, 63, 64, 65 bytes) and every length up to a few
// blocks, against the TLS library's digests.
TEST(Digests, MatchOpenSslAtEveryLengthAroundBlockEdges) {
  // Every length from 0 to 300 crosses the padding edges of several 64-byte blocks. ASSERT stops
  // at the first mismatch, so the message names a single length.
  for (size_t len = 0; len <= 300; ++len) {
    std::string data = Pattern(len);
    ASSERT_EQ(OwnMd5(data), OpenSslHex(EVP_md5(), data)) << len;
    ASSERT_EQ(OwnSha256(data), OpenSslHex(EVP_sha256(), data)) << len;
  }
  // 4095, 4096 and 4097 sit around a multiple of the block size. 1000003 leaves 3 bytes past the
  // last full block (1000003 - 64*15625).
  for (size_t len : {4095u, 4096u, 4097u, 1000003u}) {
    std::string data = Pattern(len);
    EXPECT_EQ(OwnMd5(data), OpenSslHex(EVP_md5(), data)) << len;
    EXPECT_EQ(OwnSha256(data), OpenSslHex(EVP_sha256(), data)) << len;
  }
}

TEST(Digests, PiecewiseUpdatesGiveTheOneShotResult) {
  const std::string data = Pattern(200);
  const std::string md5 = OwnMd5(data);
  const std::string sha = OwnSha256(data);
  KZ_Md5 m;
  KZ_Sha256 s;
  unsigned char md[KZ_Md5::kDigestSize];
  unsigned char sd[KZ_Sha256::kDigestSize];
  // Both objects are reused on every pass, so a later pass only matches if Final reset the state.
  // cut=0 gives an empty first piece, and cut=200 gives mid=200 and two empty pieces, so
  // zero-length Updates must change nothing. For example, cut=50 gives mid=50+75=125 and pieces of
  // 50, 75 and 75.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    // Two pieces split at cut, the second again split in the middle.
    size_t mid = cut + (data.size() - cut) / 2;
    m.Update(data.data(), cut);
    m.Update(data.data() + cut, mid - cut);
    m.Update(data.data() + mid, data.size() - mid);
    m.Final(md);
    ASSERT_EQ(Hex(md, sizeof(md)), md5) << cut;
    s.Update(data.data(), cut);
    s.Update(data.data() + cut, mid - cut);
    s.Update(data.data() + mid, data.size() - mid);
    s.Final(sd);
    ASSERT_EQ(Hex(sd, sizeof(sd)), sha) << cut;
  }
  // Byte by byte; Final leaves the object ready for a new message.
  for (char c : data) {
    m.Update(&c, 1);
    s.Update(&c, 1);
  }
  m.Final(md);
  s.Final(sd);
  EXPECT_EQ(Hex(md, sizeof(md)), md5);
  EXPECT_EQ(Hex(sd, sizeof(sd)), sha);
}

TEST(DigestText, TextsAndFailures) {
  // The buffer is sized for the SHA-256 text, so the MD5 text fits in it too.
  char out[kSha256TextSize];
  ASSERT_TRUE(Md5Text("abc", 3, out, sizeof(out)));
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_TRUE(Md5TextUpper("abc", 3, out, sizeof(out)));
  EXPECT_STREQ(out, "900150983CD24FB0D6963F7D28E17F72");
  ASSERT_TRUE(Sha256Text("abc", 3, out, sizeof(out)));
  EXPECT_STREQ(out,
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null pointer with length 0 is the empty message. A null pointer with a nonzero length
  // (checked below) is refused.
  ASSERT_TRUE(Md5Text(nullptr, 0, out, kMd5TextSize));
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");

  // A buffer one byte short, or missing data, leaves "-".
  EXPECT_FALSE(Md5Text("abc", 3, out, kMd5TextSize - 1));
  EXPECT_STREQ(out, "-");
  EXPECT_FALSE(Md5TextUpper("abc", 3, out, kMd5TextSize - 1));
  EXPECT_STREQ(out, "-");
  EXPECT_FALSE(Sha256Text("abc", 3, out, kSha256TextSize - 1));
  EXPECT_STREQ(out, "-");
  EXPECT_FALSE(Sha256Text(nullptr, 5, out, sizeof(out)));
  EXPECT_STREQ(out, "-");
  // A null output pointer is refused, and there is nowhere to write "-".
  EXPECT_FALSE(Md5Text("abc", 3, nullptr, 40));
  // "-" needs two bytes with its NUL, so a one-byte buffer is left as it was rather than cut
  // short.
  char one = 'x';
  EXPECT_FALSE(Md5Text("abc", 3, &one, 1));
  EXPECT_EQ(one, 'x');
}
