// Listing lines in every style, the order a directory's entries are written
// in, and the ls-style options taken off a listing argument.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text_list.h"
#include "fs/file_system.h"
#include "ftp/list_format.h"
#include "support/temp_dir.h"

namespace {

// 2020-09-13 12:26:40 UTC
constexpr int64_t kTime = 1600000000;
// This is kTime written in MLSD's modify form.
constexpr char kTimeText[] = "20200913122640";

// Each helper writes one line into a kListLineMax buffer and keeps the returned length. A length
// of 0 makes an empty string.
std::string Dir(KZ_ListStyle style, const std::string& name, int64_t t = kTime) {
  char line[kListLineMax];
  int n = DirectoryLine(style, name.c_str(), t, line, sizeof(line));
  return std::string(line, static_cast<size_t>(n));
}
std::string File(KZ_ListStyle style, const std::string& name, int64_t size, int64_t t = kTime) {
  char line[kListLineMax];
  int n = FileLine(style, name.c_str(), size, t, line, sizeof(line));
  return std::string(line, static_cast<size_t>(n));
}
std::string Parent(KZ_ListStyle style) {
  char line[kListLineMax];
  int n = ParentLine(style, kTime, line, sizeof(line));
  return std::string(line, static_cast<size_t>(n));
}
std::string Head(KZ_ListStyle style, const char* current_dir) {
  char line[kListLineMax];
  int n = ShareRootHead(style, kTime, current_dir, line, sizeof(line));
  return std::string(line, static_cast<size_t>(n));
}
std::string Share(KZ_ListStyle style, const std::string& name) {
  char line[kListLineMax];
  int n = ShareLine(style, name.c_str(), kTime, line, sizeof(line));
  return std::string(line, static_cast<size_t>(n));
}

// The five styles, for the tests that check every style.
const KZ_ListStyle kAllStyles[] = {KZ_ListStyle::kList, KZ_ListStyle::kNameList,
                                   KZ_ListStyle::kMlsd, KZ_ListStyle::kSimple,
                                   KZ_ListStyle::kControl};

}  // namespace

// When the first argument is false, the result is always kSimple whatever the command. When it is
// true, name_list selects kNameList, mlsd selects kMlsd, and neither gives kList.
TEST(ListFormatTest, StyleFollowsModeAndCommand) {
  EXPECT_EQ(ListStyleOf(true, false, false), KZ_ListStyle::kList);
  EXPECT_EQ(ListStyleOf(true, true, false), KZ_ListStyle::kNameList);
  EXPECT_EQ(ListStyleOf(true, false, true), KZ_ListStyle::kMlsd);
  for (bool name_list : {false, true}) {
    for (bool mlsd : {false, true}) {
      EXPECT_EQ(ListStyleOf(false, name_list, mlsd), KZ_ListStyle::kSimple);
    }
  }
}

