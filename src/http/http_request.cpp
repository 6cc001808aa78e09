/*
 * Parses an HTTP request head in place, using bounded Text views over the caller's bytes.
 * HttpHeadEnd finds where the head ends. ParseHttpHead walks the head line by line, sends the
 * first line to ParseRequestTarget and hands the first Range header to ParseHttpRange. Every
 * failure goes through Fail, which stores a status code in the request and returns the matching
 * result.
 */
#include "http/http_request.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kBlankLine[] = "\r\n\r\n";
constexpr size_t kBlankLineLength = 4;
constexpr char kGet[] = "GET ";
constexpr size_t kGetLength = 4;
constexpr char kFx[] = "fx_";
constexpr size_t kFxLength = 3;
constexpr char kRange[] = "Range:";
constexpr size_t kRangeLength = 6;
constexpr char kBytes[] = "bytes=";
constexpr size_t kBytesLength = 6;
constexpr size_t kMaxHexDigits = 16;

// A bounded piece of the head; never owns its bytes.
struct Text {
  const char* p;
  size_t n;
};

// Position of needle in text, or -1.
long Find(Text text, const char* needle, size_t needle_length) {
  // A needle longer than the text, or an empty one, is never found.
  if (needle_length == 0 || text.n < needle_length) return -1;
  for (size_t i = 0; i + needle_length <= text.n; ++i) {
    if (memcmp(text.p + i, needle, needle_length) == 0) return static_cast<long>(i);
  }
  return -1;
}

long FindChar(Text text, char c) {
  const void* at = memchr(text.p, c, text.n);
  return at == nullptr ? -1 : static_cast<const char*>(at) - text.p;
}

