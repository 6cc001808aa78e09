// Fuzz target: a request head arriving in pieces (the piece sizes come from
// the first byte), found by HttpHeadEnd and read by ParseHttpHead. The head
// ends at its first blank line, a success names no failure code, and the
// texts taken from the path fit their fields.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_targets.h"
#include "http/http_request.h"

int FuzzHttpHead(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + (data[0] & 63);
  ++data;
  --size;
  // The session's buffer; bytes beyond the received ones are not there.
  std::vector<char> buffer(static_cast<size_t>(kHttpHeadBufferSize));
  size_t held = 0;
  int head = 0;
  while (held < size && held < buffer.size()) {
    size_t take = size - held < piece ? size - held : piece;
    if (take > buffer.size() - held) take = buffer.size() - held;
    memcpy(buffer.data() + held, data + held, take);
    held += take;
    head = HttpHeadEnd(buffer.data(), static_cast<int>(held));
    if (head != 0) break;
  }
  FUZZ_CHECK(head == 0 || head == kHttpHeadTooLong || (head >= 4 && head <= static_cast<int>(held)));
  if (head == kHttpHeadTooLong) FUZZ_CHECK(held > static_cast<size_t>(kHttpHeadLimit));
  if (head > 0) {
    FUZZ_CHECK(memcmp(buffer.data() + head - 4, "\r\n\r\n", 4) == 0);
    FUZZ_CHECK(memmem(buffer.data(), static_cast<size_t>(head), "\r\n\r\n", 4) ==
               buffer.data() + head - 4);
  }
  // Parse what a session would, and also whatever was held: the reader
  // must stay inside the bytes it is given either way.
  const int length = head > 0 ? head : static_cast<int>(held);
  std::vector<char> exact(buffer.begin(), buffer.begin() + length);
  KZ_HttpRequest request;
  const int rc = ParseHttpHead(exact.data(), length, &request);
  if (rc == kHttpParseOk) {
    FUZZ_CHECK(request.code == 0);
    FUZZ_CHECK(strlen(request.key) <= kHttpKeyLength);
    FUZZ_CHECK(strlen(request.extension) <= kHttpExtensionMax);
    if (request.ranged) {
      FUZZ_CHECK(request.range_start >= 0);
      if (request.range_length > 0) {
        FUZZ_CHECK(request.range_length - 1 <= INT64_MAX - request.range_start);
      }
    }
  } else {
    FUZZ_CHECK(rc < 0);
    FUZZ_CHECK(request.code >= kHttpCodeShortHead && request.code <= kHttpCodeRangeReversed);
  }
  return 0;
}
