/*
 * Exercises the file-system helpers against a fresh scratch directory under /tmp that each test
 * gets and loses. The helpers cover directory reads into KZ_MultiString lists or vectors,
 * recursive removal with its refusals and stop flag, path-kind and stat queries, open-file size,
 * setting file times, creating, renaming and removing, the executable's directory and local-time
 * text. Fixture helpers build the tree with plain POSIX calls: directories, files of a given size,
 * symlinks and fixed modification times. The results are then checked with lstat and stat, so the
 * code under test is never used to verify itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/text_list.h"
#include "fs/file_system.h"

namespace {

// A scratch directory under /tmp, removed with everything in it afterwards
// (by the system's own tools, so a broken RemoveTree cannot hide here).
class FileSystemTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so templ holds the created path. A failed ASSERT here
  // ends SetUp and skips the test body.
  void SetUp() override {
    char templ[] = "/tmp/zorva_fs_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    // The path is wrapped in single quotes so the shell takes it as one word.
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0); }
  // The file holds size bytes of 'z', so size checks compare against exactly the count asked for
  // here.
  void File(const std::string& rel, size_t size) {
    FILE* f = fopen(P(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string data(size, 'z');
    fwrite(data.data(), 1, size, f);
    fclose(f);
  }
  // The target is stored verbatim while the link itself goes under root_. Callers pass P(...) so
  // the targets are absolute.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), P(rel).c_str()), 0);
  }
  // Sets access and modification time to the same value, so a later read of either can be matched
  // to when.
  void Age(const std::string& rel, time_t when) {
    struct utimbuf t = {when, when};
    ASSERT_EQ(utime(P(rel).c_str(), &t), 0);
  }
  // Takes a full path, not a relative one, and uses lstat so that a link, even a dangling one,
  // counts as existing.
  bool Exists(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // stat follows links. A failed stat gives -1, which no test age uses.
  int64_t MTime(const std::string& rel) const {
    struct stat st;
    return stat(P(rel).c_str(), &st) == 0 ? st.st_mtime : -1;
  }

  // A directory holding every kind of entry the reads must sort out.
  void MakeMixedDirectory() {
    // Each real entry gets its own time (1000000001 through 1000000005), so a time read back shows
    // which entry it came from. The links and the fifo must never show up in either listing.
    Dir("d");
    Dir("d/sub");
    Dir("d/.cache");
    File("d/a", 3);
    File("d/bb", 70);
    File("d/.profile", 11);
    Link(P("d/a"), "d/link_to_file");
    Link(P("d/sub"), "d/link_to_dir");
    ASSERT_EQ(mkfifo(P("d/fifo").c_str(), 0600), 0);
    Age("d/a", 1000000001);
    Age("d/bb", 1000000002);
    Age("d/.profile", 1000000003);
    Age("d/sub", 1000000004);
    Age("d/.cache", 1000000005);
  }

  std::string root_;
};

// Walks the list from First and stops at an empty text or at "?". Either one ends the collected
// names.
std::vector<std::string> Texts(KZ_MultiString& list) {
  std::vector<std::string> out;
  list.First();
  for (const char* t = list.Next(); t[0] != '\0' && strcmp(t, "?") != 0;
       t = list.Next()) {
    out.push_back(t);
  }
  return out;
}

TEST_F(FileSystemTest, DirectoryReadsKeepOnlyRealDirectoriesAndFiles) {
  MakeMixedDirectory();
  // Neither row lists link_to_file, link_to_dir or fifo, so the reads skip symlinks and special
  // files rather than following them. hide=true drops .cache and .profile.
  const struct {
    bool hide;
    std::map<std::string, int64_t> dirs;                       // name -> time
    std::map<std::string, std::pair<int64_t, int64_t>> files;  // size, time
  } cases[] = {
      {true, {{"sub", 1000000004}}, {{"a", {3, 1000000001}}, {"bb", {70, 1000000002}}}},
      {false,
       {{"sub", 1000000004}, {".cache", 1000000005}},
       {{"a", {3, 1000000001}}, {"bb", {70, 1000000002}}, {".profile", {11, 1000000003}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hide ? "hide dot names" : "show dot names");
    // The trailing slash must not double in the stat paths.
    for (const std::string& path : {P("d"), P("d") + "/"}) {
      KZ_MultiString dirs, files;
      // dir_times starts with a stale 99. The size check below fails if the read appends to the
      // vector instead of replacing its contents.
      std::vector<int64_t> sizes, times, dir_times{99};
      ASSERT_TRUE(ReadDirectoryLists(path.c_str(), dirs, files, sizes, times,
                                     dir_times, c.hide));
      std::vector<std::string> dir_names = Texts(dirs);
      std::vector<std::string> file_names = Texts(files);
      ASSERT_EQ(dir_names.size(), dir_times.size());
      ASSERT_EQ(file_names.size(), sizes.size());
      ASSERT_EQ(file_names.size(), times.size());
      // Results go into maps, so the read order is not asserted. Files pair sizes[i] and times[i]
      // by index, so the three outputs must stay aligned.
      std::map<std::string, int64_t> got_dirs;
      for (size_t i = 0; i < dir_names.size(); ++i) got_dirs[dir_names[i]] = dir_times[i];
      std::map<std::string, std::pair<int64_t, int64_t>> got_files;
      for (size_t i = 0; i < file_names.size(); ++i) {
        got_files[file_names[i]] = {sizes[i], times[i]};
      }
      EXPECT_EQ(got_dirs, c.dirs);
      EXPECT_EQ(got_files, c.files);

      // vdirs starts with "stale", so the later equality only holds if the read clears it.
      std::vector<std::string> vdirs{"stale"}, vfiles;
      std::vector<int64_t> vsizes, vtimes;
      ASSERT_TRUE(ReadDirectoryVectors(path.c_str(), vdirs, vfiles, vsizes, vtimes,
                                       c.hide));
      ASSERT_EQ(vfiles.size(), vsizes.size());
      ASSERT_EQ(vfiles.size(), vtimes.size());
      std::map<std::string, std::pair<int64_t, int64_t>> vgot;
      for (size_t i = 0; i < vfiles.size(); ++i) vgot[vfiles[i]] = {vsizes[i], vtimes[i]};
      EXPECT_EQ(vgot, c.files);
      // Sorted because the read order is unspecified. want_dirs comes from a std::map, so it is
      // already sorted.
      std::sort(vdirs.begin(), vdirs.end());
      std::vector<std::string> want_dirs;
      for (const auto& d : c.dirs) want_dirs.push_back(d.first);
      EXPECT_EQ(vdirs, want_dirs);
    }
  }
}

TEST_F(FileSystemTest, DirectoryReadsFailOnlyWhenTheDirectoryCannotBeOpened) {
  File("plain", 1);
  Dir("empty");
  KZ_MultiString dirs, files;
  std::vector<int64_t> sizes, times, dir_times;
  std::vector<std::string> vdirs, vfiles;
  // The empty path and a missing directory fail in both forms.
  for (const char* bad : {"", "/no/such/dir"}) {
    EXPECT_FALSE(ReadDirectoryLists(bad, dirs, files, sizes, times, dir_times, false));
    EXPECT_FALSE(ReadDirectoryVectors(bad, vdirs, vfiles, sizes, times, false));
  }
  // A regular file is not a directory to open, so the list read fails.
  EXPECT_FALSE(ReadDirectoryLists(P("plain").c_str(), dirs, files, sizes, times,
                                  dir_times, false));
  // An empty directory is success with no entries, even though these lists were just passed to
  // failed calls.
  EXPECT_TRUE(ReadDirectoryLists(P("empty").c_str(), dirs, files, sizes, times,
                                 dir_times, false));
  EXPECT_EQ(dirs.Count() + files.Count(), 0u);
}

TEST_F(FileSystemTest, RemoveTreeDeletesLinksNotTheirTargets) {
  Dir("keep");
  File("keep/target", 5);
  Dir("keep/inner");
  File("keep/inner/x", 1);
  Dir("t");
  Dir("t/a");
  Dir("t/a/b");
  Dir("t/.hidden");
  File("t/f", 10);
  File("t/a/g", 10);
  File("t/a/b/h", 10);
  File("t/.hidden/.h", 10);
  // Three kinds of link inside the tree: one to a file outside it, one to a directory outside it
  // and one dangling. All three must go while keep and its contents stay, which shows that links
  // are removed and not followed.
  Link(P("keep/target"), "t/link_file");
  Link(P("keep"), "t/a/link_dir");
  Link(P("nowhere"), "t/dangling");

  EXPECT_TRUE(RemoveTree(P("t").c_str(), nullptr));
  EXPECT_FALSE(Exists(P("t")));
  EXPECT_TRUE(Exists(P("keep/target")));
  EXPECT_TRUE(Exists(P("keep/inner/x")));

  // Named with a trailing slash, by a path with a doubled slash.
  Dir("u");
  File("u/f", 1);
  // Doubled and trailing slashes around an otherwise valid path are still accepted.
  EXPECT_TRUE(RemoveTree((root_ + "//u/").c_str(), nullptr));
  EXPECT_FALSE(Exists(P("u")));
}

TEST_F(FileSystemTest, RemoveTreeRefusesRootRelativeAndLinkedPaths) {
  // The root in any slash count, the empty path and relative paths are all refused.
  for (const char* bad : {"/", "//", "///", "", "tmp/x", "./x"}) {
    EXPECT_FALSE(RemoveTree(bad, nullptr)) << bad;
  }
  EXPECT_FALSE(RemoveTree(nullptr, nullptr));
  EXPECT_FALSE(RemoveTree(P("missing").c_str(), nullptr));

  // A link to a directory named as the tree: the target's files stay.
  Dir("real");
  File("real/precious", 4);
  Link(P("real"), "alias");
  // A symlink to a directory is refused whether or not it is named with a trailing slash, and the
  // target's files survive.
  EXPECT_FALSE(RemoveTree(P("alias").c_str(), nullptr));
  EXPECT_FALSE(RemoveTree((P("alias") + "/").c_str(), nullptr));
  EXPECT_TRUE(Exists(P("real/precious")));
  File("plain", 1);
  EXPECT_FALSE(RemoveTree(P("plain").c_str(), nullptr));
  EXPECT_TRUE(Exists(P("plain")));
}

TEST_F(FileSystemTest, RemoveTreeHonoursTheStopFlag) {
  Dir("t");
  Dir("t/sub");
  for (int i = 0; i < 20; ++i) File("t/f" + std::to_string(i), 1);
  File("t/sub/g", 1);
  // With stop already set, the call reports failure. At least a top-level file and a nested one
  // are still there afterwards.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(RemoveTree(P("t").c_str(), &stop));
  EXPECT_TRUE(Exists(P("t/sub/g")));
  EXPECT_TRUE(Exists(P("t/f0")));
  stop = false;
  // Clearing the flag lets the same tree be removed completely.
  EXPECT_TRUE(RemoveTree(P("t").c_str(), &stop));
  EXPECT_FALSE(Exists(P("t")));
}

TEST_F(FileSystemTest, PathKindAndDirectoryExists) {
  Dir("data");
  File("data/file", 1234);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // One character longer than kMaxPathCopy. This is the only case expected to give -2, unlike the
  // -1 for a missing path.
  std::string too_long = "/" + std::string(kMaxPathCopy, 'x');
  const struct {
    std::string path;
    int kind;
    int64_t size;
    bool dir;
  } cases[] = {
      {P("data"), 0, -7, true},
      {P("data") + "///", 0, -7, true},
      {P("data/file"), 1, 1234, false},
      {P("data/file/"), 1, 1234, false},
      {P("missing"), -1, -7, false},
      {P("fifo"), -1, -7, false},
      {"/", 0, -7, true},
      {"", -1, -7, false},
      {too_long, -2, -7, false},
  };
  // Kind is 0 for a directory and 1 for a regular file. A missing path, a fifo or an empty path
  // give -1. size is written only for files, so it stays -7 otherwise. A trailing slash is
  // accepted even after a file name.
  for (const auto& c : cases) {
    int64_t size = -7;
    EXPECT_EQ(PathKind(c.path.c_str(), &size), c.kind) << c.path.substr(0, 80);
    EXPECT_EQ(size, c.size) << c.path.substr(0, 80);
    EXPECT_EQ(DirectoryExists(c.path.c_str()), c.dir) << c.path.substr(0, 80);
  }
  // A null path gives -1 even with a null size pointer.
  EXPECT_EQ(PathKind(nullptr, nullptr), -1);
  EXPECT_FALSE(DirectoryExists(nullptr));
  EXPECT_TRUE(IsReadableDirectory(P("data").c_str()));
  EXPECT_FALSE(IsReadableDirectory(P("missing").c_str()));
  EXPECT_FALSE(IsReadableDirectory(P("data/file").c_str()));
}

TEST_F(FileSystemTest, StatQueries) {
  Dir("d");
  File("f", 77);
  Age("f", 1500000000);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);

  int64_t size = 0, modified = 0, changed = 0;
  int kind = 9;
  // Unlike PathKind, StatEntry reports kind 0 for a regular file and 1 for a directory.
  ASSERT_TRUE(StatEntry(P("f").c_str(), &size, &kind, &modified));
  EXPECT_EQ(size, 77);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(modified, 1500000000);
  ASSERT_TRUE(StatEntry(P("d").c_str(), &size, &kind, nullptr));
  EXPECT_EQ(kind, 1);
  // A fifo is stat-able, so the call succeeds, but its kind is -1. Null out-pointers are allowed.
  ASSERT_TRUE(StatEntry(P("fifo").c_str(), nullptr, &kind, nullptr));
  EXPECT_EQ(kind, -1);
  EXPECT_FALSE(StatEntry(P("missing").c_str(), &size, &kind, &modified));

  ASSERT_TRUE(StatRegularFile(P("f").c_str(), &size, &changed, &modified));
  EXPECT_EQ(size, 77);
  EXPECT_EQ(modified, 1500000000);
  // utime sets the change time to the current time, so changed must exceed the modification time
  // set earlier.
  EXPECT_GT(changed, 1500000000);
  EXPECT_FALSE(StatRegularFile(P("d").c_str(), &size, &changed, &modified));
  EXPECT_FALSE(StatRegularFile(P("missing").c_str(), nullptr, nullptr, nullptr));
}

TEST_F(FileSystemTest, OpenFileSizeKeepsThePosition) {
  File("f", 1234);
  FILE* f = fopen(P("f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, 10, SEEK_SET), 0);
  // Returns the full size, 1234, regardless of the offset of 10, and leaves the offset unchanged.
  EXPECT_EQ(OpenFileSize(f), 1234);
  EXPECT_EQ(ftell(f), 10);
  fclose(f);
  EXPECT_EQ(OpenFileSize(nullptr), -1);
  FILE* pipe = popen("true", "r");
  ASSERT_NE(pipe, nullptr);
  // A pipe has no size to report, so the result is -1, the same as for null.
  EXPECT_EQ(OpenFileSize(pipe), -1);
  pclose(pipe);
}

TEST_F(FileSystemTest, SetFileTimes) {
  File("f", 1);
  Age("f", 1200000000);
  // Both 0 or below: nothing changes, and that is success.
  EXPECT_TRUE(SetFileTimes(P("f").c_str(), 0, 0));
  EXPECT_TRUE(SetFileTimes(P("f").c_str(), -5, 0));
  EXPECT_EQ(MTime("f"), 1200000000);
  EXPECT_TRUE(SetFileTimes(P("missing").c_str(), 0, 0));

  int64_t before = time(nullptr);
  // The second argument is the modification time and the third the access time. A time of 0 or
  // below is replaced by the current time, which is why the access time is checked against before.
  EXPECT_TRUE(SetFileTimes(P("f").c_str(), 1300000000, 0));
  struct stat st;
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1300000000);
  EXPECT_GE(st.st_atime, before);  // the missing access time became now
  EXPECT_TRUE(SetFileTimes(P("f").c_str(), 0, 1100000000));
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  EXPECT_EQ(st.st_atime, 1100000000);
  // Once either time is positive, a missing file is a failure, unlike the no-change calls above.
  EXPECT_FALSE(SetFileTimes(P("missing").c_str(), 1300000000, 0));
}

TEST_F(FileSystemTest, ChangesReportTheirResult) {
  EXPECT_TRUE(MakeDirectory("/", 0755));  // shorter than 2: counts as done
  EXPECT_TRUE(MakeDirectory("", 0755));
  EXPECT_TRUE(MakeDirectory(P("m").c_str(), 0755));
  EXPECT_TRUE(DirectoryExists(P("m").c_str()));
  EXPECT_FALSE(MakeDirectory(P("m").c_str(), 0755));
  // The missing parent x is not created, so the call fails. The check on m just above shows that
  // an existing directory also fails.
  EXPECT_FALSE(MakeDirectory(P("x/y").c_str(), 0755));

  File("f", 1);
  EXPECT_TRUE(RenamePath(P("f").c_str(), P("m/g").c_str()));
  // The source was already moved away, so the rename fails.
  EXPECT_FALSE(RenamePath(P("f").c_str(), P("h").c_str()));
  EXPECT_FALSE(RemoveDirectory(P("m").c_str()));  // not empty
  EXPECT_TRUE(RemoveFile(P("m/g").c_str()));
  EXPECT_FALSE(RemoveFile(P("m/g").c_str()));
  EXPECT_TRUE(RemoveDirectory(P("m").c_str()));
  EXPECT_FALSE(RemoveDirectory(P("m").c_str()));
  EXPECT_FALSE(RemoveFile(nullptr));
  EXPECT_FALSE(RenamePath(nullptr, P("h").c_str()));
}

TEST(FileSystemMisc, ExecutableDirectoryHoldsThisProgram) {
  std::string dir = ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir.back(), '/');
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // Joining the returned directory with the executable's base name from /proc/self/exe must give
  // the full path back.
  EXPECT_EQ(dir + (strrchr(self, '/') + 1), std::string(self));
}

TEST(FileSystemMisc, LocalTimeText) {
  struct tm parts = {};
  parts.tm_year = 2021 - 1900;
  parts.tm_mon = 2;
  parts.tm_mday = 4;
  parts.tm_hour = 5;
  parts.tm_min = 6;
  parts.tm_sec = 7;
  parts.tm_isdst = -1;
  // tm_isdst of -1 lets mktime decide daylight saving. tm_mon 2 is March, hence the 3 in the text
  // below. No field is zero-padded.
  int64_t when = mktime(&parts);
  char text[64];
  EXPECT_STREQ(LocalTimeText(when, text, sizeof(text), false), "2021-3-4 5:6:7");
  EXPECT_STREQ(LocalTimeText(when, text, sizeof(text), true), "5:6:7 2021-3-4");
  // A time of 0 or below prints "--".
  EXPECT_STREQ(LocalTimeText(0, text, sizeof(text), false), "--");
  EXPECT_STREQ(LocalTimeText(-100, text, sizeof(text), true), "--");
  char tiny[5];
  // A 5-byte buffer holds four characters and the terminator, so the text is cut to "2021".
  EXPECT_STREQ(LocalTimeText(when, tiny, sizeof(tiny), false), "2021");
}

}  // namespace
