// The joint conversation's line rules: parsing and authenticating request
// and frame lines, the TAG formula, and the sequence fields.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ftp/joint_protocol.h"
#include "ftp/joint_transfer.h"

namespace {

// Both keys go into every TAG; the check at 245 shows that swapping them changes the result.
constexpr uint64_t kClient = 0xa1b2c3d4e5f60718ULL;
constexpr uint64_t kServer = 0x2aULL;

// The TAG computed with OpenSSL straight from the rule.
std::string ReferenceTag(const std::string& text) {
  // 24 bytes is enough for a 64-bit value in hex: at most 16 digits and the terminator.
  char a[24], b[24];
  snprintf(a, sizeof(a), "%llx", static_cast<unsigned long long>(kClient));
  snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(kServer));
  // The rule hashes the client key in lowercase hex without leading zeros, then the text, then the
  // server key, so kServer adds just "2a".
  std::string all = a + text + b;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
  std::string hex;
  char two[3];
  for (unsigned char byte : d) {
    snprintf(two, sizeof(two), "%02x", byte);
    hex += two;
  }
  // The first hex digit of the SHA-256 digest is forced to '2', and only 60 of its 64 digits are
  // kept.
  hex[0] = '2';
  return hex.substr(0, 60);
}

// Upper shows that the tag comparison ignores case: an upper-cased tag still parses as
// kJointLineOk.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(JointProtocol, TagAndServerLines) {
  // The empty text is included, so the tag of the keys alone is checked as well.
  for (const char* text : {"200 1a 7 1 5 9", "DEOF 1 2 0 0 1", ""}) {
    EXPECT_EQ(JointTag(kClient, text, strlen(text), kServer), ReferenceTag(text)) << text;
  }
  // A server line is the text, '|', its tag, then CRLF.
  EXPECT_EQ(JointLine(kClient, "200 1 2 1", kServer),
            "200 1 2 1|" + ReferenceTag("200 1 2 1") + "\r\n");
  EXPECT_NE(JointTag(kClient, "x", 1, kServer), JointTag(kServer, "x", 1, kClient))
      << "the keys are not interchangeable";
}

TEST(JointProtocol, ParsesAndAuthenticatesLines) {
  struct Case {
    std::string line;  // without the line feed
    int result;
    const char* verb;
    const char* args;
    const char* name;  // nullptr: no '*'
  };
  // The cases below share t: a tag one digit short or long is malformed, while a right-length tag
  // made for another name or size is a bad tag.
  const std::string t = ReferenceTag("FILE 1a 5*a b.txt");
  const Case cases[] = {
      {"FILE 1a 5*a b.txt|" + t, kJointLineOk, "FILE", "1a 5", "a b.txt"},
      {"FILE 1a 5*a b.txt|" + t + "\r", kJointLineOk, "FILE", "1a 5", "a b.txt"},
      {"  FILE 1a 5*a b.txt|  " + Upper(t) + " \r", kJointLineOk, "FILE", "1a 5", "a b.txt"},
      {"file 1 2*x|" + ReferenceTag("file 1 2*x"), kJointLineOk, "FILE", "1 2", "x"},
      {"DATA 1 2 3 4|" + ReferenceTag("DATA 1 2 3 4"), kJointLineOk, "DATA", "1 2 3 4", nullptr},
      {"EXIT x|" + ReferenceTag("EXIT x"), kJointLineOk, "EXIT", "x", nullptr},
      {"FILE 1a 5*a b.txt|" + t.substr(0, 59), kJointLineMalformed, "", "", nullptr},
      {"FILE 1a 5*a b.txt|" + t + "0", kJointLineMalformed, "", "", nullptr},
      {"FILE 1a 5*a b.txt " + t, kJointLineMalformed, "", "", nullptr},
      {"EXIT |" + ReferenceTag("EXIT "), kJointLineMalformed, "", "", nullptr},
      {"FIL3 1|" + ReferenceTag("FIL3 1"), kJointLineMalformed, "", "", nullptr},
      {"FILEX1|" + ReferenceTag("FILEX1"), kJointLineMalformed, "", "", nullptr},
      {"FILE 1a 5*a b.txt|" + ReferenceTag("FILE 1a 5*a c.txt"), kJointLineBadTag, "", "", nullptr},
      {"FILE 1a 6*a b.txt|" + t, kJointLineBadTag, "", "", nullptr},
      {std::string("FILE 1*a\0b|", 11) + ReferenceTag(std::string("FILE 1*a\0b", 10)),
       kJointLineMalformed, "", "", nullptr},
  };
  // Fields are compared only for lines expected to parse; a failing line leaves out unchecked.
  for (const Case& k : cases) {
    KZ_JointLine out;
    EXPECT_EQ(ParseJointLine(k.line.data(), k.line.size(), kClient, kServer, &out), k.result)
        << k.line;
    if (k.result != kJointLineOk) continue;
    EXPECT_STREQ(out.verb, k.verb) << k.line;
    EXPECT_EQ(out.args, k.args) << k.line;
    EXPECT_EQ(out.has_name, k.name != nullptr) << k.line;
    if (k.name != nullptr) {
      EXPECT_EQ(out.name, k.name) << k.line;
    }
  }
}

