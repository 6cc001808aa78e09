// Directory listing lines: the text each entry gets in the standard LIST,
// NLST and MLSD formats, in the compact simple list format of the service's
// own clients, and in the listing sent as reply lines over the control
// connection; the order in which a directory's entries are written; and the
// ls-style options clients put in front of a listing argument.
//
// Pure functions over their arguments; any thread.
#ifndef ZORVA_FTP_LIST_FORMAT_H
#define ZORVA_FTP_LIST_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

class KZ_MultiString;

// Names longer than this are left out of every listing.
constexpr size_t kListNameMax = 1000;
// Room that every entry line fits in (a name of kListNameMax bytes with the
// longest facts around it) and the MLSD root head with any current
// directory a session can hold.
constexpr size_t kListLineMax = 2048;
// The date and permissions every LIST entry shows.
constexpr char kListFixedDate[] = "Feb 01 2008";

enum class KZ_ListStyle {
  kList,      // LIST in standard format
  kNameList,  // NLST in standard format: plain file names
  kMlsd,      // MLSD in standard format: machine-readable facts
  kSimple,    // any of the three in simple list mode
  kControl,   // reply lines on the control connection
};

// The style of a data-connection listing.
KZ_ListStyle ListStyleOf(bool standard_format, bool name_list, bool mlsd);

// A name that takes part in a listing: not empty, not beginning with '?'
// (which no command can address), at most kListNameMax bytes.
bool IsListableName(const char* name);

// Each builder writes one line (or two for the MLSD root head) with its
// CR LF and a NUL into out and returns the length; 0 when the entry has no
// line in this style, the name is not listable or out is too small.
int DirectoryLine(KZ_ListStyle style, const char* name, int64_t modified, char* out,
                  size_t out_size);
int FileLine(KZ_ListStyle style, const char* name, int64_t size, int64_t modified, char* out,
             size_t out_size);
// The ".." line between the subdirectories and the files of a real
// directory; listing_time is when the listing began.
int ParentLine(KZ_ListStyle style, int64_t listing_time, char* out, size_t out_size);
// The last line of a control-connection listing of a real directory.
int ControlDirectoryEnd(char* out, size_t out_size);

// The share-mode root: the lines before the shares (current_dir "" shows as
// "."), one line per share, and the control listing's closing line. The
// service start time stands for the shares' modification time.
int ShareRootHead(KZ_ListStyle style, int64_t start_time, const char* current_dir, char* out,
                  size_t out_size);
int ShareLine(KZ_ListStyle style, const char* name, int64_t start_time, char* out,
              size_t out_size);
int ControlShareEnd(int64_t start_time, char* out, size_t out_size);

// Receives each line in order; returning false ends the listing.
using KZ_ListSink = std::function<bool(const char* line, int length)>;

// The lines of a real directory as the directory read gave it: every
// subdirectory, then the ".." line where the style has one, then every file
// (then the closing line of a control listing). At most max_entries
// directory and file lines when it is above 0. False when the sink ended it.
bool EmitDirectoryLines(KZ_ListStyle style, KZ_MultiString& dir_names,
                        const std::vector<int64_t>& dir_times, KZ_MultiString& file_names,
                        const std::vector<int64_t>& file_sizes,
                        const std::vector<int64_t>& file_times, int64_t listing_time,
                        size_t max_entries, const KZ_ListSink& sink);

// The lines of the share-mode root for the given share names, in order.
bool EmitShareRootLines(KZ_ListStyle style, const std::vector<std::string>& share_names,
                        int64_t start_time, const char* current_dir, size_t max_entries,
                        const KZ_ListSink& sink);

// The argument after ls-style options at its front, compared without regard
// to case: exactly "-a", "-l" or "-s" leaves nothing; "-ls", "-la", "-a" or
// "-s" followed by a blank or the end is skipped. Anything else ("-l path",
// "-al") is returned whole. Leading blanks after the option stay.
const char* SkipListOptions(const char* argument);

#endif
