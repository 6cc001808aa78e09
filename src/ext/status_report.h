// Text rules of the status commands (INFO, DUMP, SNAP) and the report file:
// the size limits, the DUMP usage and closing lines, the snapshot file name
// and the readers of the process figures. Pure functions; any thread.
#ifndef ZORVA_EXT_STATUS_REPORT_H
#define ZORVA_EXT_STATUS_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// Server version shown in the banner, the status output and the report file.
constexpr unsigned kVersionMajor = 4;
constexpr unsigned kVersionMinor = 0;
constexpr int kVersionRelease = 1;

// Release figures shown by INFO, SNAP and the report file.
constexpr int kReleaseYear = 2025;
constexpr int kReleaseMonth = 5;
constexpr int kReleaseBuild = 1;
constexpr unsigned kInnerCode = 1121;
constexpr int kReleaseDateCode = 202505;

// INFO adds a line only while the text so far is at most this long.
constexpr size_t kInfoTextLimit = 2000;
// The memory pool's part of its INFO line.
constexpr size_t kInfoPoolTextMax = 230;
// DUMP stops a listing once the lines reach this many bytes.
constexpr int kDumpCapLimited = 4000;
constexpr int kDumpCapNormal = 6000;
// DUMP table types; kDumpTypeCount and above are out of range.
constexpr int kDumpFtpSessions = 0;
constexpr int kDumpHttpSessions = 1;
constexpr int kDumpMapFiles = 2;
constexpr int kDumpThreads = 3;
constexpr int kDumpFtpWall = 4;
constexpr int kDumpHttpWall = 5;
constexpr int kDumpBadLogins = 6;
constexpr int kDumpFtpConnects = 7;
constexpr int kDumpHttpConnects = 8;
constexpr int kDumpFtpLogins = 9;
constexpr int kDumpHttpVisitors = 10;
constexpr int kDumpTransfers = 11;
constexpr int kDumpFixedRegistrations = 12;
constexpr int kDumpFixedPending = 13;
constexpr int kDumpAccounts = 14;
constexpr int kDumpTypeCount = 15;
// The protocol number that selects the IPv6 side of a table.
constexpr int kDumpProtocolIPv6 = 6;

// The reply to DUMP without an argument (one line has no reply code).
extern const char kDumpUsage[];

// printf into a std::string; empty when formatting fails.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The length a formatter reported (snprintf-like: the length it wanted), as
// far as it is in a buffer of size bytes; 0 for nothing or an error.
int FittedLength(int length, size_t size);

// Adds one INFO line to text unless text is already longer than limit.
// False (nothing added) when the line is empty: INFO then gives up.
bool AppendInfoLine(std::string* text, const std::string& line, size_t limit = kInfoTextLimit);

// The byte cap of a DUMP listing.
int DumpCap(bool limit_4kbuff);
// Counts a listed line of length bytes against cap: true when it may be
// sent; false, once the count reaches the cap, for it and every later line.
bool DumpTake(int* used, int length, int cap);
// The closing line of a DUMP listing: "." after a complete walk, "..." when
// the cap stopped it. Empty for a type outside the tables.
std::string DumpClosingLine(int type, bool ipv6, bool cut, bool temp_accounts);

// The numbers of a DUMP argument ("type [protocol [position]]"): how many
// were read (0..3).
int ParseDumpArgument(const char* argument, int* type, int* protocol, int* position);

// "_Snap_<slot>_<ms in hex>_<date>.txt" with every blank, '/', ':', '?' and
// '|' of the date text made '_'; "_err" in place of the date when the date
// text is empty or "--" (the time could not be read).
std::string SnapFileName(unsigned slot, uint32_t ms, const std::string& date_text);

// Reads the virtual size in bytes (field 23) and the resident size in
// pages (field 24) from the text of /proc/<pid>/stat. The command name may
// hold blanks and parentheses, so fields are counted after its last ')'.
bool ParseProcStat(const char* text, int64_t* virtual_bytes, int64_t* resident_pages);

// CPU milliseconds over the seconds the service has run, as a percentage
// limited to 0..100 (0 before the first second).
double CpuPercent(int64_t cpu_ms, int64_t seconds);

#endif