// The cases fit this rule: slot + (request + 1) + ms % modulus, with the minimum added when that
// sum is below it. For example, slot 0, request 0, ms 203, modulus 100 and minimum 6 give 0 + 1 +
// 3 = 4, which is below 6, so the result is 10.
TEST(JointProtocol, SequenceFields) {
  struct Case {
    uint32_t slot, request, ms, modulus, minimum, expected;
  } cases[] = {
      {3, 10, 1234, 100, 5, 3 + 11 + 34},
      {0, 0, 200, 100, 5, 1 + 5},     // below the minimum: raised by it
      {0, 0, 203, 100, 6, 4 + 6},
      {0, 4, 0, 120, 5, 5},           // at the minimum: kept
      {1, 0xffffffffu, 7, 100, 5, 8}, // the request's value wraps
  };
  for (const Case& k : cases) {
    EXPECT_EQ(JointReplySequence(k.slot, k.request, k.ms, k.modulus, k.minimum), k.expected)
        << k.slot << " " << k.request << " " << k.ms;
  }
  EXPECT_EQ(JointFrameSequence(100, 175, 3, 170), 108u);
  EXPECT_EQ(JointFrameSequence(0, 170, 3, 170), 13u);
  EXPECT_EQ(JointFrameSequence(0, 57, 1, 57), 11u);
  EXPECT_EQ(JointFrameSequence(20, 60, 1, 57), 24u);
}

TEST(JointProtocol, ChecksumsOfTheEmptyBlockAndNeverZero) {
  // The service's checksum pair must give the same empty-block values that JointChecksumA and
  // JointChecksumB give.
  KZ_JointChecksums sums = ServiceJointChecksums();
  EXPECT_EQ(sums.a("", 0), 0x6a2e07c1886012a5ULL);
  EXPECT_EQ(sums.b("", 0), 1u);
  const std::string block(1000, 'q');
  // The lengths 7, 8 and 9 straddle an 8-byte word, so both a partial tail and a whole word are
  // covered. Comparing with n - 1 shows that each added byte changes both sums.
  for (size_t n : {1u, 7u, 8u, 9u, 1000u}) {
    EXPECT_NE(sums.a(block.data(), n), 0u) << n;
    EXPECT_NE(sums.b(block.data(), n), 0u) << n;
    EXPECT_NE(sums.a(block.data(), n), sums.a(block.data(), n - 1)) << n;
    EXPECT_NE(sums.b(block.data(), n), sums.b(block.data(), n - 1)) << n;
  }
}
