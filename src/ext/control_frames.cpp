/*
 * Builds and reads the fixed 15-byte framing lines of the control-connection file transfers, and
 * parses the number and "offset|name" arguments of the connect-mode commands. Every outgoing line
 * goes through FrameLine, which pads the text to 13 characters and appends CR LF. ParseFrameLine
 * checks an incoming line's shape first, then its three-digit code, then the hexadecimal length of
 * a 218 line. ReadDecimalValue is the shared decimal reader behind ParseRelayArgument and
 * ControlListLimit, and no state is kept between calls.
 */
#include "ext/control_frames.h"

#include <stdio.h>
#include <string.h>

#include "base/digest_text.h"
#include "fs/path_rules.h"

namespace {

// The failure numbers ParseRelayArgument returns; they reach the client, so their values are part
// of the reply.
constexpr int kArgumentNoBar = 5;
constexpr int kArgumentBadName = 6;
constexpr int kArgumentBadOffset = 7;
constexpr int kArgumentNegative = 8;
// Sixteen hexadecimal digits fill a uint64_t, so ReadHexValue refuses a seventeenth digit instead
// of letting it overflow.
constexpr int kHexDigitsMax = 16;
constexpr int64_t kListLimitMin = 32;
constexpr int64_t kListLimitMax = 999999;

// The -1 for any other character is what ends the digit loops of ParseFrameLine and ReadHexValue.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only blanks and tabs are skipped, so text that ends in CR or LF fails the end-of-text checks of
// the readers below.
const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

// strnlen bounds the copy, so longer text is cut at 13 characters. For example, "218-80000" is 9
// characters and gets 4 blanks, then CR at index 13, LF at 14 and NUL at 15, so out needs 16
// bytes.
void FrameLine(const char* text, char* out) {
  size_t n = text == nullptr ? 0 : strnlen(text, kFrameTextMax);
  if (n > 0) memcpy(out, text, n);
  memset(out + n, ' ', kFrameTextMax - n);
  out[kFrameTextMax] = '\r';
  out[kFrameTextMax + 1] = '\n';
  out[kFrameLineLength] = '\0';
}

void FrameBlockLine(uint32_t length, char* out) {
  char text[32];
  // For the largest block, 524288, this gives "218-80000".
  snprintf(text, sizeof(text), "%d-%x", kFrameBlock, length);
  FrameLine(text, out);
}

void FrameStatusLine(int code, unsigned value, char* out) {
  char text[32];
  snprintf(text, sizeof(text), "%d %u", code, value);
  FrameLine(text, out);
}

uint16_t ParseFrameLine(const char* line, size_t length, KZ_FrameHeader* out) {
  *out = KZ_FrameHeader();
  // The shape must be right before anything else is read: exactly 15 bytes, a blank or '-' at
  // index 3, and CR LF as the last two bytes.
  if (line == nullptr || length != static_cast<size_t>(kFrameLineLength) ||
      (line[3] != ' ' && line[3] != '-') || line[kFrameLineLength - 2] != '\r' ||
      line[kFrameLineLength - 1] != '\n') {
    return kFrameMalformed;
  }
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return kFrameBadCode;
    code = code * 10 + (line[i] - '0');
  }
  out->code = code;
  // End and give-up lines carry no length, so they are accepted with length 0.
  if (code == kFrameDone || (code >= 500 && code <= 599)) return 0;
  if (code != kFrameBlock) return kFrameUnexpectedCode;

  // The length: hexadecimal digits in the 9 bytes after the separator,
  // blanks before and after them.
  const char* p = line + 4;
  // end is index 13, so the length field is the 9 bytes at indices 4..12. For example, "  1f     "
  // reads as 31, while "1 f" stops at the inner blank and fails the p != end test.
  const char* end = line + kFrameTextMax;
  while (p < end && *p == ' ') ++p;
  uint64_t value = 0;
  int digits = 0;
  for (; p < end && HexDigit(*p) >= 0; ++p, ++digits) {
    value = value * 16 + static_cast<uint64_t>(HexDigit(*p));
  }
  while (p < end && *p == ' ') ++p;
  if (digits == 0 || p != end) return kFrameBadLength;
  // A zero length, or one beyond the session's transfer buffer, is refused even when well formed.
  if (value < 1 || value > kFrameBlockMax) return kFrameLengthRange;
  out->length = static_cast<uint32_t>(value);
  return 0;
}

bool ReadDecimalValue(const char* text, int64_t* value) {
  if (text == nullptr) return false;
  const char* p = SkipBlanks(text);
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  uint64_t magnitude = 0;
  // A negative number may reach 2^63 so that INT64_MIN itself is readable, while a positive one
  // stops at INT64_MAX.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // This tests magnitude * 10 + digit <= limit without overflowing. With magnitude
    // 922337203685477580, digit 7 passes and digit 8 is refused, so "9223372036854775808" fails.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (*SkipBlanks(p) != '\0') return false;
  if (negative) {
    *value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1
                 ? INT64_MIN
                 : -static_cast<int64_t>(magnitude);
  } else {
    *value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// There is no sign and no "0x" prefix: in "0x10", the 'x' is left over and fails the end check.
bool ReadHexValue(const char* text, uint64_t* value) {
  if (text == nullptr) return false;
  const char* p = SkipBlanks(text);
  uint64_t v = 0;
  int digits = 0;
  for (; HexDigit(*p) >= 0; ++p, ++digits) {
    if (digits == kHexDigitsMax) return false;
    v = v * 16 + static_cast<uint64_t>(HexDigit(*p));
  }
  if (digits == 0 || *SkipBlanks(p) != '\0') return false;
  *value = v;
  return true;
}

int ParseRelayArgument(const char* argument, int64_t* offset, std::string* name) {
  // Both outputs are cleared first, so every refusal leaves offset 0 and an empty name.
  name->clear();
  *offset = 0;
  const char* bar = argument == nullptr ? nullptr : strchr(argument, '|');
  if (bar == nullptr) return kArgumentNoBar;
  std::string file(bar + 1);
  // The name is checked before the offset, so an argument with both parts bad reports 6.
  if (!IsValidFileName(file.c_str(), false)) return kArgumentBadName;
  // The offset is everything before the first '|'. For example, "1024|data.bin" gives 1024 and
  // "data.bin" when the name passes IsValidFileName.
  std::string number(argument, static_cast<size_t>(bar - argument));
  int64_t value = 0;
  if (!ReadDecimalValue(number.c_str(), &value)) return kArgumentBadOffset;
  // "-0" reads as 0 and is accepted.
  if (value < 0) return kArgumentNegative;
  *offset = value;
  *name = file;
  return 0;
}

std::string ConnectKey(uint64_t value, uint64_t server_random) {
  char text[40];
  // Each value is printed without padding, so the text is at most 32 digits plus NUL within the 40
  // bytes.
  int n = snprintf(text, sizeof(text), "%llx%llx", static_cast<unsigned long long>(value),
                   static_cast<unsigned long long>(server_random));
  char key[kMd5TextSize];
  // A failed digest yields an empty key.
  if (!Md5Text(text, static_cast<size_t>(n), key, sizeof(key))) return std::string();
  return key;
}

int32_t ControlListLimit(const char* argument) {
  int64_t n = 0;
  // Unreadable and out-of-range text both give 0: "31" gives 0 and "32" gives 32.
  if (!ReadDecimalValue(argument, &n) || n < kListLimitMin || n > kListLimitMax) return 0;
  return static_cast<int32_t>(n);
}
