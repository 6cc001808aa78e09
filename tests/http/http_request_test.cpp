/*
 * Checks how an HTTP request head is read, in three steps. HttpHeadEnd reports how many bytes the
 * head takes once its blank line has arrived. ParseHttpHead turns those bytes into a
 * KZ_HttpRequest, returning a result and leaving a matching numeric code in r.code. ParseHttpRange
 * turns a Range value into a start and a length. The main table runs every head both whole and cut
 * into two reads at each offset; later tests check parsed fields, range arithmetic and the head
 * size limit.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "http/http_request.h"

namespace {

// Feeds head to HttpHeadEnd the way a socket delivers it: in two reads
// split at `split`, asking after each read. Returns the first non-zero
// answer, or 0.
int FeedSplit(const std::string& head, size_t split) {
  // got plays the reader's buffer: each call sees every byte received so far, not only the newest
  // piece.
  std::string got;
  for (const std::string& piece : {head.substr(0, split), head.substr(split)}) {
    // A split at 0 or at the full length leaves one piece empty; skipping it avoids asking twice
    // about the same bytes.
    if (piece.empty()) continue;
    got += piece;
    const int end = HttpHeadEnd(got.data(), static_cast<int>(got.size()));
    // Any non-zero answer ends the feed, whether it is the head length or an error such as
    // kHttpHeadTooLong.
    if (end != 0) return end;
  }
  return 0;
}

// One table row: code is the value ParseHttpHead leaves in KZ_HttpRequest::code, and 0 goes with
// kHttpParseOk.
struct HeadCase {
  const char* name;
  std::string head;
  int result;
  uint16_t code;
};

// Every parse result of the request line and the Range header.
std::vector<HeadCase> HeadCases() {
  const std::string kEnd = "\r\n\r\n";
  // ok stops after its Host line without the blank line, so the range rows can append one more
  // header line before kEnd.
  const std::string ok = "GET /1a2b/fx_3c_4d.mp4 HTTP/1.1\r\nHost: x";
  return {
      {"plain", ok + kEnd, kHttpParseOk, 0},
      {"lower-case get, leading blanks", "  get /1a2b/fx_3c_4d.mp4 HTTP/1.1" + kEnd,
       kHttpParseOk, 0},
      {"no extension", "GET /1a2b/fx_3c_4d HTTP/1.1" + kEnd, kHttpParseOk, 0},
      {"key", "GET /1a2b_AbCdEfGhIj/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpParseOk, 0},
      {"percent cuts the path", "GET /1a2b/fx_3c_4d.mp4%20x HTTP/1.1" + kEnd, kHttpParseOk, 0},
      {"short head", "GET /" + kEnd, kHttpShortHead, kHttpCodeShortHead},
      {"short text", "GET /1/fx_1_\r\n\r\n", kHttpShortText, kHttpCodeShortText},
      {"short first line", "\r\nHost: somewhere.example" + kEnd, kHttpShortLine,
       kHttpCodeShortLine},
      {"post", "POST /1a2b/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpNotGet, kHttpCodeNotGet},
      {"no slash", "GET 1a2b/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpNoSlash, kHttpCodeNoSlash},
      {"double blank", "GET  /1a2b/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpNoSlash,
       kHttpCodeNoSlash},
      {"empty extension", "GET /1a2b/fx_3c_4d. HTTP/1.1" + kEnd, kHttpBadExtension,
       kHttpCodeBadExtension},
      {"long extension", "GET /1a2b/fx_3c_4d.abcdefgh HTTP/1.1" + kEnd, kHttpBadExtension,
       kHttpCodeBadExtension},
      {"seven-letter extension", "GET /1a2b/fx_3c_4d.abcdefg HTTP/1.1" + kEnd, kHttpParseOk, 0},
      {"no second part", "GET /1a2bfx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpNoSecondPart,
       kHttpCodeNoSecondPart},
      {"empty second part", "GET /1a2b/.mp4 HTTP/1.1\r\nHost: x" + kEnd, kHttpEmptySecondPart,
       kHttpCodeEmptySecondPart},
      {"short key", "GET /1a2b_abc/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpBadKey, kHttpCodeBadKey},
      {"long key", "GET /1a2b_abcdefghijk/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpBadKey,
       kHttpCodeBadKey},
      {"not hex", "GET /zz/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpBadUnicode, kHttpCodeBadUnicode},
      {"17 digits", "GET /11111111111111111/fx_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpBadUnicode,
       kHttpCodeBadUnicode},
      {"no fx", "GET /1a2b/fy_3c_4d.mp4 HTTP/1.1" + kEnd, kHttpNoFx, kHttpCodeNoFx},
      {"one number", "GET /1a2b/fx_3c.mp4 HTTP/1.1" + kEnd, kHttpBadNumbers, kHttpCodeBadNumbers},
      {"hash not hex", "GET /1a2b/fx_3c_q.mp4 HTTP/1.1" + kEnd, kHttpBadNumbers,
       kHttpCodeBadNumbers},
      {"dir not hex", "GET /1a2b/fx_q_4d.mp4 HTTP/1.1" + kEnd, kHttpBadNumbers,
       kHttpCodeBadNumbers},
      {"range list", ok + "\r\nRange: bytes=0-10,20-30" + kEnd, kHttpRangeList,
       kHttpCodeRangeList},
      {"range without dash", ok + "\r\nrange: bytes=100" + kEnd, kHttpRangeNoDash,
       kHttpCodeRangeNoDash},
      {"negative start", ok + "\r\nRange: bytes= -5-" + kEnd, kHttpRangeBad,
       kHttpCodeRangeNegative},
      {"reversed", ok + "\r\nRange: bytes=5-3" + kEnd, kHttpRangeBad, kHttpCodeRangeReversed},
      {"range", ok + "\r\n  RANGE: bytes=100-" + kEnd, kHttpParseOk, 0},
  };
}

TEST(HttpRequest, EveryResultWholeAndSplitAtEveryOffset) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.name);
    const int whole = HttpHeadEnd(c.head.data(), static_cast<int>(c.head.size()));
    // Every row ends in its blank line, so the head length must equal the whole string whatever
    // the parse result: finding the end does not depend on the content.
    ASSERT_EQ(whole, static_cast<int>(c.head.size()));
    // split runs to size inclusive, which covers delivery in one read and every cut through the
    // closing \r\n\r\n.
    for (size_t split = 0; split <= c.head.size(); ++split) {
      ASSERT_EQ(FeedSplit(c.head, split), whole) << "split " << split;
    }
    KZ_HttpRequest r;
    EXPECT_EQ(ParseHttpHead(c.head.data(), whole, &r), c.result);
    EXPECT_EQ(r.code, c.code);
  }
}

TEST(HttpRequest, ParsedFields) {
  // The numbers in the path are read as hex: 1a2b gives 0x1a2b, 3c gives dir64 and 4d gives hash;
  // with no underscore part the key is empty.
  const std::string head = "GET /1a2b/fx_3c_4d.mp4 HTTP/1.1\r\nHost: x\r\n\r\n";
  KZ_HttpRequest r;
  ASSERT_EQ(ParseHttpHead(head.data(), static_cast<int>(head.size()), &r), kHttpParseOk);
  EXPECT_EQ(r.unicode, 0x1a2bu);
  EXPECT_EQ(r.dir64, 0x3cu);
  EXPECT_EQ(r.hash, 0x4du);
  EXPECT_STREQ(r.extension, "mp4");
  EXPECT_STREQ(r.key, "");
  EXPECT_FALSE(r.ranged);

  // All 16 hex digits fill unicode, the ten letters after the underscore become the key,
  // upper-case hex in the hash is accepted, and %2e ends the path before any extension, leaving it
  // empty.
  const std::string keyed =
      "GET /ffffffffffffffff_AbCdEfGhIj/fx_0_ABCDEF0123456789%2e HTTP/1.1\r\n\r\n";
  ASSERT_EQ(ParseHttpHead(keyed.data(), static_cast<int>(keyed.size()), &r), kHttpParseOk);
  EXPECT_EQ(r.unicode, 0xffffffffffffffffull);
  EXPECT_EQ(r.dir64, 0u);
  EXPECT_EQ(r.hash, 0xabcdef0123456789ull);
  EXPECT_STREQ(r.key, "AbCdEfGhIj");
  EXPECT_STREQ(r.extension, "");
}

// length counts both ends, so 0-1 gives 2 and 5-5 gives 1; a length of 0 stands for reading to the
// end of the file.
TEST(HttpRequest, RangeValues) {
  struct Case {
    const char* value;
    int result;
    int64_t start;
    int64_t length;
  } cases[] = {
      {" bytes=100-", kHttpParseOk, 100, 0},
      {" bytes=0-1", kHttpParseOk, 0, 2},
      {" bytes=5-5", kHttpParseOk, 5, 1},
      // Kept as the service always answered them: 0-0 is the whole file,
      // and so is a value without the unit.
      {" bytes=0-0", kHttpParseOk, 0, 0},
      {" 100-200", kHttpParseOk, 0, 0},
      {" bytes=-500", kHttpParseOk, 0, 501},
      {" bytes=x-9", kHttpParseOk, 0, 10},
      {" bytes=7-y", kHttpParseOk, 7, 0},
      {" bytes=0-9223372036854775807", kHttpParseOk, 0, INT64_MAX},
      {" bytes=9223372036854775807-", kHttpParseOk, INT64_MAX, 0},
      {" bytes=5-3", kHttpRangeBad, 0, 0},
      {" bytes=0--3", kHttpRangeBad, 0, 0},
      {" bytes=1-2,3-4", kHttpRangeList, 0, 0},
      {" bytes=12", kHttpRangeNoDash, 0, 0},
  };
  // A missing or non-numeric start reads as 0, so -500 covers bytes 0 to 500 (length 501); a
  // non-numeric end leaves the length 0, as for an open range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Preset to values no row expects, so a success that leaves an output unwritten is caught.
    int64_t start = -1;
    int64_t length = -1;
    uint16_t code = 1;
    EXPECT_EQ(ParseHttpRange(c.value, strlen(c.value), &start, &length, &code), c.result);
    if (c.result == kHttpParseOk) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_NE(code, 0);
    }
  }
}

TEST(HttpRequest, HeadEnd) {
  // A head that fills 2199 bytes without its blank line is refused; up to
  // 2198 bytes the reader waits for more.
  std::string line = "GET /1/fx_1_1 HTTP/1.1\r\nX: ";
  // line plus the filler makes exactly kHttpHeadLimit bytes, none of them a blank line.
  std::string filler = line + std::string(kHttpHeadLimit - line.size(), 'a');
  EXPECT_EQ(HttpHeadEnd(filler.data(), static_cast<int>(filler.size())), 0);
  filler += 'a';
  EXPECT_EQ(HttpHeadEnd(filler.data(), static_cast<int>(filler.size())), kHttpHeadTooLong);

  // Bytes behind the blank line do not hide it: the head ends there.
  const std::string head = "GET /1/fx_1_1 HTTP/1.1\r\n\r\n";
  const std::string more = head + "trailing body";
  // The answer is the head length, not more.size(), so the bytes after the blank line stay out of
  // the head.
  EXPECT_EQ(HttpHeadEnd(more.data(), static_cast<int>(more.size())),
            static_cast<int>(head.size()));
  KZ_HttpRequest r;
  EXPECT_EQ(ParseHttpHead(more.data(), static_cast<int>(more.size()), &r), kHttpParseOk);

  // Three of the four terminator bytes are not yet an end.
  EXPECT_EQ(HttpHeadEnd("\r\n\r", 3), 0);
  // A null buffer gets the same answer as an incomplete head.
  EXPECT_EQ(HttpHeadEnd(nullptr, 10), 0);
  // One byte short, the head lacks its blank line, and ParseHttpHead refuses it instead of
  // waiting, since it is handed what should be a complete head.
  EXPECT_EQ(ParseHttpHead(head.data(), static_cast<int>(head.size()) - 1, &r), kHttpNoBlankLine);
  EXPECT_EQ(r.code, kHttpCodeNoBlankLine);
}

}  // namespace
