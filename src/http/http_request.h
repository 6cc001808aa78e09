// The request side of an HTTP download: recognising the end of a request
// head among the bytes received so far, and reading the head's request line
// and Range header. Pure functions over their arguments; any thread.
//
// A request names a mapped file by its link: "GET /<unicode>[_<key>]/
// fx_<dir64>_<hash>[.<extension>]". Only a single byte range is served.
#ifndef ZORVA_HTTP_HTTP_REQUEST_H
#define ZORVA_HTTP_HTTP_REQUEST_H

#include <stddef.h>
#include <stdint.h>

// Room of a session's head buffer; a head that fills more than
// kHttpHeadLimit bytes without its blank line is refused.
constexpr int kHttpHeadBufferSize = 2200;
constexpr int kHttpHeadLimit = 2198;
constexpr int kHttpHeadTooLong = -100;

// Longest texts taken from a request path, without the terminator.
constexpr size_t kHttpKeyLength = 10;
constexpr size_t kHttpExtensionMax = 7;

// Shortest head (and head text) worth parsing.
constexpr int kHttpMinHeadLength = 13;

// ParseHttpHead results; each failure also leaves its code in the request.
constexpr int kHttpParseOk = 1;
constexpr int kHttpShortHead = -1;        // code 2051
constexpr int kHttpNoBlankLine = -2;      // code 2052
constexpr int kHttpShortText = -3;        // code 2053
constexpr int kHttpShortLine = -6;        // code 2054
constexpr int kHttpNotGet = -7;           // code 2055
constexpr int kHttpNoSlash = -8;          // code 2056
constexpr int kHttpBadExtension = -10;    // code 2057
constexpr int kHttpNoSecondPart = -11;    // code 2058
constexpr int kHttpEmptySecondPart = -12; // code 2059
constexpr int kHttpBadKey = -15;          // code 2060
constexpr int kHttpBadUnicode = -16;      // code 2061
constexpr int kHttpNoFx = -17;            // code 2062
constexpr int kHttpBadNumbers = -18;      // code 2063
constexpr int kHttpRangeList = -20;       // code 2070
constexpr int kHttpRangeNoDash = -21;     // code 2071
constexpr int kHttpRangeBad = -23;        // codes 2072 (negative start), 2073 (end below start)

constexpr uint16_t kHttpCodeShortHead = 2051;
constexpr uint16_t kHttpCodeNoBlankLine = 2052;
constexpr uint16_t kHttpCodeShortText = 2053;
constexpr uint16_t kHttpCodeShortLine = 2054;
constexpr uint16_t kHttpCodeNotGet = 2055;
constexpr uint16_t kHttpCodeNoSlash = 2056;
constexpr uint16_t kHttpCodeBadExtension = 2057;
constexpr uint16_t kHttpCodeNoSecondPart = 2058;
constexpr uint16_t kHttpCodeEmptySecondPart = 2059;
constexpr uint16_t kHttpCodeBadKey = 2060;
constexpr uint16_t kHttpCodeBadUnicode = 2061;
constexpr uint16_t kHttpCodeNoFx = 2062;
constexpr uint16_t kHttpCodeBadNumbers = 2063;
constexpr uint16_t kHttpCodeRangeList = 2070;
constexpr uint16_t kHttpCodeRangeNoDash = 2071;
constexpr uint16_t kHttpCodeRangeNegative = 2072;
constexpr uint16_t kHttpCodeRangeReversed = 2073;

// What a request asks for.
struct KZ_HttpRequest {
  uint64_t unicode = 0;
  uint64_t dir64 = 0;
  uint64_t hash = 0;
  // Empty when the path carries none.
  char key[kHttpKeyLength + 1] = {};
  char extension[kHttpExtensionMax + 1] = {};
  bool ranged = false;
  int64_t range_start = 0;
  // Bytes from range_start; 0 or less: to the end of the file.
  int64_t range_length = 0;
  // 0, or the code of the failure.
  uint16_t code = 0;
};

// Looks at the length bytes received so far (the caller feeds it after every
// read). Returns the length of the head up to and including its first blank
// line ("\r\n\r\n"), 0 while more bytes are needed, or kHttpHeadTooLong once
// more than kHttpHeadLimit bytes hold no blank line. Bytes behind the blank
// line are not part of the head.
int HttpHeadEnd(const char* data, int length);

// Reads a complete head (length bytes, normally HttpHeadEnd's result).
// kHttpParseOk, or one of the negative results above with request->code set.
int ParseHttpHead(const char* data, int length, KZ_HttpRequest* request);

// Reads the value of a Range header (the text after "Range:", length bytes,
// no line end). A value without "bytes=" asks for the whole file. Sets
// start and length (0: to the end of the file) and returns kHttpParseOk, or
// kHttpRangeList, kHttpRangeNoDash or kHttpRangeBad with *code set.
int ParseHttpRange(const char* value, size_t length, int64_t* start,
                   int64_t* range_length, uint16_t* code);

#endif
