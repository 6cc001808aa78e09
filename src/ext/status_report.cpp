/*
 * Builds the text of the administrators' status replies and the snapshot report from plain values,
 * and holds no state. FormatText is the one formatter the other builders use. AppendInfoLine and
 * DumpTake bound how much an INFO reply or a DUMP listing may grow, and DumpClosingLine ends a
 * listing according to whether DumpTake stopped it. ParseProcStat and CpuPercent turn raw process
 * figures into the numbers a report shows.
 */
#include "ext/status_report.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char kDumpUsage[] =
    "450-usage: dump service ip-protocol [postion]\r\n"
    "450-service 0=ftp session list\r\n"
    "450-service 1=http session list\r\n"
    "service 2=mapfile list\r\n"
    "450-service 3=thread pool list\r\n"
    "450-service 4=ftp ip wall list\r\n"
    "450-service 5=http ip wall list\r\n"
    "450-service 6=ftp login fail list\r\n"
    "450-service 7=ftp connect list\r\n"
    "450-service 8=http connect list\r\n"
    "450-service 9=ftp success lonin list\r\n"
    "450-service 10=http normal vistor list\r\n"
    "450-service 11=ftp download and upload list[6:upload]\r\n"
    "450-service 12=econn session list\r\n"
    "450-Exp:dump 0 6\r\n"
    "450-Exp:dump 7 4\r\n"
    "450 .\r\n";

// The first vsnprintf tries a stack buffer. Its return value is the full length wanted, so one
// larger heap pass is needed only when that length reaches 512.
std::string FormatText(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  // A zero-length result and a formatting error both give an empty string.
  if (n <= 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  int again = vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  // The arguments are formatted a second time. A different length, which would mean inconsistent
  // output, gives an empty string rather than a mismatched one.
  if (again != n) return std::string();
  text.resize(static_cast<size_t>(n));
  return text;
}

int FittedLength(int length, size_t size) {
  if (length <= 0 || size == 0) return 0;
  // A length that does not fit is cut to what the buffer holds without its terminator: length 600
  // with size 512 gives 511, and length 10 gives 10.
  return static_cast<size_t>(length) >= size ? static_cast<int>(size - 1) : length;
}

bool AppendInfoLine(std::string* text, const std::string& line, size_t limit) {
  if (line.empty()) return false;
  // Only the size before the append is checked, so the text can pass the limit by one line. At
  // 1990 bytes a 100-byte line is still added, giving 2090, and every later line is dropped while
  // true is still returned.
  if (text->size() <= limit) *text += line;
  return true;
}

int DumpCap(bool limit_4kbuff) { return limit_4kbuff ? kDumpCapLimited : kDumpCapNormal; }

bool DumpTake(int* used, int length, int cap) {
  // Once the cap is reached the count stops growing, so every later line is refused.
  if (*used >= cap) return false;
  *used += length;
  // The line that crosses the cap is counted but refused. With cap 4000 and 3950 used, a 60-byte
  // line makes the count 4010 and returns false.
  return *used < cap;
}

std::string DumpClosingLine(int type, bool ipv6, bool cut, bool temp_accounts) {
  const char* end = cut ? "..." : ".";
  const int family = ipv6 ? 6 : 4;
  switch (type) {
    case kDumpFtpSessions:
      return FormatText("200 ftp ipv%d session list %s\r\n", family, end);
    case kDumpHttpSessions:
      return FormatText("200 http session list %s\r\n", end);
    case kDumpMapFiles:
      return FormatText("200 mapfile list %s\r\n", end);
    case kDumpThreads:
      return FormatText("200 thread pool list %s\r\n", end);
    case kDumpFtpWall:
      return FormatText("200 ftp ip_wall list %s\r\n", end);
    case kDumpHttpWall:
      return FormatText("200 http ip_wall list %s\r\n", end);
    case kDumpBadLogins:
      return FormatText("200 ftp bad login ip list %s\r\n", end);
    case kDumpFtpConnects:
      return FormatText("200 ftp connect (%d) list %s\r\n", family, end);
    case kDumpHttpConnects:
      return FormatText("200 http connect (%d) list %s\r\n", family, end);
    case kDumpFtpLogins:
      return FormatText("200 ftp success login (%d) list %s\r\n", family, end);
    case kDumpHttpVisitors:
      return FormatText("200 http normal vistor list %s\r\n", end);
    case kDumpTransfers:
      // For the transfer table the protocol flag picks upload or download rather than an address
      // family.
      return FormatText("200 ftp %s operation list %s\r\n", ipv6 ? "upload" : "download", end);
    case kDumpFixedRegistrations:
      return FormatText("200 econn session list (%d) %s\r\n", family, end);
    case kDumpFixedPending:
      return FormatText("200 econn wait session list (%d) %s\r\n", family, end);
    case kDumpAccounts:
      return FormatText("200 ftp account list %s temp_account:%d\r\n", end, temp_accounts ? 1 : 0);
    default:
      return std::string();
  }
}

int ParseDumpArgument(const char* argument, int* type, int* protocol, int* position) {
  if (argument == nullptr) return 0;
  int n = sscanf(argument, "%d %d %d", type, protocol, position);
  // sscanf returns EOF (-1) for empty input, and that is reported as 0. Numbers that were not read
  // leave the caller's values as they were.
  return n < 0 ? 0 : n;
}

std::string SnapFileName(unsigned slot, uint32_t ms, const std::string& date_text) {
  // "--" is the text LocalTimeText writes when it cannot convert a time.
  if (date_text.empty() || date_text == "--") {
    return FormatText("_Snap_%u_%x_err.txt", slot, ms);
  }
  std::string date = date_text;
  // Characters that cannot appear in a file name, or are awkward in one, become '_': "a b:c"
  // becomes "a_b_c".
  for (char& c : date) {
    if (c == ' ' || c == '/' || c == ':' || c == '?' || c == '|') c = '_';
  }
  return FormatText("_Snap_%u_%x_%s.txt", slot, ms, date.c_str());
}

bool ParseProcStat(const char* text, int64_t* virtual_bytes, int64_t* resident_pages) {
  if (text == nullptr) return false;
  const char* p = strrchr(text, ')');
  if (p == nullptr) return false;
  ++p;
  // The text after the name starts with field 3 (the state).
  constexpr int kFirstField = 3;
  constexpr int kVirtualField = 23;
  constexpr int kResidentField = 24;
  // The counter starts one below field 3, so the first token after the last ')' is counted as
  // field 3.
  int field = kFirstField - 1;
  bool have_virtual = false;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0' || *p == '\n') break;
    ++field;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\n') ++p;
    if (field == kVirtualField || field == kResidentField) {
      char* end = nullptr;
      long long value = strtoll(start, &end, 10);
      // Any token that is not entirely a decimal number makes the parse fail.
      if (end != p) return false;
      if (field == kVirtualField) {
        *virtual_bytes = value;
        have_virtual = true;
      } else {
        *resident_pages = value;
        // The result counts only if field 23 was read first. Text that ends before field 24 falls
        // through to false.
        return have_virtual;
      }
    }
  }
  return false;
}

double CpuPercent(int64_t cpu_ms, int64_t seconds) {
  if (seconds <= 0 || cpu_ms <= 0) return 0.0;
  // cpu_ms / (seconds * 1000) * 100 simplifies to cpu_ms / (seconds * 10): 5000 ms over 100 s
  // gives 5.0. Work on several CPUs can exceed 100, so the result is capped.
  double percent = static_cast<double>(cpu_ms) / (static_cast<double>(seconds) * 10.0);
  return percent > 100.0 ? 100.0 : percent;
}
