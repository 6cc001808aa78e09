// The text rules of the status commands: INFO's size rule, DUMP's caps,
// closing lines and arguments, the snapshot file name and the readers of
// the process figures.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ext/status_report.h"

namespace {

// A line is taken while the text so far is at most 2000 bytes, whatever the line's own length; the
// call still returns true when the line is dropped.
TEST(StatusReportTest, InfoLinesStopOnlyOnceTheTextPassesTheLimit) {
  struct Case {
    size_t before;
    size_t line;
    bool added;
  } cases[] = {
      {0, 50, true},
      {1999, 300, true},   // a line may carry the text beyond the limit
      {2000, 300, true},   // "at most 2000 so far" still takes it
      {2001, 10, false},
      {5000, 10, false},
  };
  for (const Case& c : cases) {
    std::string text(c.before, 'x');
    EXPECT_TRUE(AppendInfoLine(&text, std::string(c.line, 'y'))) << c.before;
    // For example, 1999 + 300 gives 2299, while a 2001-byte text stays at 2001.
    EXPECT_EQ(text.size(), c.before + (c.added ? c.line : 0)) << c.before;
  }
  // An empty line makes INFO give up, whatever the size so far.
  for (size_t before : {size_t{0}, size_t{2500}}) {
    std::string text(before, 'x');
    EXPECT_FALSE(AppendInfoLine(&text, std::string()));
    EXPECT_EQ(text.size(), before);
  }
}

// DumpTake refuses a line that would bring used to the cap or past it. For example, 25 lines of
// 250 against 6000: 23 lines make 5750, and the 24th would make 6000, so the walk stops at 23.
TEST(StatusReportTest, DumpStopsAtTheLineThatReachesTheCap) {
  EXPECT_EQ(DumpCap(true), 4000);
  EXPECT_EQ(DumpCap(false), 6000);
  struct Case {
    int cap;
    std::vector<int> lines;
    size_t sent;  // lines taken before the walk stops
  } cases[] = {
      {4000, {}, 0},
      {4000, {1000, 1000, 1000}, 3},
      {4000, {1000, 1000, 1000, 1000, 10}, 3},  // the fourth reaches 4000 exactly
      {4000, {3999, 1, 1}, 1},
      {4000, {4000}, 0},
      {6000, {250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250,
              250, 250, 250, 250, 250, 250, 250, 250, 250},
       23},
      {6000, {5999}, 1},
  };
  for (const Case& c : cases) {
    int used = 0;
    size_t sent = 0;
    bool stopped = false;
    for (int length : c.lines) {
      if (!DumpTake(&used, length, c.cap)) {
        stopped = true;
        break;
      }
      ++sent;
    }
    EXPECT_EQ(sent, c.sent) << c.cap << " " << c.lines.size();
    // Stopped exactly when some line was left unsent.
    EXPECT_EQ(stopped, c.sent < c.lines.size());
    // Once stopped, nothing more is taken.
    if (stopped) {
      // In the case of four 1000-byte lines, used was 3000 before the refusal, so a plain sum
      // would still take one byte. The refusal must leave used refusing everything after.
      EXPECT_FALSE(DumpTake(&used, 1, c.cap));
    }
  }
}

// The type and family pick the text; a cut walk ends in "..." instead of "."; type 14 adds the
// temp_account flag; types outside 0 to 14 give no line.
TEST(StatusReportTest, DumpClosingLines) {
  struct Case {
    int type;
    bool ipv6;
    bool cut;
    bool temp;
    const char* line;
  } cases[] = {
      {0, true, false, false, "200 ftp ipv6 session list .\r\n"},
      {0, false, true, false, "200 ftp ipv4 session list ...\r\n"},
      {1, false, false, false, "200 http session list .\r\n"},
      {2, false, true, false, "200 mapfile list ...\r\n"},
      {3, false, false, false, "200 thread pool list .\r\n"},
      {4, false, false, false, "200 ftp ip_wall list .\r\n"},
      {5, true, false, false, "200 http ip_wall list .\r\n"},
      {6, false, false, false, "200 ftp bad login ip list .\r\n"},
      {7, true, false, false, "200 ftp connect (6) list .\r\n"},
      {8, false, false, false, "200 http connect (4) list .\r\n"},
      {9, true, true, false, "200 ftp success login (6) list ...\r\n"},
      {10, false, false, false, "200 http normal vistor list .\r\n"},
      {11, true, false, false, "200 ftp upload operation list .\r\n"},
      {11, false, false, false, "200 ftp download operation list .\r\n"},
      {12, true, false, false, "200 econn session list (6) .\r\n"},
      {13, false, false, false, "200 econn wait session list (4) .\r\n"},
      {14, false, false, true, "200 ftp account list . temp_account:1\r\n"},
      {14, false, true, false, "200 ftp account list ... temp_account:0\r\n"},
      {15, false, false, false, ""},
      {-1, false, false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpClosingLine(c.type, c.ipv6, c.cut, c.temp), c.line) << c.type;
  }
}

TEST(StatusReportTest, DumpUsageTextKeepsItsOddLine) {
  const std::string usage = kDumpUsage;
  EXPECT_EQ(usage.size(), 544u);
  std::vector<std::string> lines;
  for (size_t at = 0; at < usage.size();) {
    size_t end = usage.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(usage.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[3], "service 2=mapfile list");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (i != 3) {
      EXPECT_EQ(lines[i].compare(0, 4, "450-"), 0) << lines[i];
    }
  }
  EXPECT_EQ(lines.back(), "450 .");
}

// Returns how many numbers were read from the start, stopping at the first word that is not one.
// Outputs not reached keep their -9, negatives are read as given, and a null text reads as
// nothing.
TEST(StatusReportTest, DumpArguments) {
  struct Case {
    const char* text;
    int count;
    int type;
    int protocol;
    int position;
  } cases[] = {
      {"", 0, -9, -9, -9},
      {"x", 0, -9, -9, -9},
      {"4", 1, 4, -9, -9},
      {"4 6", 2, 4, 6, -9},
      {"0 4 31", 3, 0, 4, 31},
      {"  7   4  ", 2, 7, 4, -9},
      {"2 4 z", 2, 2, 4, -9},
      {"-1 4 -5", 3, -1, 4, -5},
  };
  for (const Case& c : cases) {
    int type = -9;
    int protocol = -9;
    int position = -9;
    EXPECT_EQ(ParseDumpArgument(c.text, &type, &protocol, &position), c.count) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(protocol, c.protocol) << c.text;
    EXPECT_EQ(position, c.position) << c.text;
  }
  int a, b, c;
  // The outputs are left unread here, since none of them may be written.
  EXPECT_EQ(ParseDumpArgument(nullptr, &a, &b, &c), 0);
}

// Slot in decimal and the milliseconds in lowercase hex. In the date, spaces, colons, slashes, '?'
// and '|' become '_'. A date of "--" or an empty one gives "err".
TEST(StatusReportTest, SnapFileNames) {
  struct Case {
    unsigned slot;
    uint32_t ms;
    const char* date;
    const char* name;
  } cases[] = {
      {3, 0x1a2b, "2025-5-1 9:03:07", "_Snap_3_1a2b_2025-5-1_9_03_07.txt"},
      {0, 0xffffffffu, "a/b?c|d e:f", "_Snap_0_ffffffff_a_b_c_d_e_f.txt"},
      {12, 0, "--", "_Snap_12_0_err.txt"},
      {1, 0x10, "", "_Snap_1_10_err.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(SnapFileName(c.slot, c.ms, c.date), c.name);
}

// Fields are counted from the last ')', so a name holding spaces or ") " does not shift them. A
// missing 24th field or a non-number in the 23rd fails.
TEST(StatusReportTest, ProcStatFieldsCountAfterTheName) {
  // Fields 3..24; the 23rd is 4096000 (virtual bytes), the 24th 250 (pages).
  const std::string tail =
      " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 4096000 250 99 100\n";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"1234 (ZorvaSvr)" + tail, true},
      {"1234 (odd ) name (x))" + tail, true},
      {"1234 (a b c)" + tail, true},
      {"1234 ZorvaSvr" + tail, false},                                  // no name
      {"1234 (z) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 4096000\n", false},
      {"1234 (z) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 40x 250\n", false},
  };
  for (const Case& c : cases) {
    int64_t virtual_bytes = -1;
    int64_t pages = -1;
    EXPECT_EQ(ParseProcStat(c.text.c_str(), &virtual_bytes, &pages), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(virtual_bytes, 4096000);
      EXPECT_EQ(pages, 250);
    }
  }
  // Null text with null outputs fails instead of being read.
  EXPECT_FALSE(ParseProcStat(nullptr, nullptr, nullptr));
}

// cpu_ms over seconds * 1000, as a percent held between 0 and 100. For example, 1500 ms over 100 s
// is 1.5; zero seconds gives 0.
TEST(StatusReportTest, CpuPercentStaysWithinItsRange) {
  struct Case {
    int64_t cpu_ms;
    int64_t seconds;
    double percent;
  } cases[] = {
      {5000, 0, 0.0},      // no second has passed
      {0, 100, 0.0},
      {1500, 100, 1.5},    // 1.5 s of 100 s
      {100000, 100, 100.0},
      {900000, 100, 100.0},
      {-5, 10, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(CpuPercent(c.cpu_ms, c.seconds), c.percent) << c.cpu_ms << "/" << c.seconds;
  }
}

// A 3000-character argument comes back whole, so the formatting is not cut to a fixed buffer.
TEST(StatusReportTest, FormatTextGrowsForLongLines) {
  std::string long_text(3000, 'q');
  EXPECT_EQ(FormatText("200-%s\r\n", long_text.c_str()), "200-" + long_text + "\r\n");
  EXPECT_EQ(FormatText("%d:%s", 7, "x"), "7:x");
}

}  // namespace
