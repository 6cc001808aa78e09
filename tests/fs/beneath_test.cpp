// Opening and changing files beneath a root: every kind of symbolic link a
// local user could leave in a share, against every operation, once with the
// kernel's beneath-resolution and once with the component walk of kernels
// without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "fs/beneath.h"
#include "fs/file_system.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t kOldTime = 1500000000;
constexpr int64_t kNewTime = 1600000000;

std::string ReadAll(int fd) {
  std::string data;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) data.append(buffer, static_cast<size_t>(n));
  return data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int64_t MTime(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// root/ holds plain entries and links of every kind; outside/ is what a
// link must never reach.
//   root/file.txt, root/sub/deep.txt, root/fifo
//   root/rel_file -> file.txt            relative, stays inside
//   root/rel_dir -> sub                  relative folder, stays inside
//   root/sub/up -> ../file.txt           relative with "..", stays inside
//   root/abs_inside -> <root>/file.txt   absolute, points inside
//   root/out_file -> <outside>/secret.txt
//   root/out_dir -> <outside>
//   root/out_rel -> ../outside/secret.txt
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.Sub("root");
    outside_ = tmp_.Sub("outside");
    for (const std::string& d : {root_, root_ + "/sub", outside_, outside_ + "/dir"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    Write(root_ + "/file.txt", "inside");
    Write(root_ + "/sub/deep.txt", "deep");
    Write(outside_ + "/secret.txt", "secret");
    Write(outside_ + "/deep.txt", "stolen");
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    Link("file.txt", "rel_file");
    Link("sub", "rel_dir");
    Link("../file.txt", "sub/up");
    Link(root_ + "/file.txt", "abs_inside");
    Link(outside_ + "/secret.txt", "out_file");
    Link(outside_, "out_dir");
    Link("../outside/secret.txt", "out_rel");
    struct timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    for (const std::string& p : {root_ + "/file.txt", outside_ + "/secret.txt"}) {
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    UseComponentWalkForTests(Walk());
  }
  void TearDown() override { UseComponentWalkForTests(false); }

  // The parameter: resolve by the component walk (every link refused).
  static bool Walk() { return GetParam(); }
  // What a link that stays inside root gives: kept by the kernel's
  // resolution, refused by the walk.
  static bool InsideLinksWork() { return !Walk(); }

  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + name).c_str()), 0) << name;
  }
  std::string In(const std::string& rel) const { return root_ + "/" + rel; }
  // The contents through OpenRegularForRead, "refused" when it did not open.
  std::string Read(const std::string& rel) const {
    KZ_OwnedFd fd = OpenRegularForRead(root_.c_str(), In(rel).c_str(), nullptr);
    return fd.Valid() ? ReadAll(fd.Get()) : "refused";
  }
  // The untouched state of outside/.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(ReadFile(outside_ + "/secret.txt"), "secret");
    EXPECT_EQ(ReadFile(outside_ + "/deep.txt"), "stolen");
    EXPECT_EQ(MTime(outside_ + "/secret.txt"), kOldTime);
    std::set<std::string> names;
    std::vector<std::string> dirs, files;
    std::vector<int64_t> sizes, times;
    ASSERT_TRUE(ReadDirectoryVectors(outside_.c_str(), dirs, files, sizes, times, false));
    names.insert(dirs.begin(), dirs.end());
    names.insert(files.begin(), files.end());
    EXPECT_EQ(names, (std::set<std::string>{"dir", "secret.txt", "deep.txt"}));
  }

  TempDir tmp_;
  std::string root_;
  std::string outside_;
};

}  // namespace

TEST(PathBelowRootTest, SplitsOnlyPathsAtOrBelowTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool below;
    const char* rest;
  } cases[] = {
      {"/srv/data", "/srv/data", true, ""},
      {"/srv/data", "/srv/data/x", true, "x"},
      {"/srv/data", "/srv/data/x/y.txt", true, "x/y.txt"},
      {"/srv/data", "/srv/data//x", true, "x"},
      {"/srv/data/", "/srv/data/x", true, "x"},
      {"/srv/data", "/srv/database", false, ""},
      {"/srv/data", "/srv", false, ""},
      {"/srv/data", "/other/data", false, ""},
      {"/srv/data", "srv/data/x", false, ""},
      {"srv/data", "srv/data/x", false, ""},
      {"", "/srv/data", false, ""},
      {"/", "/etc/passwd", true, "etc/passwd"},
  };
  for (const Case& c : cases) {
    std::string rest = "unchanged";
    EXPECT_EQ(PathBelowRoot(c.root, c.path, &rest), c.below) << c.root << " " << c.path;
    if (c.below) {
      EXPECT_EQ(rest, c.rest) << c.root << " " << c.path;
    }
  }
  EXPECT_FALSE(PathBelowRoot(nullptr, "/x", nullptr));
  EXPECT_FALSE(PathBelowRoot("/x", nullptr, nullptr));
}

