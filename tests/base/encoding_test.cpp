/*
 * Checks KZ_Base64 encoding and lenient decoding with fixed tables, round trips through one reused
 * object, and refusal of null or negative input. It also checks BinaryToHexText and
 * HexTextToBinary. As the tables show, these reverse the byte order inside each full 4-byte group,
 * keep a trailing remainder of 1 to 3 bytes in order, and refuse anything but pairs of hex digits.
 * Their buffer sizes must leave room for the NUL that ends the text or follows the bytes.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex_text.h"

namespace {

// The explicit length keeps embedded NUL bytes such as "\x00\xff\xfe\x80". The C-string
// constructor would stop at the first NUL.
std::string Bytes(const char* text, int len) { return std::string(text, len); }

}  // namespace

TEST(Base64, EncodeTable) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {"user@example.org", "dXNlckBleGFtcGxlLm9yZw=="},
      {Bytes("\x00\xff\xfe\x80", 4), "AP/+gA=="},
      {Bytes("\xfb\xff", 2), "+/8="},
  };
  // One object serves every case, so each Encode must replace the previous output. Output is
  // NUL-terminated, since STREQ and strlen are used on it.
  KZ_Base64 b64;
  for (const Case& c : cases) {
    ASSERT_TRUE(b64.Encode(reinterpret_cast<const unsigned char*>(c.in.data()),
                           static_cast<int>(c.in.size())));
    EXPECT_STREQ(b64.Output(), c.out) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(b64.OutputLength(), static_cast<int>(strlen(c.out)));
  }
  // The text form takes the bytes up to the NUL.
  ASSERT_TRUE(b64.Encode("abc"));
  EXPECT_STREQ(b64.Output(), "YWJj");
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"AP/+gA==", Bytes("\x00\xff\xfe\x80", 4)},
      // Line breaks, tabs and blanks are dropped before decoding.
      {"YW\r\nJj ZA\t==", "abcd"},
      {" VXNlcm5hbWU6\n", "Username:"},
      // Missing padding still yields the bytes the characters carry.
      {"YWI", "ab"},
      {"YQ", "a"},
      {"Y", ""},
      // Characters outside the alphabet are not refused; they count as 0.
      {"Y*Jj", Bytes("\x60\x02\x63", 3)},
      // A padded group ends its data; the next group is decoded on its own.
      {"YQ==YWI=", "aab"},
  };
  // Decoded bytes can contain NUL, so they are compared by OutputLength, and the byte after them
  // must still be a NUL.
  KZ_Base64 b64;
  for (const Case& c : cases) {
    ASSERT_TRUE(b64.Decode(c.in)) << c.in;
    EXPECT_EQ(std::string(b64.Output(), b64.OutputLength()), c.out) << c.in;
    EXPECT_EQ(b64.Output()[b64.OutputLength()], '\0');
  }
}

TEST(Base64, RoundTripsEveryByteValueAcrossBufferGrowth) {
  // The lengths grow from case to case, so the same object must enlarge its output buffer as it
  // goes.
  KZ_Base64 b64;
  for (int len : {1, 2, 3, 255, 256, 3071, 3072, 3073, 10000}) {
    std::vector<unsigned char> data(len);
    // For len=256 the values are 7*i mod 256. Since 7 is odd, i=0..255 hits all 256 byte values
    // once.
    for (int i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 7 + len);
    ASSERT_TRUE(b64.Encode(data.data(), len));
    // Each 3 bytes become 4 characters, with the last group padded. For len=10000 that is
    // (10002/3)*4 = 3334*4 = 13336.
    EXPECT_EQ(b64.OutputLength(), (len + 2) / 3 * 4);
    // The text is copied out before the same object decodes it, because decoding replaces the
    // object's output.
    std::string text = b64.Output();
    ASSERT_TRUE(b64.Decode(text.c_str()));
    ASSERT_EQ(b64.OutputLength(), len);
    EXPECT_EQ(memcmp(b64.Output(), data.data(), len), 0) << len;
  }
  // Shrinking back to a short result leaves no tail of the longer one.
  ASSERT_TRUE(b64.Encode("a"));
  EXPECT_STREQ(b64.Output(), "YQ==");
}

TEST(Base64, RefusesMissingOrNegativeInput) {
  KZ_Base64 b64;
  ASSERT_TRUE(b64.Encode("abc"));
  // A refused Encode also drops the previous result: length 0 and an empty string.
  EXPECT_FALSE(b64.Encode(nullptr));
  EXPECT_EQ(b64.OutputLength(), 0);
  EXPECT_STREQ(b64.Output(), "");
  const unsigned char byte = 1;
  EXPECT_FALSE(b64.Encode(&byte, -1));
  EXPECT_FALSE(b64.Decode(nullptr));
  // The length form of Decode refuses a negative length.
  EXPECT_FALSE(b64.Decode("YWJj", -2));
}

TEST(HexText, BinaryToTextTable) {
  struct Case {
    std::vector<unsigned char> in;
    const char* out;
  } cases[] = {
      {{0x01}, "01"},
      {{0x01, 0x02, 0x03}, "010203"},
      {{0x01, 0x02, 0x03, 0x04}, "04030201"},
      {{0x01, 0x02, 0x03, 0x04, 0x05}, "0403020105"},
      {{0xff, 0x00, 0xab, 0x10, 0x0c, 0xd0, 0x00}, "10ab00ff0cd000"},
      {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04},
       "efbeadde04030201"},
  };
  for (const Case& c : cases) {
    char out[64];
    // The 'x' fill makes STREQ prove that a NUL was written. The return value counts the digits
    // without that NUL.
    memset(out, 'x', sizeof(out));
    int n = BinaryToHexText(c.in.data(), static_cast<int>(c.in.size()), out,
                            sizeof(out));
    EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
    EXPECT_STREQ(out, c.out);
  }
}

TEST(HexText, TextToBinaryTable) {
  struct Case {
    const char* in;
    // HexTextToBinary returns 0 both for a refusal and for empty text, so both are written as an
    // empty vector.
    std::vector<unsigned char> out;  // empty: refused
  } cases[] = {
      {"0403020105", {0x01, 0x02, 0x03, 0x04, 0x05}},
      {"04030201", {0x01, 0x02, 0x03, 0x04}},
      {"EFBEADDE", {0xde, 0xad, 0xbe, 0xef}},
      {"ff", {0xff}},
      {"10ab00ff0cd000", {0xff, 0x00, 0xab, 0x10, 0x0c, 0xd0, 0x00}},
      {"", {}},
      {"0403020", {}},     // odd length
      {"04030g01", {}},    // not a digit inside a group
      {"040302010z", {}},  // not a digit in a trailing pair
      {"-0000001", {}},    // a sign would be read as another value
      {" 1020304", {}},
      {"0x010203", {}},
      {"04030201 1", {}},
  };
  for (const Case& c : cases) {
    unsigned char out[32];
    // The 0xAA fill makes the out[n]==0 check show that a NUL was really written after the bytes.
    memset(out, 0xAA, sizeof(out));
    int n = HexTextToBinary(c.in, out, sizeof(out));
    ASSERT_EQ(n, static_cast<int>(c.out.size())) << '"' << c.in << '"';
    if (n > 0) {
      EXPECT_EQ(memcmp(out, c.out.data(), n), 0) << c.in;
      EXPECT_EQ(out[n], 0) << "NUL after the bytes of " << c.in;
    }
  }
}

TEST(HexText, LimitsAndBufferSizes) {
  std::vector<unsigned char> data(kMaxHexBinaryBytes + 1, 0x5a);
  std::vector<char> text(2 * data.size() + 1);
  // Zero bytes give 0. So does one byte over kMaxHexBinaryBytes, while exactly that many give
  // 2*kMaxHexBinaryBytes digits.
  EXPECT_EQ(BinaryToHexText(data.data(), 0, text.data(), 100), 0);
  EXPECT_EQ(BinaryToHexText(data.data(), kMaxHexBinaryBytes + 1, text.data(),
                            static_cast<int>(text.size())),
            0);
  ASSERT_EQ(BinaryToHexText(data.data(), kMaxHexBinaryBytes, text.data(),
                            static_cast<int>(text.size())),
            2 * kMaxHexBinaryBytes);
  // The text needs its NUL too.
  char small[11];
  // 5 bytes give 10 digits plus a NUL, so 11 bytes of room. With 10, the call refuses with 0
  // instead of cutting the text.
  EXPECT_EQ(BinaryToHexText(data.data(), 5, small, 10), 0);
  EXPECT_EQ(BinaryToHexText(data.data(), 5, small, 11), 10);
  // The bytes need room for the NUL that follows them.
  unsigned char out[6];
  // 10 digits decode to 5 bytes plus a NUL, so 6 bytes of room are needed. A null text is refused.
  EXPECT_EQ(HexTextToBinary("0403020105", out, 5), 0);
  EXPECT_EQ(HexTextToBinary("0403020105", out, 6), 5);
  EXPECT_EQ(HexTextToBinary(nullptr, out, 6), 0);
}

TEST(HexText, RoundTripsEveryLength) {
  // Lengths 1 to 40 cover whole 4-byte groups and every remainder of 1 to 3. At 40 bytes the text
  // needs 81 chars and the bytes 41, both within the buffers.
  for (int len = 1; len <= 40; ++len) {
    std::vector<unsigned char> data(len);
    for (int i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 53 + len);
    char text[128];
    ASSERT_EQ(BinaryToHexText(data.data(), len, text, sizeof(text)), 2 * len);
    unsigned char back[64];
    ASSERT_EQ(HexTextToBinary(text, back, sizeof(back)), len);
    EXPECT_EQ(memcmp(back, data.data(), len), 0) << len;
  }
}
