// Fuzz target: what an uploading client sends in connect mode: the 15-byte
// framing lines of CPUT and the "offset|name" and number arguments of the
// connect commands. An accepted frame is a block of a length the session's
// buffer holds, the end, or a give-up; the lines the server writes read back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ext/control_frames.h"
#include "fuzz_targets.h"

int FuzzFrameLine(const uint8_t* data, size_t size) {
  // The session reads exactly kFrameLineLength bytes; other lengths are
  // tried too and must be refused.
  std::vector<char> line(data, data + (size > 20 ? 20 : size));
  KZ_FrameHeader header;
  const uint16_t rc = ParseFrameLine(line.data(), line.size(), &header);
  if (rc == 0) {
    FUZZ_CHECK(line.size() == static_cast<size_t>(kFrameLineLength));
    FUZZ_CHECK(header.code == kFrameBlock || header.code == kFrameDone ||
               (header.code >= 500 && header.code <= 599));
    if (header.code == kFrameBlock) {
      FUZZ_CHECK(header.length >= 1 && header.length <= kFrameBlockMax);
    } else {
      FUZZ_CHECK(header.length == 0);
    }
  } else {
    FUZZ_CHECK(rc == kFrameBadCode || rc == kFrameBadLength || rc == kFrameUnexpectedCode ||
               rc == kFrameLengthRange || rc == kFrameMalformed);
  }

  // The block line the server writes for a length taken from the input.
  if (size >= 3) {
    const uint32_t length = 1 + ((static_cast<uint32_t>(data[0]) << 16 |
                                  static_cast<uint32_t>(data[1]) << 8 | data[2]) %
                                 kFrameBlockMax);
    char out[kFrameLineLength + 1];
    FrameBlockLine(length, out);
    FUZZ_CHECK(strlen(out) == static_cast<size_t>(kFrameLineLength));
    FUZZ_CHECK(ParseFrameLine(out, kFrameLineLength, &header) == 0);
    FUZZ_CHECK(header.code == kFrameBlock && header.length == length);
  }

  const std::string argument(reinterpret_cast<const char*>(data), size);
  const char* text = argument.c_str();
  int64_t offset = -1;
  std::string name;
  const int relay = ParseRelayArgument(text, &offset, &name);
  FUZZ_CHECK(relay == 0 || (relay >= 5 && relay <= 8));
  if (relay == 0) {
    FUZZ_CHECK(offset >= 0);
    FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos);
  }
  int64_t decimal = 0;
  ReadDecimalValue(text, &decimal);
  uint64_t hex = 0;
  ReadHexValue(text, &hex);
  const int32_t limit = ControlListLimit(text);
  FUZZ_CHECK(limit == 0 || (limit >= 32 && limit <= 999999));
  return 0;
}
