/*
 * Builds each listing line into a caller's buffer with printf-style formats and returns its
 * length, or 0 when the entry has no line in that style or the line does not fit. The per-entry
 * builders (DirectoryLine, FileLine, ShareLine) each pick one format per style. The two emitters
 * call those builders in a fixed order and add the style's parent, head or closing lines. They
 * count only the lines actually emitted against max_entries and stop at the first sink refusal.
 * Nothing is kept between calls.
 */
#include "ftp/list_format.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "base/text_list.h"
#include "base/utc_stamp.h"

namespace {

// One format serves LIST for every kind of entry: the leading %c is 'd' for a directory or ".."
// and '-' for a file, and directories pass size 0.
constexpr char kListLineFormat[] = "%crw-rw-rw- 1 user group %lld Feb 01 2008 %s\r\n";
// Simple and control lines carry the size, the kind (0 for a directory, 1 for a file) and the
// modification time, with size and time printed in hex through Hex. The control form adds reply
// code 200 and a continuation character: '-' on every line but the last, ' ' on the closing one.
constexpr char kSimpleLineFormat[] = "%llx %d %llx |%s\r\n";
constexpr char kControlLineFormat[] = "200%c%llx %d %llx |%s\r\n";
constexpr char kParentName[] = "..";

// The line's length, or 0 when it did not fit (a cut line is never sent).
int Format(char* out, size_t out_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the whole line needs, so a result at or above out_size means the
// line was cut. For out_size 8 and a 12-byte line, n is 12, out is emptied and 0 comes back, and
// callers skip the entry instead of sending part of a line. A format error (negative n) or an
// empty result also gives 0.
int Format(char* out, size_t out_size, const char* format, ...) {
  if (out == nullptr || out_size == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out, out_size, format, args);
  va_end(args);
  if (n <= 0 || static_cast<size_t>(n) >= out_size) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

// Reinterprets the signed value for %llx, so a negative time such as -1 prints as
// ffffffffffffffff.
unsigned long long Hex(int64_t value) { return static_cast<unsigned long long>(value); }

// True when the option text (lower case) is at the front of p and followed
// by a blank or the end.
bool OptionAtFront(const char* p, const char* option) {
  // strncasecmp makes "-LA" match "-la", and checking p[n] keeps "-lax" from matching "-la".
  size_t n = strlen(option);
  return strncasecmp(p, option, n) == 0 && (p[n] == ' ' || p[n] == '\0');
}

}  // namespace

KZ_ListStyle ListStyleOf(bool standard_format, bool name_list, bool mlsd) {
  // Simple mode overrides every request kind, and NLST wins over MLSD when both flags are set.
  if (!standard_format) return KZ_ListStyle::kSimple;
  if (name_list) return KZ_ListStyle::kNameList;
  if (mlsd) return KZ_ListStyle::kMlsd;
  return KZ_ListStyle::kList;
}

bool IsListableName(const char* name) {
  return name != nullptr && name[0] != '\0' && name[0] != '?' &&
         strlen(name) <= kListNameMax;
}

int DirectoryLine(KZ_ListStyle style, const char* name, int64_t modified, char* out,
                  size_t out_size) {
  if (!IsListableName(name)) return 0;
  switch (style) {
    case KZ_ListStyle::kList:
      return Format(out, out_size, kListLineFormat, 'd', 0LL, name);
    case KZ_ListStyle::kMlsd: {
      KZ_UtcTimeToStr time(modified);
      return Format(out, out_size, "type=dir;modify=%s; %s\r\n", time.Text(), name);
    }
    case KZ_ListStyle::kSimple:
      return Format(out, out_size, kSimpleLineFormat, 0ULL, 0, Hex(modified), name);
    case KZ_ListStyle::kControl:
      return Format(out, out_size, kControlLineFormat, '-', 0ULL, 0, Hex(modified), name);
    // NLST lists only files, so a directory gets no line in that style and the emitter skips it.
    case KZ_ListStyle::kNameList:
      break;
  }
  return 0;
}

int FileLine(KZ_ListStyle style, const char* name, int64_t size, int64_t modified, char* out,
             size_t out_size) {
  if (!IsListableName(name)) return 0;
  switch (style) {
    case KZ_ListStyle::kList:
      return Format(out, out_size, kListLineFormat, '-', static_cast<long long>(size), name);
    case KZ_ListStyle::kNameList:
      return Format(out, out_size, "%s\r\n", name);
    case KZ_ListStyle::kMlsd: {
      KZ_UtcTimeToStr time(modified);
      return Format(out, out_size, "type=file;modify=%s;size=%lld; %s\r\n", time.Text(),
                    static_cast<long long>(size), name);
    }
    case KZ_ListStyle::kSimple:
      return Format(out, out_size, kSimpleLineFormat, Hex(size), 1, Hex(modified), name);
    case KZ_ListStyle::kControl:
      return Format(out, out_size, kControlLineFormat, '-', Hex(size), 1, Hex(modified), name);
  }
  return 0;
}

int ParentLine(KZ_ListStyle style, int64_t listing_time, char* out, size_t out_size) {
  switch (style) {
    case KZ_ListStyle::kList:
      return Format(out, out_size, kListLineFormat, 'd', 0LL, kParentName);
    case KZ_ListStyle::kMlsd: {
      KZ_UtcTimeToStr time(listing_time);
      return Format(out, out_size, "type=%s;modify=%s; %s\r\n", "pdir", time.Text(),
                    kParentName);
    }
    // Simple, name-list and control styles have no ".." line between directories and files, and 0
    // tells EmitDirectoryLines to send nothing there.
    default:
      return 0;
  }
}

int ControlDirectoryEnd(char* out, size_t out_size) {
  // The ' ' after 200 ends the multi-line reply that the listing's '-' lines opened, so this line
  // must come last.
  return Format(out, out_size, kControlLineFormat, ' ', 0ULL, 0, 0ULL, kParentName);
}

int ShareRootHead(KZ_ListStyle style, int64_t start_time, const char* current_dir, char* out,
                  size_t out_size) {
  switch (style) {
    case KZ_ListStyle::kList:
      return Format(out, out_size, kListLineFormat, 'd', 0LL, kParentName);
    case KZ_ListStyle::kMlsd: {
      KZ_UtcTimeToStr time(start_time);
      // An empty or null current directory shows as "."; both lines come back as one length and
      // reach the sink in one call.
      const char* dir = current_dir == nullptr || current_dir[0] == '\0' ? "." : current_dir;
      return Format(out, out_size, "type=pdir;modify=%s; ..\r\ntype=cdir;modify=%s %s\r\n",
                    time.Text(), time.Text(), dir);
    }
    default:
      return 0;
  }
}

int ShareLine(KZ_ListStyle style, const char* name, int64_t start_time, char* out,
              size_t out_size) {
  if (!IsListableName(name)) return 0;
  switch (style) {
    case KZ_ListStyle::kList:
      return Format(out, out_size, kListLineFormat, 'd', 0LL, name);
    case KZ_ListStyle::kMlsd: {
      KZ_UtcTimeToStr time(start_time);
      return Format(out, out_size, "type=dir;modify=%s; %s\r\n", time.Text(), name);
    }
    case KZ_ListStyle::kSimple:
      return Format(out, out_size, kSimpleLineFormat, 0ULL, 0, 0ULL, name);
    case KZ_ListStyle::kControl:
      // The control share line reports size 0 and kind 0, and uses the service start time as its
      // hex time.
      return Format(out, out_size, "200-0 0 %llx |%s\r\n", Hex(start_time), name);
    case KZ_ListStyle::kNameList:
      break;
  }
  return 0;
}

int ControlShareEnd(int64_t start_time, char* out, size_t out_size) {
  return Format(out, out_size, "200 0 0 %llx |..\r\n", Hex(start_time));
}

bool EmitDirectoryLines(KZ_ListStyle style, KZ_MultiString& dir_names,
                        const std::vector<int64_t>& dir_times, KZ_MultiString& file_names,
                        const std::vector<int64_t>& file_sizes,
                        const std::vector<int64_t>& file_times, int64_t listing_time,
                        size_t max_entries, const KZ_ListSink& sink) {
  char line[kListLineMax];
  size_t entries = 0;
  // room() stays true while there is no limit (0) or fewer entries than the limit were emitted,
  // and directories and files share one limit. With max_entries 3, two directories and five files
  // give two directory lines, the ".." line, one file line and, in the control style, the closing
  // line.
  auto room = [&]() { return max_entries == 0 || entries < max_entries; };

  dir_names.First();
  for (uint32_t i = 0; i < dir_names.Count() && room(); ++i) {
    const char* name = dir_names.Next();
    // The i-th time pairs with the i-th name because i counts the Next() calls; a shorter vector
    // gives 0 instead of reading past its end.
    int64_t modified = i < dir_times.size() ? dir_times[i] : 0;
    int n = DirectoryLine(style, name, modified, line, sizeof(line));
    // An entry with no line (not listable, too long for the buffer, or a directory under NLST) is
    // skipped and does not count toward the limit.
    if (n == 0) continue;
    ++entries;
    if (!sink(line, n)) return false;
  }
  // The parent line is sent even when the limit cut the directory loop short, and it never counts
  // as an entry.
  int n = ParentLine(style, listing_time, line, sizeof(line));
  if (n > 0 && !sink(line, n)) return false;

  file_names.First();
  for (uint32_t i = 0; i < file_names.Count() && room(); ++i) {
    const char* name = file_names.Next();
    int64_t size = i < file_sizes.size() ? file_sizes[i] : 0;
    int64_t modified = i < file_times.size() ? file_times[i] : 0;
    n = FileLine(style, name, size, modified, line, sizeof(line));
    if (n == 0) continue;
    ++entries;
    if (!sink(line, n)) return false;
  }
  if (style == KZ_ListStyle::kControl) {
    n = ControlDirectoryEnd(line, sizeof(line));
    if (n > 0 && !sink(line, n)) return false;
  }
  return true;
}

bool EmitShareRootLines(KZ_ListStyle style, const std::vector<std::string>& share_names,
                        int64_t start_time, const char* current_dir, size_t max_entries,
                        const KZ_ListSink& sink) {
  char line[kListLineMax];
  int n = ShareRootHead(style, start_time, current_dir, line, sizeof(line));
  if (n > 0 && !sink(line, n)) return false;
  size_t entries = 0;
  for (const std::string& name : share_names) {
    // The limit is checked before the next line is built, so the head and closing lines are sent
    // whatever the limit is.
    if (max_entries > 0 && entries >= max_entries) break;
    n = ShareLine(style, name.c_str(), start_time, line, sizeof(line));
    if (n == 0) continue;
    ++entries;
    if (!sink(line, n)) return false;
  }
  if (style == KZ_ListStyle::kControl) {
    n = ControlShareEnd(start_time, line, sizeof(line));
    if (n > 0 && !sink(line, n)) return false;
  }
  return true;
}

const char* SkipListOptions(const char* argument) {
  // A null argument becomes an empty string so callers can go on scanning it.
  if (argument == nullptr) return "";
  if (argument[0] != '-') return argument;
  static const char* const kAlone[] = {"-a", "-l", "-s"};
  for (const char* option : kAlone) {
    // An exact match returns a pointer to the terminating NUL, an empty argument that makes
    // CmdList list the current directory.
    if (strcasecmp(argument, option) == 0) return argument + strlen(argument);
  }
  static const char* const kInFront[] = {"-ls", "-la", "-a", "-s"};
  for (const char* option : kInFront) {
    // The first matching option wins: "-la docs" skips three bytes and returns " docs", whose
    // leading blank CmdList strips; "-l docs" matches nothing and comes back whole.
    if (OptionAtFront(argument, option)) return argument + strlen(option);
  }
  return argument;
}
