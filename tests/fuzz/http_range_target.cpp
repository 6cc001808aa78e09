// Fuzz target: the value of a Range header. An accepted range starts at 0
// or later and, when it has a length, its last byte is a 64-bit offset;
// the session then still checks it against the file (KZ_HttpSession).
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_targets.h"
#include "http/http_request.h"

int FuzzHttpRange(const uint8_t* data, size_t size) {
  std::vector<char> value(data, data + size);
  int64_t start = -7;
  int64_t length = -7;
  uint16_t code = 0;
  const int rc = ParseHttpRange(value.data(), value.size(), &start, &length, &code);
  if (rc == kHttpParseOk) {
    FUZZ_CHECK(start >= 0);
    FUZZ_CHECK(length >= 0);
    // The last byte asked for, start + length - 1, is a valid offset.
    if (length > 0) FUZZ_CHECK(length - 1 <= INT64_MAX - start);
  } else {
    FUZZ_CHECK(rc == kHttpRangeList || rc == kHttpRangeNoDash || rc == kHttpRangeBad);
    FUZZ_CHECK(code >= kHttpCodeRangeList && code <= kHttpCodeRangeReversed);
  }
  return 0;
}