TEST_P(BeneathTest, ReadingFollowsOnlyLinksThatStayInside) {
  const std::string inside_link = InsideLinksWork() ? "inside" : "refused";
  struct Case {
    const char* rel;
    std::string expected;
  } cases[] = {
      {"file.txt", "inside"},
      {"sub/deep.txt", "deep"},
      {"rel_file", inside_link},
      {"rel_dir/deep.txt", InsideLinksWork() ? "deep" : "refused"},
      {"sub/up", inside_link},
      {"abs_inside", "refused"},
      {"out_file", "refused"},
      {"out_dir/secret.txt", "refused"},
      {"out_dir/dir/../secret.txt", "refused"},
      {"out_rel", "refused"},
      {"../outside/secret.txt", "refused"},
      {"sub/../../outside/secret.txt", "refused"},
      {"missing.txt", "refused"},
      {"sub", "refused"},
      {"fifo", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.rel), c.expected) << c.rel;

  struct stat st;
  EXPECT_TRUE(StatBeneath(root_.c_str(), In("file.txt").c_str(), &st));
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(StatBeneath(root_.c_str(), In("rel_file").c_str(), &st), InsideLinksWork());
  EXPECT_FALSE(StatBeneath(root_.c_str(), In("out_file").c_str(), &st));
  EXPECT_FALSE(StatBeneath(root_.c_str(), In("out_dir/secret.txt").c_str(), &st));
  EXPECT_TRUE(DirectoryBeneath(root_.c_str(), root_.c_str()));
  EXPECT_TRUE(DirectoryBeneath(root_.c_str(), In("sub").c_str()));
  EXPECT_EQ(DirectoryBeneath(root_.c_str(), In("rel_dir").c_str()), InsideLinksWork());
  EXPECT_FALSE(DirectoryBeneath(root_.c_str(), In("out_dir").c_str()));
  EXPECT_FALSE(DirectoryBeneath(root_.c_str(), In("out_dir/dir").c_str()));
  EXPECT_FALSE(DirectoryBeneath(root_.c_str(), In("file.txt").c_str()));
  EXPECT_FALSE(DirectoryBeneath("", In("sub").c_str())) << "no root reaches nothing";
  EXPECT_FALSE(DirectoryBeneath(In("sub").c_str(), root_.c_str())) << "above the root";
}

TEST_P(BeneathTest, WritingNeverReachesOutside) {
  struct Case {
    const char* rel;
    KZ_WriteMode mode;
    bool opens;
  } cases[] = {
      {"out_file", KZ_WriteMode::kTruncate, false},
      {"out_file", KZ_WriteMode::kAppend, false},
      {"out_file", KZ_WriteMode::kUpdate, false},
      {"out_rel", KZ_WriteMode::kTruncate, false},
      {"out_dir/secret.txt", KZ_WriteMode::kTruncate, false},
      {"out_dir/new.txt", KZ_WriteMode::kTruncate, false},
      {"out_dir/new.txt", KZ_WriteMode::kAppend, false},
      {"abs_inside", KZ_WriteMode::kAppend, false},
      {"sub", KZ_WriteMode::kTruncate, false},
      {"fifo", KZ_WriteMode::kTruncate, false},
      {"fifo", KZ_WriteMode::kAppend, false},
      {"missing.txt", KZ_WriteMode::kUpdate, false},
      {"new.txt", KZ_WriteMode::kTruncate, true},
      {"sub/new.txt", KZ_WriteMode::kAppend, true},
  };
  for (const Case& c : cases) {
    KZ_OwnedFd fd = OpenRegularForWrite(root_.c_str(), In(c.rel).c_str(), c.mode);
    EXPECT_EQ(fd.Valid(), c.opens) << c.rel << " " << StreamModeOf(c.mode);
  }
  ExpectOutsideUntouched();

  // The modes: a truncating open empties only after the file was found to
  // be a regular file; an appending one writes at the end.
  {
    KZ_OwnedFd fd = OpenRegularForWrite(root_.c_str(), In("file.txt").c_str(),
                                        KZ_WriteMode::kAppend);
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(write(fd.Get(), "+", 1), 1);
  }
  EXPECT_EQ(ReadFile(In("file.txt")), "inside+");
  {
    KZ_OwnedFd fd = OpenRegularForWrite(root_.c_str(), In("rel_file").c_str(),
                                        KZ_WriteMode::kTruncate);
    EXPECT_EQ(fd.Valid(), InsideLinksWork());
  }
  EXPECT_EQ(ReadFile(In("file.txt")), InsideLinksWork() ? "" : "inside+");
}

