/*
 * Checks the share table: ParseShareLine reads one "level[:extra] * name * path" line into a
 * KZ_ShareLine, and KZ_FtpResource loads a share file line by line, keeps the shares whose path is
 * an existing directory, and answers name look-ups and visibility by access level. Fixture tests
 * write myshare.txt into a fresh temporary directory whose subdirectories a, b and c serve as
 * share paths. Load replaces the whole table, so tests reload one object to check what a failed or
 * repeated load leaves.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "ftp/ftp_resource.h"
#include "support/temp_dir.h"

namespace {

// 131 characters is the longest name and 510 the longest path accepted; one more of either rejects
// the line.
TEST(ShareLine, Parse) {
  const std::string name131(131, 'n');
  const std::string name132(132, 'n');
  const std::string path510 = "/" + std::string(509, 'p');
  const std::string path511 = "/" + std::string(510, 'p');
  // Levels: "+4" reads 4, any negative becomes -1, overflow clamps to INT32_MAX, text after the
  // digits is ignored and a non-numeric extra reads 0; whitespace around fields and a trailing
  // CRLF are trimmed, backslashes become "/" and one trailing separator is dropped.
  const struct {
    std::string line;
    bool ok;
    int32_t level;
    int32_t extra;
    const char* name;
    const char* path;
  } cases[] = {
      {"0*docs*/srv/data", true, 0, 0, "docs", "/srv/data"},
      {"  3:7:9 \t*  my docs \t* /srv/data/ \r\n", true, 3, 7, "my docs", "/srv/data"},
      {"2:4*n*/srv", true, 2, 4, "n", "/srv"},
      {"1:x*n*/srv", true, 1, 0, "n", "/srv"},
      {"+4*n*/srv", true, 4, 0, "n", "/srv"},
      {"-5*n*/srv", true, -1, 0, "n", "/srv"},
      {"99999999999*n*/srv", true, INT32_MAX, 0, "n", "/srv"},
      {"7abc*n*/srv", true, 7, 0, "n", "/srv"},
      {"0*...*/srv", true, 0, 0, "...", "/srv"},
      {"0*a%2fb*/srv", true, 0, 0, "a%2fb", "/srv"},
      {"0*n*\\srv\\data\\", true, 0, 0, "n", "/srv/data"},
      {"0*n*/a", true, 0, 0, "n", "/a"},
      {"0*" + name131 + "*/srv", true, 0, 0, name131.c_str(), "/srv"},
      {"0*n*" + path510, true, 0, 0, "n", path510.c_str()},
      // Comments and empty lines.
      {"", false, 0, 0, "", ""},
      {"\r\n", false, 0, 0, "", ""},
      {"\n", false, 0, 0, "", ""},
      {"#0*n*/srv", false, 0, 0, "", ""},
      {";0*n*/srv", false, 0, 0, "", ""},
      {"*0*n*/srv", false, 0, 0, "", ""},
      // Fields missing or broken.
      {"0*n", false, 0, 0, "", ""},
      {"0 n /srv", false, 0, 0, "", ""},
      {"x*n*/srv", false, 0, 0, "", ""},
      {" *n*/srv", false, 0, 0, "", ""},
      {"0* *\t/srv", false, 0, 0, "", ""},
      {"0*" + name132 + "*/srv", false, 0, 0, "", ""},
      {"0*a/b*/srv", false, 0, 0, "", ""},
      {"0*.*/srv", false, 0, 0, "", ""},
      {"0*..*/srv", false, 0, 0, "", ""},
      {"0*a:b*/srv", false, 0, 0, "", ""},
      {"0*n*" + path511, false, 0, 0, "", ""},
      {"0*n*/", false, 0, 0, "", ""},
      {"0*n*//", false, 0, 0, "", ""},
      {"0*n*D:\\data", false, 0, 0, "", ""},
      {"0*n*srv/data", false, 0, 0, "", ""},
      {"0*n*/srv/../etc", false, 0, 0, "", ""},
      {"0*n*/srv//data", false, 0, 0, "", ""},
      {"0*n*/srv/.", false, 0, 0, "", ""},
      {"0*n*/srv/data//", false, 0, 0, "", ""},
      {"0*n*/srv*x", false, 0, 0, "", ""},
  };
  // Names such as "..." and "a%2fb" are kept verbatim, while "/", ":", "." and ".." reject the
  // name; paths are rejected for root, a drive letter, relative form, "..", "/.", empty segments
  // or a fourth field.
  for (const auto& c : cases) {
    KZ_ShareLine share;
    ASSERT_EQ(ParseShareLine(c.line.c_str(), &share), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(share.level, c.level) << c.line;
    EXPECT_EQ(share.extra, c.extra) << c.line;
    EXPECT_EQ(share.name, c.name) << c.line;
    EXPECT_EQ(share.path, c.path) << c.line;
  }
}