long FindLastChar(Text text, char c) {
  for (size_t i = text.n; i > 0; --i) {
    if (text.p[i - 1] == c) return static_cast<long>(i - 1);
  }
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

Text SkipSpace(Text text) {
  while (text.n > 0 && IsSpace(*text.p)) {
    ++text.p;
    --text.n;
  }
  return text;
}

// Converts ASCII only, independent of locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(Text text, const char* prefix, size_t prefix_length) {
  if (text.n < prefix_length) return false;
  for (size_t i = 0; i < prefix_length; ++i) {
    if (Lower(text.p[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the hexadecimal number the text starts with (1..16 digits); the
// digits used go to *used.
bool LeadingHex(Text text, uint64_t* value, size_t* used) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < text.n && HexValue(text.p[i]) >= 0) {
    // A 17th digit fails the whole number, so any accepted value fits in 64 bits.
    if (i == kMaxHexDigits) return false;
    v = (v << 4) | static_cast<uint64_t>(HexValue(text.p[i]));
    ++i;
  }
  // Characters after the digits are left to the caller, which reads *used to continue.
  if (i == 0) return false;
  *value = v;
  *used = i;
  return true;
}

// The decimal number the text starts with, after blanks and an optional
// sign, as "%lld" reads it (out-of-range values saturate).
bool LeadingDecimal(Text text, int64_t* value) {
  // The copy gives strtoll a terminated string. Text longer than kHttpHeadBufferSize is cut off
  // first.
  char copy[kHttpHeadBufferSize + 1];
  const size_t n = text.n < kHttpHeadBufferSize ? text.n : kHttpHeadBufferSize;
  memcpy(copy, text.p, n);
  copy[n] = '\0';
  char* end = nullptr;
  const long long v = strtoll(copy, &end, 10);
  // An end equal to the start means no digits were read.
  if (end == copy) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

// Stores the status code in the request and returns the result, so each caller needs only one line
// per error.
int Fail(KZ_HttpRequest* request, int result, uint16_t code) {
  request->code = code;
  return result;
}

// The request line after "GET ".
int ParseRequestTarget(Text rest, KZ_HttpRequest* request) {
  // A percent-encoded path is cut at its first "%".
  Text path = rest;
  // The path also ends at the first space, which drops the HTTP version.
  for (size_t i = 0; i < rest.n; ++i) {
    if (rest.p[i] == ' ' || rest.p[i] == '%') {
      path.n = i;
      break;
    }
  }
  if (path.n == 0 || path.p[0] != '/') return Fail(request, kHttpNoSlash, kHttpCodeNoSlash);
  // For "/1a2b/fx_3f_9c.jpg", everything after the leading '/' is kept here.
  Text r = {path.p + 1, path.n - 1};

  // The last dot is searched for across the whole path. Its tail, here "jpg", must be
  // 1..kHttpExtensionMax bytes and is then cut off.
  const long dot = FindLastChar(r, '.');
  if (dot >= 0) {
    const size_t ext_length = r.n - static_cast<size_t>(dot) - 1;
    if (ext_length == 0 || ext_length > kHttpExtensionMax) {
      return Fail(request, kHttpBadExtension, kHttpCodeBadExtension);
    }
    memcpy(request->extension, r.p + dot + 1, ext_length);
    request->extension[ext_length] = '\0';
    r.n = static_cast<size_t>(dot);
  }

  // The first '/' splits "1a2b" from "fx_3f_9c".
  const long slash = FindChar(r, '/');
  if (slash < 0) return Fail(request, kHttpNoSecondPart, kHttpCodeNoSecondPart);
  Text first = {r.p, static_cast<size_t>(slash)};
  Text second = {r.p + slash + 1, r.n - static_cast<size_t>(slash) - 1};
  if (second.n == 0) return Fail(request, kHttpEmptySecondPart, kHttpCodeEmptySecondPart);

  // An optional key follows the first underscore of the first part. It must be exactly
  // kHttpKeyLength bytes and is then cut off.
  const long underscore = FindChar(first, '_');
  if (underscore >= 0) {
    const size_t key_length = first.n - static_cast<size_t>(underscore) - 1;
    if (key_length != kHttpKeyLength) return Fail(request, kHttpBadKey, kHttpCodeBadKey);
    memcpy(request->key, first.p + underscore + 1, key_length);
    request->key[key_length] = '\0';
    first.n = static_cast<size_t>(underscore);
  }
  size_t used = 0;
  // "1a2b" gives unicode 0x1a2b. Any trailing non-hex characters are ignored.
  if (!LeadingHex(first, &request->unicode, &used)) {
    return Fail(request, kHttpBadUnicode, kHttpCodeBadUnicode);
  }

  if (second.n < kFxLength || memcmp(second.p, kFx, kFxLength) != 0) {
    return Fail(request, kHttpNoFx, kHttpCodeNoFx);
  }
  Text numbers = {second.p + kFxLength, second.n - kFxLength};
  // "3f_9c" gives dir64 0x3f, and the '_' must come right after those digits.
  if (!LeadingHex(numbers, &request->dir64, &used) || used >= numbers.n ||
      numbers.p[used] != '_') {
    return Fail(request, kHttpBadNumbers, kHttpCodeBadNumbers);
  }
  Text hash = {numbers.p + used + 1, numbers.n - used - 1};
  // The hash gives 0x9c. Anything after its digits is ignored.
  if (!LeadingHex(hash, &request->hash, &used)) {
    return Fail(request, kHttpBadNumbers, kHttpCodeBadNumbers);
  }
  return kHttpParseOk;
}

}  // namespace

int HttpHeadEnd(const char* data, int length) {
  if (data == nullptr || length <= 0) return 0;
  const long at = Find(Text{data, static_cast<size_t>(length)}, kBlankLine, kBlankLineLength);
  // The returned length counts through the blank line.
  if (at >= 0) return static_cast<int>(at + static_cast<long>(kBlankLineLength));
  // 0 means the caller should read more, until more than kHttpHeadLimit bytes arrive without a
  // blank line.
  return length > kHttpHeadLimit ? kHttpHeadTooLong : 0;
}

int ParseHttpRange(const char* value, size_t length, int64_t* start, int64_t* range_length,
                   uint16_t* code) {
  *start = 0;
  *range_length = 0;
  *code = 0;
  Text text = {value != nullptr ? value : "", value != nullptr ? length : 0};
  // "bytes=" is matched case-sensitively anywhere in the value.
  const long bytes = Find(text, kBytes, kBytesLength);
  // Without a unit the whole file goes out, still as a ranged answer.
  if (bytes < 0) return kHttpParseOk;
  Text ranges = {text.p + bytes + kBytesLength, text.n - static_cast<size_t>(bytes) - kBytesLength};
  if (FindChar(ranges, ',') >= 0) {
    *code = kHttpCodeRangeList;
    return kHttpRangeList;
  }
  const long dash = FindChar(ranges, '-');
  if (dash < 0) {
    *code = kHttpCodeRangeNoDash;
    return kHttpRangeNoDash;
  }
  int64_t first = 0;
  // The start is read from the unit on, so " -5-" gives -5; an unreadable
  // start counts as 0, and so does a missing one.
  if (dash > 0 && !LeadingDecimal(ranges, &first)) first = 0;
  if (first < 0) {
    *code = kHttpCodeRangeNegative;
    return kHttpRangeBad;
  }
  int64_t last = 0;
  Text end_text = {ranges.p + dash + 1, ranges.n - static_cast<size_t>(dash) - 1};
  // An end of 0, or one that cannot be read, leaves range_length 0. "bytes=100-199" gives start
  // 100 and length 100, while "bytes=100-" gives start 100 and length 0.
  if (end_text.n > 0 && LeadingDecimal(end_text, &last) && last != 0) {
    if (last < first) {
      *code = kHttpCodeRangeReversed;
      return kHttpRangeBad;
    }
    // last >= first >= 0, so only the + 1 can overflow.
    const int64_t span = last - first;
    *range_length = span == INT64_MAX ? INT64_MAX : span + 1;
  }
  *start = first;
  return kHttpParseOk;
}

int ParseHttpHead(const char* data, int length, KZ_HttpRequest* request) {
  *request = KZ_HttpRequest();
  if (data == nullptr || length < kHttpMinHeadLength) {
    return Fail(request, kHttpShortHead, kHttpCodeShortHead);
  }
  const long blank = Find(Text{data, static_cast<size_t>(length)}, kBlankLine, kBlankLineLength);
  if (blank < 0) return Fail(request, kHttpNoBlankLine, kHttpCodeNoBlankLine);
  // The blank line must start at or after kHttpMinHeadLength.
  if (blank < kHttpMinHeadLength) return Fail(request, kHttpShortText, kHttpCodeShortText);

  Text rest = {data, static_cast<size_t>(blank)};
  bool first_line = true;
  // first_line keeps the loop running once even when no line is left.
  while (rest.n > 0 || first_line) {
    const long end = Find(rest, "\r\n", 2);
    Text line = {rest.p, end < 0 ? rest.n : static_cast<size_t>(end)};
    if (end < 0) {
      rest.n = 0;
    } else {
      rest.p += end + 2;
      rest.n -= static_cast<size_t>(end) + 2;
    }
    // Leading blanks are skipped on every line before the method or header name is checked.
    line = SkipSpace(line);
    if (first_line) {
      first_line = false;
      if (line.n < kGetLength) return Fail(request, kHttpShortLine, kHttpCodeShortLine);
      if (!StartsWithNoCase(line, kGet, kGetLength)) {
        return Fail(request, kHttpNotGet, kHttpCodeNotGet);
      }
      const int target =
          ParseRequestTarget(Text{line.p + kGetLength, line.n - kGetLength}, request);
      if (target != kHttpParseOk) return target;
      continue;
    }
    // Only the first Range header counts, and its result ends the parse. Other headers are
    // ignored.
    if (StartsWithNoCase(line, kRange, kRangeLength)) {
      request->ranged = true;
      return ParseHttpRange(line.p + kRangeLength, line.n - kRangeLength, &request->range_start,
                            &request->range_length, &request->code);
    }
  }
  return kHttpParseOk;
}
