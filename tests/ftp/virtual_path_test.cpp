/*
 * Tests the path rules of an FTP server's virtual tree: argument cleanup, slash collapsing,
 * splitting a client path into a share and the rest, joining with the current directory, and
 * resolving paths to real folders. The string helpers are checked against case tables. The
 * resolution tests build real folders and a share file in a temporary directory, load it into a
 * KZ_FtpResource and reach it through a KZ_PathScope, either in share mode limited by an access
 * level or in backup mode under one root. Covers is checked directly and then serves as the judge
 * in a combined test: every path that resolves must stay inside its root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "ftp/ftp_resource.h"
#include "ftp/virtual_path.h"
#include "support/temp_dir.h"

namespace {

// The table shows CleanArgument strips leading spaces and one leading "./" with spaces after it ("
// ./  a" gives "a"). It does not strip a second "./" ("././a" keeps "./a") or a leading tab. With
// drop set it removes one trailing slash ("a//" gives "a/") but leaves a lone "/".
TEST(VirtualPath, CleanArgument) {
  const struct {
    const char* text;
    bool drop;
    const char* clean;
  } cases[] = {
      {"a", false, "a"},         {"   a", false, "a"},
      {"./a", false, "a"},       {"  ./  a", false, "a"},
      {"././a", false, "./a"},   {".a", false, ".a"},
      {"../a", false, "../a"},   {". /a", false, ". /a"},
      {"a/", false, "a/"},       {"a/", true, "a"},
      {"a//", true, "a/"},       {"/", true, "/"},
      {"./", true, ""},          {"", true, ""},
      {"a ", true, "a "},        {"\ta", false, "\ta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanArgument(c.text, c.drop), c.clean) << "[" << c.text << "] " << c.drop;
  }
  // A null argument gives an empty string, not a crash.
  EXPECT_EQ(CleanArgument(nullptr, true), "");
}

// Runs of slashes become one; a trailing slash is kept and "////" becomes "/".
TEST(VirtualPath, CollapseSlashes) {
  EXPECT_EQ(CollapseSlashes("//a///b/"), "/a/b/");
  EXPECT_EQ(CollapseSlashes("////"), "/");
  EXPECT_EQ(CollapseSlashes("a"), "a");
  EXPECT_EQ(CollapseSlashes(""), "");
}

// One row of the SplitSharePath table: the input, the expected code, and both outputs.
struct SplitCase {
  const char* path;
  int code;
  const char* share;
  const char* rest;
};

// Only absolute paths split. Slashes alone mean the root. The first component is the share; the
// rest has slashes collapsed and the trailing one removed. Components ".", ".." and "...", and the
// characters ':', '?' and '\\', refuse the whole path, while "a..b" and a "./" inside the rest
// pass.
TEST(VirtualPath, SplitSharePath) {
  const SplitCase cases[] = {
      {"", kPathEmpty, "", ""},
      {"docs", kPathRefused, "", ""},
      {"docs/a", kPathRefused, "", ""},
      {"/", kPathRoot, "", ""},
      {"//", kPathRoot, "", ""},
      {"/docs", kPathShare, "docs", ""},
      {"/docs/", kPathShare, "docs", ""},
      {"//docs//", kPathShare, "docs", ""},
      {"/docs/a", kPathShareAndRest, "docs", "a"},
      {"/docs/a/b/", kPathShareAndRest, "docs", "a/b"},
      {"/docs///a//b", kPathShareAndRest, "docs", "a/b"},
      {"/docs/a..b", kPathShareAndRest, "docs", "a..b"},
      {"/docs/./a", kPathShareAndRest, "docs", "./a"},
      {"/a%2fb/x", kPathShareAndRest, "a%2fb", "x"},
      {"/docs/../etc", kPathRefused, "", ""},
      {"/docs/..", kPathRefused, "", ""},
      {"/..", kPathRefused, "", ""},
      {"/../etc", kPathRefused, "", ""},
      {"/.", kPathRefused, "", ""},
      {"/./docs", kPathRefused, "", ""},
      {"/docs/...", kPathRefused, "", ""},
      {"/do:cs/a", kPathRefused, "", ""},
      {"/docs/a?b", kPathRefused, "", ""},
      {"/docs/a\\b", kPathRefused, "", ""},
  };
  for (const SplitCase& c : cases) {
    // Both outputs start as "old", so each row proves they are overwritten, and are cleared on a
    // refusal.
    std::string share = "old";
    std::string rest = "old";
    EXPECT_EQ(SplitSharePath(c.path, &share, &rest), c.code) << c.path;
    EXPECT_EQ(share, c.share) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }
  // A null path with null outputs counts as empty.
  EXPECT_EQ(SplitSharePath(nullptr, nullptr, nullptr), kPathEmpty);
  // Null outputs are allowed on success; only the code comes back.
  EXPECT_EQ(SplitSharePath("/docs/a", nullptr, nullptr), kPathShareAndRest);
}

// A relative path is appended to the current directory before splitting, and an absolute one
// ignores it. At "/" a plain name becomes a share, and an empty current directory behaves like
// "/".
TEST(VirtualPath, JoinWithCurrentDir) {
  const struct {
    const char* path;
    const char* current;
    int code;
    const char* first;
    const char* rest;
  } cases[] = {
      {"a", "/docs", kPathShareAndRest, "docs", "a"},
      {"a", "/", kPathShare, "a", ""},
      {"a/b/", "/docs/sub", kPathShareAndRest, "docs", "sub/a/b"},
      {"/pub/x", "/docs", kPathShareAndRest, "pub", "x"},
      {"/", "/docs", kPathRoot, "", ""},
      {"//", "/docs", kPathRoot, "", ""},
      {"docs", "", kPathShare, "docs", ""},
      {"", "/docs", kPathEmpty, "", ""},
      // Nothing is checked here: the caller checks the real directory.
      {"..", "/docs", kPathShareAndRest, "docs", ".."},
      {"x:y", "/", kPathShare, "x:y", ""},
  };
  for (const auto& c : cases) {
    // Outputs start empty here, so only the final values are compared.
    std::string first;
    std::string rest;
    EXPECT_EQ(JoinWithCurrentDir(c.path, c.current, &first, &rest), c.code)
        << c.path << " in " << c.current;
    EXPECT_EQ(first, c.first) << c.path << " in " << c.current;
    EXPECT_EQ(rest, c.rest) << c.path << " in " << c.current;
  }
}

// Real folders for the resolution steps: two shares (docs at level 0,
// secret at level 5), a folder whose name extends a share's path, and two
// backup roots whose names share a prefix.
class ResolveTest : public ::testing::Test {
 protected:
  // "database" begins with "data" and "bk2" with "bk". These pairs let Covers show it matches
  // whole path components, not raw prefixes.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* sub : {"data", "data/sub", "database", "secret", "bk", "bk2"}) {
      ASSERT_EQ(mkdir(dir_.Sub(sub).c_str(), 0755), 0) << sub;
    }
    data_ = dir_.Sub("data");
    secret_ = dir_.Sub("secret");
    bk_ = dir_.Sub("bk");
    // Each line of the share file gives a level, a share name and its real folder, with '*' fields
    // in between.
    std::ofstream(dir_.Sub("myshare.txt")) << "0 * docs * " << data_ << "\n"
                                           << "5 * secret * " << secret_ << "\n";
    // Loading must succeed with exactly two shares, so later refusals cannot come from a lost
    // entry.
    ASSERT_TRUE(shares_.Load(dir_.Sub("myshare.txt").c_str()));
    ASSERT_EQ(shares_.Count(), 2u);
  }

  // Share mode: shares whose level exceeds this value are treated as absent. secret needs 5, so 4
  // misses it.
  KZ_PathScope ShareScope(int32_t level) const {
    KZ_PathScope scope;
    scope.level = level;
    scope.shares = &shares_;
    return scope;
  }
  // The share table is set here too. The backup cases then show it is ignored: data/a is not
  // covered in backup mode.
  KZ_PathScope BackupScope(const char* root) const {
    KZ_PathScope scope;
    scope.backup_mode = true;
    scope.backup_dir = root;
    scope.shares = &shares_;
    return scope;
  }

  // Owns the temporary folder. The strings below hold real fixture paths used to build expected
  // results.
  TempDir dir_;
  KZ_FtpResource shares_;
  std::string data_;
  std::string secret_;
  std::string bk_;
};

// Expected results are given relative to the fixture ("" = refused).
struct ResolveCase {
  const char* text;
  int32_t level;
  const char* real;
};

// The share lookup is case-sensitive ("/Docs" is refused), and the root itself resolves to
// nothing.
TEST_F(ResolveTest, CurrentDirInShareMode) {
  const ResolveCase cases[] = {
      {"/docs", 0, "data"},
      {"/docs/", 0, "data"},
      {"/docs/sub", 0, "data/sub"},
      {"/docs/sub/", 0, "data/sub"},
      {"/docs/./sub", 0, "data/./sub"},
      {"/secret", 5, "secret"},
      {"/secret/x", 9, "secret/x"},
      // The root has no real directory; a share above the level is absent.
      {"/", 9, ""},
      {"", 9, ""},
      {"//", 9, ""},
      {"/secret", 4, ""},
      {"/Docs", 9, ""},
      {"/nosuch", 9, ""},
      {"docs", 9, ""},
      {"/docs/../secret", 9, ""},
      {"/docs/.", 9, ""},
      {"/docs/a:b", 9, ""},
  };
  for (const ResolveCase& c : cases) {
    // Starting from "old" shows that a refusal clears the output.
    std::string real = "old";
    const bool ok = ResolveCurrentDir(ShareScope(c.level), c.text, &real);
    // An empty expected path means refusal; otherwise the path is made absolute under the fixture.
    const std::string want = c.real[0] != '\0' ? dir_.Sub(c.real) : "";
    EXPECT_EQ(ok, !want.empty()) << c.text;
    EXPECT_EQ(real, want) << c.text;
  }
}

// In backup mode "/" and "" both map to the root itself, and a client path is appended below it.
TEST_F(ResolveTest, CurrentDirInBackupMode) {
  const ResolveCase cases[] = {
      {"/", 0, "bk"},         {"", 0, "bk"},          {"/a/b", 0, "bk/a/b"},
      {"/a/b/", 0, "bk/a/b"}, {"//a//b", 0, "bk/a/b"}, {"/a/..", 0, ""},
      {"/../bk2", 0, ""},     {"/a/.", 0, ""},         {"/a|b", 0, ""},
      // Not absolute: would name a sibling of the backup directory.
      {"2", 0, ""},
  };
  for (const ResolveCase& c : cases) {
    std::string real;
    const bool ok = ResolveCurrentDir(BackupScope(bk_.c_str()), c.text, &real);
    const std::string want = c.real[0] != '\0' ? dir_.Sub(c.real) : "";
    EXPECT_EQ(ok, !want.empty()) << c.text;
    EXPECT_EQ(real, want) << c.text;
  }
  std::string real;
  // An empty or null backup root refuses every path.
  EXPECT_FALSE(ResolveCurrentDir(BackupScope(""), "/a", &real));
  EXPECT_FALSE(ResolveCurrentDir(BackupScope(nullptr), "/a", &real));
}

// A plain name joins the current directory. An absolute argument must name a share plus at least
// one component. "/docs" alone, or any name at the root, names nothing.
TEST_F(ResolveTest, FileArgumentInShareMode) {
  const struct {
    const char* current;
    const char* argument;
    int32_t level;
    const char* real;
  } cases[] = {
      {"/docs", "a", 0, "data/a"},
      {"/docs", "./a", 0, "data/./a"},
      {"/docs/sub", "a b", 0, "data/sub/a b"},
      {"/docs", "a..b", 0, "data/a..b"},
      {"/docs", ".a", 0, "data/.a"},
      {"/docs", "/docs/a/b", 0, "data/a/b"},
      {"/docs", "/docs/a/b/", 0, "data/a/b"},
      {"/docs", "/docs/a..b", 0, "data/a..b"},
      {"/", "/docs/a", 0, "data/a"},
      {"/docs", "/secret/x", 5, "secret/x"},
      // A relative path with a slash inside.
      {"/docs", "a/b", 0, ""},
      {"/docs", "sub/", 0, ""},
      // Dot-dot in every form.
      {"/docs", "..", 0, ""},
      {"/docs", "../x", 0, ""},
      {"/docs", "...", 0, ""},
      {"/docs", "./..", 0, ""},
      {"/docs", "/docs/../etc", 0, ""},
      {"/docs", "/docs/..", 0, ""},
      {"/docs", "/..", 0, ""},
      // A client's "//" is refused before any collapsing.
      {"/docs", "/docs//a", 0, ""},
      {"/docs", "//docs/a", 0, ""},
      // Nothing can be named at the root, by path or by plain name.
      {"/docs", "/a", 0, ""},
      {"/docs", "/docs", 0, ""},
      {"/docs", "/docs/", 0, ""},
      {"/docs", "/", 0, ""},
      {"/", "a", 0, ""},
      {"", "a", 0, ""},
      // Shares above the level, unknown shares, bad characters, empty names.
      {"/docs", "/secret/x", 4, ""},
      {"/secret", "x", 4, ""},
      {"/docs", "/nosuch/x", 9, ""},
      {"/docs", "a:b", 0, ""},
      {"/docs", "a*", 0, ""},
      {"/docs", "/docs/a\\b", 0, ""},
      {"/docs", ".", 0, ""},
      {"/docs", "./.", 0, ""},
      {"/docs", "", 0, ""},
      {"/docs", "   ", 0, ""},
      {"/docs", "./", 0, ""},
      {"/docs/../secret", "x", 0, ""},
  };
  for (const auto& c : cases) {
    // The output is preset again so refusals are seen to reset it.
    std::string real = "old";
    const bool ok = ResolveFileArgument(ShareScope(c.level), c.current, c.argument, &real);
    const std::string want = c.real[0] != '\0' ? dir_.Sub(c.real) : "";
    EXPECT_EQ(ok, !want.empty()) << "[" << c.argument << "] in " << c.current;
    EXPECT_EQ(real, want) << "[" << c.argument << "] in " << c.current;
  }
}

// Unlike share mode, "/x" is accepted here because the root itself is the top. A trailing slash
// ("/x/") and a relative path with a slash are still refused.
TEST_F(ResolveTest, FileArgumentInBackupMode) {
  const struct {
    const char* current;
    const char* argument;
    const char* real;
  } cases[] = {
      {"/", "a", "bk/a"},
      {"/sub", "a", "bk/sub/a"},
      {"/sub/", "./a", "bk/sub/./a"},
      {"/sub", "/x/y", "bk/x/y"},
      {"/sub", "/x", "bk/x"},
      {"/", "a/b", ""},
      {"/", "/", ""},
      {"/", "/x/", ""},
      {"/", "/../bk2/x", ""},
      {"/", "/x//y", ""},
      {"/", "..", ""},
      {"/x/..", "a", ""},
      {"2", "a", ""},
  };
  for (const auto& c : cases) {
    std::string real;
    const bool ok = ResolveFileArgument(BackupScope(bk_.c_str()), c.current, c.argument, &real);
    const std::string want = c.real[0] != '\0' ? dir_.Sub(c.real) : "";
    EXPECT_EQ(ok, !want.empty()) << "[" << c.argument << "] in " << c.current;
    EXPECT_EQ(real, want) << "[" << c.argument << "] in " << c.current;
  }
  std::string real;
  // An empty root refuses both absolute and plain-name arguments.
  EXPECT_FALSE(ResolveFileArgument(BackupScope(""), "/", "/x/y", &real));
  EXPECT_FALSE(ResolveFileArgument(BackupScope(""), "/", "a", &real));
}

// Without a share table nothing resolves or is covered, even at level 100.
TEST_F(ResolveTest, NoShareTableReachesNothing) {
  KZ_PathScope scope;
  scope.level = 100;
  std::string real;
  EXPECT_FALSE(ResolveCurrentDir(scope, "/docs", &real));
  EXPECT_FALSE(ResolveFileArgument(scope, "/docs", "a", &real));
  EXPECT_FALSE(ResolveFileArgument(scope, "/", "/docs/a", &real));
  EXPECT_FALSE(Covers(scope, true, (data_ + "/a").c_str()));
}

// With the second argument true, Covers accepts a path equal to a reachable root or below it at a
// '/' boundary. With false it is refused for every row here.
TEST_F(ResolveTest, Covers) {
  const struct {
    bool backup;
    int32_t level;
    const char* path;  // relative to the fixture, or absolute when it begins with '/'
    bool covered;
  } cases[] = {
      {false, 0, "data", true},
      {false, 0, "data/a/b", true},
      // A sibling whose name merely begins with the share's path.
      {false, 9, "database/x", false},
      {false, 9, "database", false},
      {false, 0, "secret/x", false},
      {false, 5, "secret/x", true},
      {false, 9, "bk/x", false},
      {false, 9, "/etc/passwd", false},
      {false, 9, "", false},
      {true, 0, "bk", true},
      {true, 0, "bk/a", true},
      {true, 0, "bk2/a", false},
      {true, 0, "data/a", false},
  };
  for (const auto& c : cases) {
    // Absolute and empty paths are passed as written; the rest are placed under the fixture.
    const std::string path = c.path[0] == '/' || c.path[0] == '\0' ? c.path : dir_.Sub(c.path);
    const KZ_PathScope scope = c.backup ? BackupScope(bk_.c_str()) : ShareScope(c.level);
    EXPECT_EQ(Covers(scope, true, path.c_str()), c.covered) << path << " level " << c.level;
    EXPECT_FALSE(Covers(scope, false, path.c_str())) << path;
  }
  EXPECT_FALSE(Covers(BackupScope(""), true, "/x"));
  // A null path is not covered.
  EXPECT_FALSE(Covers(ShareScope(9), true, nullptr));
}

// Whatever a client sends, an accepted path stays inside the share or the
// backup directory it was resolved against.
TEST_F(ResolveTest, EveryAcceptedPathStaysInside) {
  // 10 parts in three slots, 3 leads and 4 current directories give 12000 arguments. Each is tried
  // once in share mode at level 9 and once in backup mode.
  const char* const parts[] = {"a", "..", ".", "...", "docs", "secret", "", " ", "./", "x.."};
  const char* const currents[] = {"/", "/docs", "/docs/sub", "/secret"};
  int accepted = 0;
  for (const char* p1 : parts) {
    for (const char* p2 : parts) {
      for (const char* p3 : parts) {
        // The leads make each argument relative, absolute, or prefixed with "./".
        for (const char* lead : {"", "/", "./"}) {
          const std::string arg = std::string(lead) + p1 + "/" + p2 + "/" + p3;
          for (const char* cur : currents) {
            std::string real;
            if (ResolveFileArgument(ShareScope(9), cur, arg.c_str(), &real)) {
              ++accepted;
              EXPECT_TRUE(Covers(ShareScope(9), true, real.c_str())) << arg << " -> " << real;
              // Searching for "/.." also rejects components like "..." or "..x", so the check is
              // stricter than a plain parent test.
              EXPECT_EQ(real.find("/.."), std::string::npos) << arg << " -> " << real;
            }
            if (ResolveFileArgument(BackupScope(bk_.c_str()), cur, arg.c_str(), &real)) {
              ++accepted;
              EXPECT_TRUE(Covers(BackupScope(bk_.c_str()), true, real.c_str()))
                  << arg << " -> " << real;
              EXPECT_EQ(real.find("/.."), std::string::npos) << arg << " -> " << real;
            }
          }
        }
      }
    }
  }
  // At least one acceptance is required, so a resolver that refused everything could not pass
  // vacuously.
  EXPECT_GT(accepted, 0);
}

}  // namespace