// Subdirectories a, b and c give share lines real directories to point at.
class ShareTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* sub : {"a", "b", "c"}) ASSERT_EQ(mkdir(dir_.Sub(sub).c_str(), 0755), 0);
  }
  std::string File() const { return dir_.Sub("myshare.txt"); }
  // The default open mode truncates, so each Write replaces the whole file.
  void Write(const std::string& text) const { std::ofstream(File(), std::ios::binary) << text; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < table_.Count(); ++i) names.push_back(table_.Name(i));
    return names;
  }

  TempDir dir_;
  KZ_FtpResource table_;
};

// Only lines whose path is an existing directory load, so the missing path and the regular file
// are dropped, as is the invalid name; the rest keep file order.
TEST_F(ShareTableTest, LoadsValidLinesInFileOrder) {
  Write("; shares\n"
        "# level * name * path\n"
        "\n"
        "1:2:3 * alpha * " + dir_.Sub("a") + "/\r\n"
        "0 * missing * " + dir_.Sub("nosuch") + "\n"
        "0 * file * " + File() + "\n"
        "0 * bad:name * " + dir_.Sub("b") + "\n"
        "-3 * beta * " + dir_.Sub("b") + "\n"
        "9*gamma*" + dir_.Sub("c"));  // last line without a line feed
  ASSERT_TRUE(table_.Load(File().c_str()));
  ASSERT_EQ(Names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // The trailing "/" and CRLF are trimmed from the stored path.
  EXPECT_EQ(table_.Path(0), dir_.Sub("a"));
  EXPECT_EQ(table_.Level(0), 1);
  EXPECT_EQ(table_.Extra(0), 2);
  // The -3 in the file is stored as -1.
  EXPECT_EQ(table_.Level(1), -1);
  EXPECT_EQ(table_.Level(2), 9);
}

// Lookup succeeds only when the caller's level is at least the share's: "mid" needs 3 or more,
// "low" needs -1 or more; names match exactly and case-sensitively.
TEST_F(ShareTableTest, LookupAndVisibilityFollowTheLevel) {
  Write("0*pub*" + dir_.Sub("a") + "\n3*mid*" + dir_.Sub("b") + "\n-1*low*" + dir_.Sub("c") + "\n");
  ASSERT_TRUE(table_.Load(File().c_str()));
  const struct {
    const char* name;
    int32_t level;
    const char* path;  // "" = not found
  } cases[] = {
      {"pub", 0, "a"},  {"pub", -1, ""},  {"mid", 2, ""},   {"mid", 3, "b"},
      {"mid", 99, "b"}, {"low", -1, "c"}, {"low", -5, ""},  {"Pub", 9, ""},
      {"pu", 9, ""},    {"pubx", 9, ""},  {"", 9, ""},
  };
  for (const auto& c : cases) {
    std::string path = "old";
    const bool found = table_.Lookup(c.name, c.level, &path);
    EXPECT_EQ(found, c.path[0] != '\0') << c.name << " at " << c.level;
    if (found) {
      EXPECT_EQ(path, dir_.Sub(c.path)) << c.name;
    }
  }
  // A null name fails, and the output pointer may then be null.
  EXPECT_FALSE(table_.Lookup(nullptr, 9, nullptr));
  // VisibleShares lists, in table order, the indices of shares whose level is at most the given
  // one; at -1 only "low" remains.
  EXPECT_EQ(table_.VisibleShares(-1), (std::vector<size_t>{2}));
  EXPECT_EQ(table_.VisibleShares(0), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(table_.VisibleShares(3), (std::vector<size_t>{0, 1, 2}));
  EXPECT_FALSE(table_.VisibleAt(1, 2));
  EXPECT_TRUE(table_.VisibleAt(1, 3));
  // Index 3 is past the three loaded shares.
  EXPECT_FALSE(table_.VisibleAt(3, 100));
}

TEST_F(ShareTableTest, RepeatedNamesGetNumberedSuffixes) {
  Write("0*docs*" + dir_.Sub("a") + "\n0*other*" + dir_.Sub("b") + "\n0*docs*" + dir_.Sub("b") +
        "\n0*docs*" + dir_.Sub("c") + "\n");
  ASSERT_TRUE(table_.Load(File().c_str()));
  ASSERT_EQ(table_.Count(), 4u);
  EXPECT_EQ(table_.Name(0), "docs");
  EXPECT_EQ(table_.Name(1), "other");
  unsigned count2 = 0, counter2 = 0, count3 = 0, counter3 = 0;
  char tail = 0;
  // Later copies of a name become "docs__<n>_<hex>" with n the occurrence count; a return of 2
  // leaves %c unfilled, proving nothing follows the hex number.
  ASSERT_EQ(sscanf(table_.Name(2).c_str(), "docs__%u_%x%c", &count2, &counter2, &tail), 2)
      << table_.Name(2);
  ASSERT_EQ(sscanf(table_.Name(3).c_str(), "docs__%u_%x%c", &count3, &counter3, &tail), 2)
      << table_.Name(3);
  EXPECT_EQ(count2, 2u);
  EXPECT_EQ(count3, 3u);
  EXPECT_GE(counter2, 1u);
  EXPECT_LE(counter2, 1000u);
  // The hex counter rises by one between the two renamed copies; its first value is only checked
  // to lie between 1 and 1000.
  EXPECT_EQ(counter3, counter2 + 1);
  std::string path;
  ASSERT_TRUE(table_.Lookup(table_.Name(3).c_str(), 0, &path));
  EXPECT_EQ(path, dir_.Sub("c"));
  // The bare name still reaches the first share.
  ASSERT_TRUE(table_.Lookup("docs", 0, &path));
  EXPECT_EQ(path, dir_.Sub("a"));
}

TEST_F(ShareTableTest, StopsAfterTheLimit) {
  std::string text;
  for (size_t i = 0; i < kMaxShares + 44; ++i) {
    text += "0*s" + std::to_string(i) + "*" + dir_.Sub(i % 2 ? "a" : "b") + "\n";
  }
  Write(text);
  ASSERT_TRUE(table_.Load(File().c_str()));
  // Lines past kMaxShares are dropped, so the first share beyond the limit is not found.
  ASSERT_EQ(table_.Count(), kMaxShares);
  EXPECT_EQ(table_.Name(kMaxShares - 1), "s" + std::to_string(kMaxShares - 1));
  EXPECT_FALSE(table_.Lookup(("s" + std::to_string(kMaxShares)).c_str(), 9, nullptr));
}

TEST_F(ShareTableTest, OverlongLineIsDroppedWhole) {
  // The tail of a long comment must not turn into a share line.
  const std::string share = "0*hidden*" + dir_.Sub("a");
  std::string comment = "#" + std::string(kMaxShareLine - 1, 'x');
  // Nor may the head of a long line load a share its whole line does not name.
  const std::string cut = "0*cut*" + dir_.Sub("c") + std::string(kMaxShareLine, ' ') + "/x";
  // Line one is a comment of kMaxShareLine characters with the share appended, line two pads the
  // share with spaces to exactly kMaxShareLine, line three pushes "/x" past the limit after a
  // valid head, and line four is ordinary.
  Write(comment + share + "\n" + std::string(kMaxShareLine - share.size(), ' ') + share + "\n" +
        cut + "\n" + "0*shown*" + dir_.Sub("b") + "\n");
  ASSERT_TRUE(table_.Load(File().c_str()));
  // The second line is exactly at the limit and still counts.
  EXPECT_EQ(Names(), (std::vector<std::string>{"hidden", "shown"}));
}

// Every failed Load returns false and empties the table, even after a good load.
TEST_F(ShareTableTest, FailuresLeaveAnEmptyTable) {
  Write("0*a*" + dir_.Sub("a") + "\n");
  ASSERT_TRUE(table_.Load(File().c_str()));
  ASSERT_EQ(table_.Count(), 1u);

  EXPECT_FALSE(table_.Load(dir_.Sub("nosuch.txt").c_str()));
  EXPECT_EQ(table_.Count(), 0u);
  ASSERT_TRUE(table_.Load(File().c_str()));
  EXPECT_FALSE(table_.Load(dir_.Sub("a").c_str()));  // a directory
  EXPECT_EQ(table_.Count(), 0u);
  ASSERT_EQ(mkfifo(dir_.Sub("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(table_.Load(dir_.Sub("fifo").c_str()));  // never opened, so never blocks
  EXPECT_FALSE(table_.Load(nullptr));
  EXPECT_FALSE(table_.Load(""));

  // A file whose only share names a missing directory, and an empty file, both count as failures.
  Write("# nothing usable\n0*x*" + dir_.Sub("nosuch") + "\n");
  EXPECT_FALSE(table_.Load(File().c_str()));
  EXPECT_EQ(table_.Count(), 0u);
  Write("");
  EXPECT_FALSE(table_.Load(File().c_str()));
}

}  // namespace