TEST_P(BeneathTest, ChangesNeverFollowALinkOut) {
  // Directories.
  EXPECT_FALSE(MakeDirectoryBeneath(root_.c_str(), In("out_dir/made").c_str(), 0700));
  EXPECT_FALSE(MakeDirectoryBeneath(root_.c_str(), In("out_dir").c_str(), 0700));
  EXPECT_TRUE(MakeDirectoryBeneath(root_.c_str(), In("sub/made").c_str(), 0700));
  EXPECT_FALSE(MakeDirectoryBeneath(root_.c_str(), root_.c_str(), 0700));

  // Files: a link is removed itself; nothing through a link in the middle.
  EXPECT_FALSE(RemoveFileBeneath(root_.c_str(), In("out_dir/secret.txt").c_str()));
  EXPECT_FALSE(RemoveFileBeneath(root_.c_str(), In("sub").c_str()));
  EXPECT_FALSE(RemoveFileBeneath(root_.c_str(), In("fifo").c_str()));
  EXPECT_TRUE(RemoveFileBeneath(root_.c_str(), In("out_file").c_str()));
  EXPECT_FALSE(Exists(In("out_file")));

  // Times: refused through a link out, never set on the target.
  EXPECT_FALSE(SetTimesBeneath(root_.c_str(), In("out_rel").c_str(), kNewTime, 0));
  EXPECT_FALSE(SetTimesBeneath(root_.c_str(), In("out_dir/secret.txt").c_str(), kNewTime, 0));
  EXPECT_TRUE(SetTimesBeneath(root_.c_str(), In("out_dir/secret.txt").c_str(), 0, 0))
      << "no time given changes nothing";
  EXPECT_TRUE(SetTimesBeneath(root_.c_str(), In("sub/deep.txt").c_str(), kNewTime, 0));
  EXPECT_EQ(MTime(In("sub/deep.txt")), kNewTime);
  EXPECT_EQ(SetTimesBeneath(root_.c_str(), In("rel_file").c_str(), kNewTime, 0),
            InsideLinksWork());
  EXPECT_EQ(MTime(In("file.txt")), InsideLinksWork() ? kNewTime : kOldTime);

  // Renames: the link moves, its target stays.
  EXPECT_FALSE(RenameBeneath(root_.c_str(), In("out_dir/secret.txt").c_str(),
                             In("taken.txt").c_str()));
  EXPECT_FALSE(RenameBeneath(root_.c_str(), In("file.txt").c_str(),
                             In("out_dir/dropped.txt").c_str()));
  EXPECT_TRUE(RenameBeneath(root_.c_str(), In("out_rel").c_str(), In("moved").c_str()));
  EXPECT_FALSE(Exists(In("out_rel")));
  EXPECT_TRUE(Exists(In("moved")));

  // Trees: a link as the tree or inside it is never entered; the root
  // itself is never removed.
  EXPECT_FALSE(RemoveTreeBeneath(root_.c_str(), In("out_dir").c_str(), nullptr));
  EXPECT_FALSE(RemoveTreeBeneath(root_.c_str(), In("out_dir/dir").c_str(), nullptr));
  EXPECT_FALSE(RemoveTreeBeneath(root_.c_str(), root_.c_str(), nullptr));
  ASSERT_EQ(symlink(outside_.c_str(), In("sub/escape").c_str()), 0);
  EXPECT_TRUE(RemoveTreeBeneath(root_.c_str(), In("sub").c_str(), nullptr));
  EXPECT_FALSE(Exists(In("sub")));
  EXPECT_TRUE(Exists(root_));
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, ALinkSwappedInAfterTheOpenIsNotSeen) {
  // Opened, then the folder is replaced by a link to outside: what was
  // opened is read, and a new open refuses the path.
  KZ_OwnedFd fd = OpenRegularForRead(root_.c_str(), In("sub/deep.txt").c_str(), nullptr);
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(rename(In("sub").c_str(), In("sub_old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), In("sub").c_str()), 0);
  EXPECT_EQ(ReadAll(fd.Get()), "deep");
  EXPECT_EQ(Read("sub/deep.txt"), "refused");
  EXPECT_FALSE(MakeDirectoryBeneath(root_.c_str(), In("sub/made").c_str(), 0700));
  EXPECT_FALSE(RemoveFileBeneath(root_.c_str(), In("sub/deep.txt").c_str()));
  ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& walk) {
                           return walk.param ? std::string("ComponentWalk")
                                             : std::string("Openat2");
                         });
