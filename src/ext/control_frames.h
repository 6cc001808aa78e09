// The byte formats of the connect-mode commands: the 15-byte framing lines
// that carry a file over the control connection (CGET, CPUT), the
// "offset|name" argument of both, the number arguments of CONN, CONS, MODC,
// RESP and CLST, and the key a CONN/CONS registration is proved with.
//
// Pure functions over their arguments; any thread.
#ifndef ZORVA_EXT_CONTROL_FRAMES_H
#define ZORVA_EXT_CONTROL_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// A framing line: a text of at most 13 characters padded with blanks, CR LF.
constexpr int kFrameLineLength = 15;
constexpr int kFrameTextMax = 13;
// Largest block one "218-" line may announce (the session's transfer buffer).
constexpr uint32_t kFrameBlockMax = 524288;

constexpr int kFrameBlock = 218;  // a block follows ("218-%x"); also "ready"
constexpr int kFrameDone = 228;   // end of file
constexpr int kFrameFailed = 500;  // failure; an uploading client may use 500..599

// Why an incoming framing line was refused (the session's read_error).
constexpr uint16_t kFrameBadCode = 7901;
constexpr uint16_t kFrameBadLength = 7902;
constexpr uint16_t kFrameUnexpectedCode = 7904;
constexpr uint16_t kFrameLengthRange = 7905;
constexpr uint16_t kFrameShortWrite = 7906;
constexpr uint16_t kFrameMalformed = 7909;

// Writes text (cut at 13 characters) padded to 13, then CR LF, into out
// (kFrameLineLength + 1 bytes, NUL-terminated).
void FrameLine(const char* text, char* out);
// "218-%x" with the block length.
void FrameBlockLine(uint32_t length, char* out);
// "%d %u" with a status code and its value (218 0 ready, 228 0 done,
// 500 n failure).
void FrameStatusLine(int code, unsigned value, char* out);

// One incoming framing line, read.
struct KZ_FrameHeader {
  int code = 0;          // 218, 228 or 500..599
  uint32_t length = 0;   // 218 only: 1..kFrameBlockMax
};
// Reads the kFrameLineLength bytes of a line from an uploading client.
// 0 when the line is a block header, the end or a give-up; otherwise the
// refusal code above.
uint16_t ParseFrameLine(const char* line, size_t length, KZ_FrameHeader* out);

// The "offset|name" argument of CGET and CPUT: 0, or the failure number
// the client is told: 5 no "|", 6 the name is not a plain file name, 7 the
// offset is no decimal number, 8 it is negative.
int ParseRelayArgument(const char* argument, int64_t* offset, std::string* name);

// A whole decimal number, blanks around it allowed.
bool ReadDecimalValue(const char* text, int64_t* value);
// A whole hexadecimal number of 1..16 digits, blanks around it allowed.
bool ReadHexValue(const char* text, uint64_t* value);

// The registration key of CONN/CONS: the MD5 of "%llx%llx" (the client's
// value, the server's random value) as 32 lowercase hexadecimal digits.
std::string ConnectKey(uint64_t value, uint64_t server_random);

// CLST's line limit: n when it reads as decimal within 32..999999, else 0.
int32_t ControlListLimit(const char* argument);

#endif
