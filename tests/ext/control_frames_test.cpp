/*
 * Checks the control-frame helpers against fixed tables of inputs and the exact outputs they must
 * give. One group writes fixed-width frame lines. Others parse incoming lines into a code and a
 * length, split relay arguments into an offset and a name, and read decimal numbers, hexadecimal
 * numbers and list limits. The last builds the connect key, which is compared with an MD5 computed
 * directly through OpenSSL. Output variables start at sentinel values, so a helper that fails to
 * overwrite them on failure does not pass.
 */
#include "ext/control_frames.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>

namespace {

// Each line is 13 characters of text, padded with blanks or cut at 13, followed by CRLF, which
// makes 15 bytes. The "a text longer" row shows text being cut to 13 characters.
TEST(ControlFrames, LinesAreFifteenBytesPaddedWithBlanks) {
  char line[kFrameLineLength + 1];
  // A block line is "218-" followed by the length in lower-case hexadecimal with no leading zeros,
  // so 0x80000 becomes "80000".
  FrameBlockLine(0x80000, line);
  EXPECT_EQ(std::string(line), "218-80000    \r\n");
  FrameBlockLine(1, line);
  EXPECT_EQ(std::string(line), "218-1        \r\n");
  FrameBlockLine(0xffffffff, line);
  EXPECT_EQ(std::string(line), "218-ffffffff \r\n");
  // A status line puts a blank after the code instead of a dash. The kind picks the code: block
  // gives 218, done gives 228 and failed gives 500. The number is written in decimal, so 15 comes
  // out as "15" and not "f".
  FrameStatusLine(kFrameBlock, 0, line);
  EXPECT_EQ(std::string(line), "218 0        \r\n");
  FrameStatusLine(kFrameDone, 0, line);
  EXPECT_EQ(std::string(line), "228 0        \r\n");
  FrameStatusLine(kFrameFailed, 15, line);
  EXPECT_EQ(std::string(line), "500 15       \r\n");
  FrameLine("a text longer than thirteen", line);
  EXPECT_EQ(std::string(line), "a text longer\r\n");
  FrameLine("", line);
  EXPECT_EQ(std::string(line), "             \r\n");
}

// On every failure the length reads 0. The code reads 0 when the three digits or the frame itself
// cannot be read, and it keeps its value once the digits parse, as the range and unexpected-code
// rows show. Only 218 lines carry a length: "228-anything" and "599 99" both give 0. Leading
// blanks and either letter case are accepted, so "Ff" is 255.
TEST(ControlFrames, IncomingLinesReadOrTellWhyNot) {
  struct Case {
    const char* line;
    uint16_t result;
    int code;
    uint32_t length;
  } cases[] = {
      {"218-1        \r\n", 0, 218, 1},
      {"218-80000    \r\n", 0, 218, 524288},
      {"218 Ff       \r\n", 0, 218, 255},
      {"218-   1f    \r\n", 0, 218, 31},
      {"228 0        \r\n", 0, 228, 0},
      {"228-anything \r\n", 0, 228, 0},
      {"500 0        \r\n", 0, 500, 0},
      {"599 99       \r\n", 0, 599, 0},
      // The length must be 1..524288 hexadecimal digits and nothing else.
      {"218-80001    \r\n", kFrameLengthRange, 218, 0},
      {"218-0        \r\n", kFrameLengthRange, 218, 0},
      {"218-fffffffff\r\n", kFrameLengthRange, 218, 0},
      {"218-         \r\n", kFrameBadLength, 218, 0},
      {"218-zz       \r\n", kFrameBadLength, 218, 0},
      {"218-1 2      \r\n", kFrameBadLength, 218, 0},
      {"218-0x10     \r\n", kFrameBadLength, 218, 0},
      // The code: three digits, and only these.
      {"2a8 0        \r\n", kFrameBadCode, 0, 0},
      {" 28 0        \r\n", kFrameBadCode, 0, 0},
      {"300 0        \r\n", kFrameUnexpectedCode, 300, 0},
      {"600 0        \r\n", kFrameUnexpectedCode, 600, 0},
      {"499 0        \r\n", kFrameUnexpectedCode, 499, 0},
      // The frame itself.
      {"218x1        \r\n", kFrameMalformed, 0, 0},
      {"218-1        \n\n", kFrameMalformed, 0, 0},
      {"218-1        \r\r", kFrameMalformed, 0, 0},
  };
  for (const Case& c : cases) {
    KZ_FrameHeader header;
    // Set to -1 so that a parser which leaves the code untouched cannot pass a row that expects 0.
    header.code = -1;
    EXPECT_EQ(ParseFrameLine(c.line, 15, &header), c.result) << c.line;
    EXPECT_EQ(header.code, c.code) << c.line;
    EXPECT_EQ(header.length, c.length) << c.line;
  }
  KZ_FrameHeader header;
  // A size other than 15 and a null line are both reported as malformed.
  EXPECT_EQ(ParseFrameLine("218-1      \r\n", 13, &header), kFrameMalformed);
  EXPECT_EQ(ParseFrameLine(nullptr, 15, &header), kFrameMalformed);
}

// The argument is "offset|name". The offset is decimal, may have blanks around it and a sign, and
// may use the full int64 range. Result 5 means there is no bar. Result 6 means the name is bad:
// empty, "." or "..", holding a slash, an asterisk, a colon or a second bar. Result 7 means the
// offset is not a number or overflows, and 8 means it is negative. On every failure the offset
// becomes 0 and the name empty, replacing the -5 and "left" sentinels.
TEST(ControlFrames, RelayArguments) {
  struct Case {
    const char* argument;
    int result;
    int64_t offset;
    const char* name;
  } cases[] = {
      {"0|a.txt", 0, 0, "a.txt"},
      {"100|a b.txt", 0, 100, "a b.txt"},
      {" 7 |x", 0, 7, "x"},
      {"+3|x", 0, 3, "x"},
      {"-0|x", 0, 0, "x"},
      {"9223372036854775807|x", 0, INT64_MAX, "x"},
      {"0|x|y", 6, 0, ""},  // the name may not hold a bar
      {"a.txt", 5, 0, ""},
      {"", 5, 0, ""},
      {"0|", 6, 0, ""},
      {"0|..", 6, 0, ""},
      {"0|.", 6, 0, ""},
      {"0|../x", 6, 0, ""},
      {"0|sub/x", 6, 0, ""},
      {"0|a*", 6, 0, ""},
      {"0|a:b", 6, 0, ""},
      {"x|a.txt", 7, 0, ""},
      {"12abc|a.txt", 7, 0, ""},
      {"|a.txt", 7, 0, ""},
      {"9223372036854775808|a", 7, 0, ""},
      {"1.5|a", 7, 0, ""},
      {"-1|a.txt", 8, 0, ""},
      {"-9223372036854775808|a", 8, 0, ""},
      // The name is checked before the offset.
      {"x|..", 6, 0, ""},
  };
  for (const Case& c : cases) {
    int64_t offset = -5;
    std::string name = "left";
    EXPECT_EQ(ParseRelayArgument(c.argument, &offset, &name), c.result) << c.argument;
    EXPECT_EQ(offset, c.offset) << c.argument;
    EXPECT_EQ(name, c.name) << c.argument;
  }
}

// ReadDecimalValue accepts blanks around the number and a sign, but no other stray character. The
// value is compared only when the read succeeds, so 99 is never checked on failure.
TEST(ControlFrames, NumberArguments) {
  struct Dec {
    const char* text;
    bool ok;
    int64_t value;
  } decimals[] = {
      {"0", true, 0},   {" 12 ", true, 12}, {"-4", true, -4}, {"", false, 0},
      {"  ", false, 0}, {"1x", false, 0},   {"x", false, 0},  {"1 2", false, 0},
  };
  for (const Dec& d : decimals) {
    int64_t v = 99;
    EXPECT_EQ(ReadDecimalValue(d.text, &v), d.ok) << d.text;
    if (d.ok) {
      EXPECT_EQ(v, d.value) << d.text;
    }
  }
  struct Hex {
    const char* text;
    bool ok;
    uint64_t value;
  } hexes[] = {
      {"0", true, 0},
      {"1a2B3", true, 0x1a2b3},
      {" ffffffffffffffff ", true, UINT64_MAX},
      {"10000000000000000", false, 0},
      {"", false, 0},
      {"g", false, 0},
      {"12 34", false, 0},
      {"0x12", false, 0},
  };
  // ReadHexValue takes bare hex digits up to 64 bits, with no "0x" prefix. Sixteen f's give
  // UINT64_MAX, while seventeen digits fail.
  for (const Hex& h : hexes) {
    uint64_t v = 99;
    EXPECT_EQ(ReadHexValue(h.text, &v), h.ok) << h.text;
    if (h.ok) {
      EXPECT_EQ(v, h.value) << h.text;
    }
  }
  struct Limit {
    const char* text;
    int32_t limit;
  } limits[] = {
      {"", 0},      {"10", 0},         {"31", 0},      {"32", 32}, {"999999", 999999},
      {"1000000", 0}, {"-40", 0},      {"40x", 0},     {" 50 ", 50},
  };
  // ControlListLimit returns the number only when it lies in 32..999999, with blanks around it
  // allowed. Empty, negative, out-of-range or trailing text all give 0.
  for (const Limit& l : limits) EXPECT_EQ(ControlListLimit(l.text), l.limit) << l.text;
}

// The digested text is the value, then r, each in lower-case hex with no leading zeros and no
// separator. For 0 and 0 that is "00". The key is that MD5 written as 32 hex digits.
TEST(ControlFrames, ConnectKeyIsTheMd5OfBothValuesInHex) {
  struct Case {
    uint64_t value;
    uint64_t r;
    const char* text;
  } cases[] = {
      {0x1a2b3, 0xfeedface12345678ULL, "1a2b3feedface12345678"},
      {0, 0, "00"},
      {UINT64_MAX, 1, "ffffffffffffffff1"},
  };
  for (const Case& c : cases) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(c.text, strlen(c.text), digest, &size, EVP_md5(), nullptr), 1);
    ASSERT_EQ(size, 16u);
    char hex[33];
    // snprintf with size 3 writes two hex digits and a terminator, so the sixteenth byte leaves
    // the string ended at hex[32].
    for (unsigned i = 0; i < size; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(ConnectKey(c.value, c.r), std::string(hex)) << c.text;
  }
}

}  // namespace
