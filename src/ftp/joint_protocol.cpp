/*
 * Builds and checks the keyed lines of the joint-transfer conversation and computes the sequence
 * fields of replies and frames. JointTag hashes the text between the two keys written as hex.
 * JointLine appends that tag to outgoing text. ParseJointLine recomputes the tag over the received
 * text before "|" to accept a line, then splits that text into verb, arguments and name.
 */
#include "ftp/joint_protocol.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "base/sha256.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string JointTag(uint64_t client_key, const char* text, size_t length, uint64_t server_key) {
  // 16 hex digits of a 64-bit key plus the terminating NUL fit in 24 bytes.
  char key[24];
  KZ_Sha256 sha;
  // Lower-case hex without leading zeros or prefix, e.g. 0xAB becomes "ab"; both ends must format
  // the keys alike or every tag differs.
  int n = snprintf(key, sizeof(key), "%llx", static_cast<unsigned long long>(client_key));
  sha.Update(key, static_cast<size_t>(n));
  sha.Update(text, length);
  n = snprintf(key, sizeof(key), "%llx", static_cast<unsigned long long>(server_key));
  sha.Update(key, static_cast<size_t>(n));
  unsigned char digest[KZ_Sha256::kDigestSize];
  sha.Final(digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string tag(kJointTagLength, '0');
  // Each digest byte gives two digits, high nibble first, so the 60 digits use the first 30 of the
  // 32 digest bytes.
  for (size_t i = 0; i < kJointTagLength; ++i) {
    unsigned char byte = digest[i / 2];
    tag[i] = kDigits[i % 2 == 0 ? byte >> 4 : byte & 15];
  }
  tag[0] = '2';
  return tag;
}

std::string JointLine(uint64_t client_key, const std::string& text, uint64_t server_key) {
  // The tag covers the text alone; the "|" and CR LF lie outside it.
  return text + "|" + JointTag(client_key, text.data(), text.size(), server_key) + "\r\n";
}

int ParseJointLine(const char* line, size_t length, uint64_t client_key, uint64_t server_key,
                   KZ_JointLine* out) {
  *out = KZ_JointLine();
  // Resetting first means a rejected line leaves default fields behind.
  size_t start = 0;
  while (start < length && IsBlank(line[start])) ++start;
  const char* head = line + start;
  // The search is bounded by length, so the line need not be NUL-terminated.
  const void* bar_at = memchr(head, '|', length - start);
  if (bar_at == nullptr) return kJointLineMalformed;
  const size_t head_length = static_cast<size_t>(static_cast<const char*>(bar_at) - head);
  // At least six bytes make head[0..4] readable for the verb checks and head + 5 valid for the
  // arguments.
  if (head_length < kJointHeadMin) return kJointLineMalformed;

  size_t tag_start = start + head_length + 1;
  while (tag_start < length && IsBlank(line[tag_start])) ++tag_start;
  size_t tag_end = length;
  // Trailing CR and blanks are stripped, so "…|TAG\r" still gives a 60-character tag.
  while (tag_end > tag_start && (line[tag_end - 1] == '\r' || IsBlank(line[tag_end - 1]))) {
    --tag_end;
  }
  if (tag_end - tag_start != kJointTagLength) return kJointLineMalformed;

  for (int i = 0; i < 4; ++i) {
    if (!isalpha(static_cast<unsigned char>(head[i]))) return kJointLineMalformed;
    out->verb[i] = static_cast<char>(toupper(static_cast<unsigned char>(head[i])));
  }
  if (head[4] != ' ') return kJointLineMalformed;

  // The tag is checked over the text from the verb on, without the leading blanks skipped above.
  const std::string expected = JointTag(client_key, head, head_length, server_key);
  if (strncasecmp(expected.c_str(), line + tag_start, kJointTagLength) != 0) {
    return kJointLineBadTag;
  }

  const std::string rest(head + 5, head_length - 5);
  // Only the first '*' splits: "1a 3*dir/a*b" gives args "1a 3" and name "dir/a*b".
  const size_t star = rest.find('*');
  if (star == std::string::npos) {
    out->args = rest;
  } else {
    out->args = rest.substr(0, star);
    out->name = rest.substr(star + 1);
    out->has_name = true;
    if (out->name.find('\0') != std::string::npos) return kJointLineMalformed;
  }
  return kJointLineOk;
}

uint32_t JointReplySequence(uint32_t slot, uint32_t request_seq, uint32_t now_ms,
                            uint32_t modulus, uint32_t minimum) {
  // Sums wrap modulo 2^32. With slot 2, request_seq 9, now_ms 12345 and modulus 100 the result is
  // 2+10+45 = 57; a sum of 4 under minimum 5 becomes 9.
  uint32_t v = slot + (request_seq + 1) + now_ms % modulus;
  if (v < minimum) v += minimum;
  return v;
}

uint32_t JointFrameSequence(uint32_t previous, uint32_t now_ms, uint32_t step,
                            uint32_t modulus) {
  uint32_t v = previous + step + now_ms % modulus;
  // The floor is fixed at 10: previous 2, step 1 and now_ms % 57 of 3 give 6, raised to 16.
  if (v < 10) v += 10;
  return v;
}