// kSimple and kControl write the size and the time in hex: 5000 becomes 1388 and 1600000000
// becomes 5f5e1000. The second field is 0 for a directory and 1 for a file. kControl adds the
// "200-" continuation prefix. kNameList writes files only. Only kList and kMlsd write a ".." line.
TEST(ListFormatTest, EntryLinesOfEveryStyle) {
  struct Case {
    KZ_ListStyle style;
    std::string dir;     // "sub", modified kTime
    std::string file;    // "a b.txt", 5000 bytes, modified kTime
    std::string parent;  // the ".." line after the subdirectories
  } cases[] = {
      {KZ_ListStyle::kList, "drw-rw-rw- 1 user group 0 Feb 01 2008 sub\r\n",
       "-rw-rw-rw- 1 user group 5000 Feb 01 2008 a b.txt\r\n",
       "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n"},
      {KZ_ListStyle::kNameList, "", "a b.txt\r\n", ""},
      {KZ_ListStyle::kMlsd, std::string("type=dir;modify=") + kTimeText + "; sub\r\n",
       std::string("type=file;modify=") + kTimeText + ";size=5000; a b.txt\r\n",
       std::string("type=pdir;modify=") + kTimeText + "; ..\r\n"},
      {KZ_ListStyle::kSimple, "0 0 5f5e1000 |sub\r\n", "1388 1 5f5e1000 |a b.txt\r\n", ""},
      {KZ_ListStyle::kControl, "200-0 0 5f5e1000 |sub\r\n", "200-1388 1 5f5e1000 |a b.txt\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    EXPECT_EQ(Dir(c.style, "sub"), c.dir);
    EXPECT_EQ(File(c.style, "a b.txt", 5000), c.file);
    EXPECT_EQ(Parent(c.style), c.parent);
  }
  char line[kListLineMax];
  // The closing line has zeros in every field and no "-", so it ends a multi-line control reply.
  // The buffer comes back NUL-terminated.
  ASSERT_GT(ControlDirectoryEnd(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "200 0 0 0 |..\r\n");
  // A directory whose time could not be read shows time 0.
  EXPECT_EQ(Dir(KZ_ListStyle::kMlsd, "d", 0), "type=dir;modify=19700101000000; d\r\n");
  EXPECT_EQ(Dir(KZ_ListStyle::kSimple, "d", 0), "0 0 0 |d\r\n");
  // Sizes beyond 32 bits keep every digit.
  EXPECT_EQ(File(KZ_ListStyle::kList, "big", 5000000000LL),
            "-rw-rw-rw- 1 user group 5000000000 Feb 01 2008 big\r\n");
  // 5000000000 in hex is 12a05f200, nine digits, and all of them are kept.
  EXPECT_EQ(File(KZ_ListStyle::kSimple, "big", 5000000000LL, 0), "12a05f200 1 0 |big\r\n");
}

// With "/" as the current directory, the head is a ".." line for kList and a pdir line plus a cdir
// "/" line for kMlsd. The other styles have no head. The simple share line has time 0, while the
// control line carries the given time.
TEST(ListFormatTest, ShareRootLines) {
  struct Case {
    KZ_ListStyle style;
    std::string head;
    std::string share;
  } cases[] = {
      {KZ_ListStyle::kList, "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n",
       "drw-rw-rw- 1 user group 0 Feb 01 2008 docs\r\n"},
      {KZ_ListStyle::kNameList, "", ""},
      {KZ_ListStyle::kMlsd,
       std::string("type=pdir;modify=") + kTimeText + "; ..\r\ntype=cdir;modify=" + kTimeText +
           " /\r\n",
       std::string("type=dir;modify=") + kTimeText + "; docs\r\n"},
      {KZ_ListStyle::kSimple, "", "0 0 0 |docs\r\n"},
      {KZ_ListStyle::kControl, "", "200-0 0 5f5e1000 |docs\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    EXPECT_EQ(Head(c.style, "/"), c.head);
    EXPECT_EQ(Share(c.style, "docs"), c.share);
  }
  // An empty current directory names the cdir entry "." instead of "/".
  EXPECT_EQ(Head(KZ_ListStyle::kMlsd, ""),
            std::string("type=pdir;modify=") + kTimeText + "; ..\r\ntype=cdir;modify=" +
                kTimeText + " .\r\n");
  char line[kListLineMax];
  // Unlike ControlDirectoryEnd, the closing line of a control share root carries the time.
  ASSERT_GT(ControlShareEnd(kTime, line, sizeof(line)), 0);
  EXPECT_STREQ(line, "200 0 0 5f5e1000 |..\r\n");

  std::vector<std::string> lines;
  KZ_ListSink collect = [&](const char* text, int length) {
    lines.emplace_back(text, static_cast<size_t>(length));
    return true;
  };
  std::vector<std::string> names = {"a", "b", "c"};
  // With a limit of 2, only the first two of the three shares are written, and the closing line
  // still follows.
  ASSERT_TRUE(EmitShareRootLines(KZ_ListStyle::kControl, names, kTime, "/", 2, collect));
  EXPECT_EQ(lines, (std::vector<std::string>{"200-0 0 5f5e1000 |a\r\n", "200-0 0 5f5e1000 |b\r\n",
                                             "200 0 0 5f5e1000 |..\r\n"}));
  lines.clear();
  // A limit of 0 writes every share, after the ".." head: 1 + 3 = 4 lines.
  ASSERT_TRUE(EmitShareRootLines(KZ_ListStyle::kList, names, kTime, "/", 0, collect));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n");
  EXPECT_EQ(lines[3], "drw-rw-rw- 1 user group 0 Feb 01 2008 c\r\n");
}

TEST(ListFormatTest, NamesThatNeverMakeALine) {
  const std::string longest(kListNameMax, 'n');
  const std::string too_long(kListNameMax + 1, 'n');
  for (KZ_ListStyle style : kAllStyles) {
    SCOPED_TRACE(static_cast<int>(style));
    // A name longer than kListNameMax, an empty name or a name starting with "?" yields no line,
    // in every style and for every kind of entry.
    for (const std::string& name : {too_long, std::string(), std::string("?x")}) {
      EXPECT_EQ(Dir(style, name), "");
      EXPECT_EQ(File(style, name, 1), "");
      EXPECT_EQ(Share(style, name), "");
    }
    std::string line = File(style, longest, 1);
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find(longest + "\r\n"), std::string::npos);
  }
  // A line that does not fit the caller's area is not cut, it is not made.
  char small[16];
  // The call returns 0 and leaves the area holding an empty string.
  EXPECT_EQ(FileLine(KZ_ListStyle::kList, "name", 1, kTime, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "");
}

// A real directory through the directory reader: subdirectories first, then
// the ".." line, then files; links, hidden names and unreadable names never
// show, and a "?" name does not end the listing.
class ListDirectoryTest : public ::testing::Test {
 protected:
  // The directory holds two directories, one of them hidden, and four files, one hidden and one
  // named "?odd". It also holds a link to a file, a link to a directory and a FIFO. Only the real
  // entries are dated kTime.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    MakeDir("sub");
    MakeDir(".cache");
    MakeFile("a.txt", 5);
    MakeFile("?odd", 1);
    MakeFile("z.bin", 7);
    MakeFile(".profile", 3);
    ASSERT_EQ(symlink("a.txt", dir_.Sub("file-link").c_str()), 0);
    ASSERT_EQ(symlink("sub", dir_.Sub("dir-link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.Sub("pipe").c_str(), 0600), 0);
    for (const char* name : {"sub", ".cache", "a.txt", "?odd", "z.bin", ".profile"}) {
      struct utimbuf t = {kTime, kTime};
      ASSERT_EQ(utime(dir_.Sub(name).c_str(), &t), 0);
    }
  }
  void MakeDir(const char* name) { ASSERT_EQ(mkdir(dir_.Sub(name).c_str(), 0755), 0); }
  void MakeFile(const char* name, size_t size) {
    FILE* f = fopen(dir_.Sub(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(std::string(size, 'x').data(), 1, size, f);
    fclose(f);
  }
  // Reads the directory into parallel name, size and time lists, then writes them in the given
  // style and collects each line. A limit of 0 passes no limit.
  std::vector<std::string> Lines(KZ_ListStyle style, bool hide, size_t limit = 0) {
    KZ_MultiString dirs, files;
    std::vector<int64_t> sizes, file_times, dir_times;
    EXPECT_TRUE(ReadDirectoryLists(dir_.path().c_str(), dirs, files, sizes, file_times,
                                   dir_times, hide));
    std::vector<std::string> lines;
    EXPECT_TRUE(EmitDirectoryLines(style, dirs, dir_times, files, sizes, file_times, kTime,
                                   limit, [&](const char* text, int length) {
                                     lines.emplace_back(text, static_cast<size_t>(length));
                                     return true;
                                   }));
    return lines;
  }
  // The readers' order is the system's: compare each run of lines as a set.
  static std::vector<std::string> Sorted(std::vector<std::string> v, size_t from, size_t to) {
    // Only the range [from, to) is sorted, so the positions of the fixed lines are still checked.
    std::sort(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
    return v;
  }

  TempDir dir_;
};

TEST_F(ListDirectoryTest, ListOrderAndWhatIsLeftOut) {
  // With hiding on, only sub, the ".." line, a.txt and z.bin remain. The two files are sorted from
  // position 2.
  std::vector<std::string> lines = Lines(KZ_ListStyle::kList, true);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Sorted(lines, 2, 4),
            (std::vector<std::string>{"drw-rw-rw- 1 user group 0 Feb 01 2008 sub\r\n",
                                      "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n",
                                      "-rw-rw-rw- 1 user group 5 Feb 01 2008 a.txt\r\n",
                                      "-rw-rw-rw- 1 user group 7 Feb 01 2008 z.bin\r\n"}));

  // With hiding off, .cache and .profile appear, but ?odd, the links and the FIFO still do not.
  // That gives two directories, then pdir at position 2, then three files.
  lines = Lines(KZ_ListStyle::kMlsd, false);
  ASSERT_EQ(lines.size(), 6u);
  std::string t = kTimeText;
  EXPECT_EQ(Sorted(Sorted(lines, 0, 2), 3, 6),
            (std::vector<std::string>{"type=dir;modify=" + t + "; .cache\r\n",
                                      "type=dir;modify=" + t + "; sub\r\n",
                                      "type=pdir;modify=" + t + "; ..\r\n",
                                      "type=file;modify=" + t + ";size=3; .profile\r\n",
                                      "type=file;modify=" + t + ";size=5; a.txt\r\n",
                                      "type=file;modify=" + t + ";size=7; z.bin\r\n"}));

  lines = Lines(KZ_ListStyle::kNameList, true);
  // Name-list style writes only the files.
  EXPECT_EQ(Sorted(lines, 0, lines.size()), (std::vector<std::string>{"a.txt\r\n", "z.bin\r\n"}));

  // Simple style has no ".." line, so sub is followed by the two files.
  lines = Lines(KZ_ListStyle::kSimple, true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0 0 5f5e1000 |sub\r\n");
  EXPECT_EQ(Sorted(lines, 1, 3)[1], "5 1 5f5e1000 |a.txt\r\n");
}

TEST_F(ListDirectoryTest, ControlListingLimitCountsEntriesAndKeepsTheClosingLine) {
  std::vector<std::string> lines = Lines(KZ_ListStyle::kControl, true);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "200-0 0 5f5e1000 |sub\r\n");
  EXPECT_EQ(lines[3], "200 0 0 0 |..\r\n");

  // A limit of 2 keeps sub and one file, and the closing line still follows.
  lines = Lines(KZ_ListStyle::kControl, true, 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "200-0 0 5f5e1000 |sub\r\n");
  EXPECT_EQ(lines[1].substr(0, 4), "200-");
  EXPECT_EQ(lines[2], "200 0 0 0 |..\r\n");
}

TEST_F(ListDirectoryTest, SinkThatRefusesEndsTheListing) {
  KZ_MultiString dirs, files;
  std::vector<int64_t> sizes, file_times, dir_times;
  ASSERT_TRUE(ReadDirectoryLists(dir_.path().c_str(), dirs, files, sizes, file_times, dir_times,
                                 true));
  int calls = 0;
  // The first refusal stops the writing and makes EmitDirectoryLines return false. The count
  // confirms that no later line was offered.
  EXPECT_FALSE(EmitDirectoryLines(KZ_ListStyle::kList, dirs, dir_times, files, sizes,
                                  file_times, kTime, 0, [&](const char*, int) {
                                    ++calls;
                                    return false;
                                  }));
  EXPECT_EQ(calls, 1);
}

// The expected rest starts at the space after the options, so the spaces before a path are kept.
// "-l sub", "-al", "-ax", a lone "-", a third letter or a trailing "-" all come back whole.
TEST(ListOptionsTest, LeadingOptionsComeOff) {
  struct Case {
    const char* argument;
    const char* rest;
  } cases[] = {
      {"-a", ""},          {"-L", ""},          {"-s", ""},
      {"-la", ""},         {"-LA", ""},         {"-ls", ""},
      {"-la sub", " sub"}, {"-lS  sub", "  sub"}, {"-a sub", " sub"},
      {"-S sub", " sub"},  {"-l sub", "-l sub"}, {"-al", "-al"},
      {"-al sub", "-al sub"}, {"-lax", "-lax"},  {"-ax", "-ax"},
      {"sub", "sub"},      {"", ""},            {"-", "-"},
      {"-la-a", "-la-a"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(SkipListOptions(c.argument), c.rest) << c.argument;
  }
}
