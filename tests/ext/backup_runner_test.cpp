// The automatic backup: its schedule, the tree mirror with its copy rules,
// and the io thread's copy jobs, on temporary trees.
#include "ext/backup_runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "service/service_settings.h"
#include "support/dir_names.h"
#include "support/temp_dir.h"

namespace {

// 168 hours is 604800 s: the gap passed to DecideBackup below and the loader's default.
constexpr int64_t kHour = 3600;
constexpr int64_t kGap = 168 * kHour;
// An arbitrary wall-clock time for the schedule tables.
constexpr int64_t kT = 1800000000;
// Fixed modification time given to test files, so copied times can be checked exactly.
constexpr int64_t kOldTime = 1600000000;

// The temporary ofstream closes at the end of its statement, so utime runs after the last write
// and the time it sets sticks.
void WriteFile(const std::string& path, const std::string& bytes, int64_t mtime = kOldTime) {
  std::ofstream(path, std::ios::binary) << bytes;
  struct utimbuf t;
  t.actime = t.modtime = static_cast<time_t>(mtime);
  utime(path.c_str(), &t);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so a link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// stat follows links; the result is -1 when the path cannot be stat'ed.
int64_t MTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// The bytes vary with position, so a shifted or truncated copy does not match. At i = 7: 7*131 +
// 7/7 = 918, and 918 & 0xff = 150.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Files written while it lives may not grow past `bytes`: a write that
// would fails (short), as on a full disk.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, so a write past the limit fails short instead of ending the process.
  // The limit covers the whole process and every thread, which is why callers scope it to a single
  // call. ok() is false when setrlimit fails, for example when the value is above the hard limit.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Restores the old limit, then the old handler.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
  bool ok_ = false;
};

// enabled is always set; the other settings keep their defaults.
KZ_BackupSettings Settings(bool check_time, bool hide, bool sync) {
  KZ_BackupSettings s;
  s.enabled = true;
  s.check_time = check_time;
  s.hide_dot_names = hide;
  s.sync_mode = sync;
  return s;
}

// A source and a destination directory, and a runner with a copy block.
struct Trees {
  // tmp is declared first, so it exists before src and dst call Sub on it. The copy block is
  // kCopyBlock bytes and is reused by every Sync.
  TempDir tmp;
  std::string src = tmp.Sub("src");
  std::string dst = tmp.Sub("dst");
  std::vector<char> block = std::vector<char>(KZ_BackupRunner::kCopyBlock);
  KZ_BackupRunner runner;
  std::atomic<int64_t> read_failures{0};
  std::atomic<int64_t> write_failures{0};

  // Both directories exist before the runner is configured. The disk-failure counters are the two
  // fields above, which tests read after a copy fails.
  explicit Trees(const KZ_BackupSettings& settings) {
    mkdir(src.c_str(), 0755);
    mkdir(dst.c_str(), 0755);
    runner.Configure(settings);
    runner.SetDiskFailureCounters(&read_failures, &write_failures);
  }
  // Mirrors src into dst. When stop is given, a test can use it to end the pass early.
  bool Sync(const std::atomic<bool>* stop = nullptr) {
    return runner.SyncTree(src, dst, block.data(), stop);
  }
};

}  // namespace

// Every row uses a 168-hour gap and backup hour 2. A running backup gives busy even with a
// request. A request, or no earlier start (0), gives start. Inside the gap the result is wait.
// Once the gap is over, start comes at hour 2, or at any hour once a further 86400 s have passed.
// With kGap = 604800, the "more than a day late" row is last + 691200 at hour 15.
TEST(BackupScheduleTest, DecisionTable) {
  // The recorded start lies 60 s before the check that began the run, as LastStart() == kT - 60
  // shows in the next test.
  const int64_t last = kT - 60;  // a run started at kT
  struct Case {
    const char* what;
    int64_t now;
    int64_t last_start;
    int local_hour;
    bool requested;
    bool running;
    KZ_BackupDecision expected;
  } cases[] = {
      {"first check after the start", kT, 0, 15, false, false, KZ_BackupDecision::kStart},
      {"next check", kT + 100, last, 15, false, false, KZ_BackupDecision::kWait},
      {"next check at the hour", kT + 100, last, 2, false, false, KZ_BackupDecision::kWait},
      {"gap not yet over", last + kGap - 1, last, 2, false, false, KZ_BackupDecision::kWait},
      {"gap over, wrong hour", last + kGap, last, 15, false, false, KZ_BackupDecision::kWait},
      {"gap over, at the hour", last + kGap, last, 2, false, false, KZ_BackupDecision::kStart},
      {"a day late, wrong hour", last + kGap + 86399, last, 15, false, false,
       KZ_BackupDecision::kWait},
      {"more than a day late", last + kGap + 86400, last, 15, false, false,
       KZ_BackupDecision::kStart},
      {"request", kT + 100, last, 15, true, false, KZ_BackupDecision::kStart},
      {"running", kT + 100, last, 2, false, true, KZ_BackupDecision::kBusy},
      {"running with a request", kT + 100, last, 2, true, true, KZ_BackupDecision::kBusy},
      {"start seconds back, wrong hour", kT + 10, kT, 15, false, false,
       KZ_BackupDecision::kWait},
      {"start seconds back, at the hour", kT + 10, kT, 2, false, false,
       KZ_BackupDecision::kStart},
  };
  // In the last two rows the last start is only 10 s back. At hour 2 that gives start, where a
  // last start 160 s back at the same hour gives wait.
  for (const Case& c : cases) {
    EXPECT_EQ(DecideBackup(c.now, c.last_start, 168, 2, c.local_hour, c.requested, c.running),
              c.expected)
        << c.what;
  }
}

namespace {

// The fake clock is atomic because the runner's pass may read it from another thread while the
// test moves it. FakeHour ignores its time argument.
std::atomic<int64_t> g_now{kT};
std::atomic<int> g_hour{15};
int64_t FakeNow() { return g_now.load(); }
int FakeHour(int64_t) { return g_hour.load(); }

// ASSERT_FALSE inside a void helper ends only the helper, so the calling test carries on after a
// timeout.
void WaitIdle(const KZ_BackupRunner& runner) {
  for (int i = 0; i < 5000 && runner.Running(); ++i) SleepMs(1);
  ASSERT_FALSE(runner.Running());
}

}  // namespace

// Trace: the check at kT starts a run and records kT - 60, and at kT + 100 nothing is due. A
// request checked at kT + 200 starts a run and records kT + 140, and the gap now counts from
// there. At hour 2, kT + 140 + 604799 waits and kT + 140 + 604800 starts, which makes 3 passes.
TEST(BackupScheduleTest, TimerCheckStartsRunsAndCountsFromTheRequestedRun) {
  TempDir tmp;
  KZ_BackupSettings s = Settings(true, true, false);
  s.source1 = tmp.Sub("s");
  s.dest1 = tmp.Sub("d");
  mkdir(s.source1.c_str(), 0755);
  mkdir(s.dest1.c_str(), 0755);
  WriteFile(s.source1 + "/f", "data");
  KZ_BackupRunner runner;
  // The globals keep values from earlier tests, so they are reset here.
  g_now = kT;
  g_hour = 15;
  runner.SetClock(FakeNow, FakeHour);
  ASSERT_TRUE(runner.Prepare(s));

  EXPECT_EQ(runner.TimerCheck(), KZ_BackupRunner::TimerResult::kStarted);
  EXPECT_EQ(runner.LastStart(), kT - 60);
  WaitIdle(runner);
  EXPECT_EQ(ReadFile(s.dest1 + "/f"), "data");
  EXPECT_EQ(runner.Passes(), 1);

  g_now = kT + 100;
  EXPECT_EQ(runner.TimerCheck(), KZ_BackupRunner::TimerResult::kWaiting);

  // A request runs at the next check; the schedule then counts from it.
  runner.RequestBackup();
  g_now = kT + 200;
  EXPECT_EQ(runner.TimerCheck(), KZ_BackupRunner::TimerResult::kStarted);
  EXPECT_FALSE(runner.Requested());
  EXPECT_EQ(runner.LastStart(), kT + 140);
  WaitIdle(runner);
  g_hour = 2;
  g_now = kT + 140 + kGap - 1;
  EXPECT_EQ(runner.TimerCheck(), KZ_BackupRunner::TimerResult::kWaiting);
  g_now = kT + 140 + kGap;
  EXPECT_EQ(runner.TimerCheck(), KZ_BackupRunner::TimerResult::kStarted);
  WaitIdle(runner);
  EXPECT_EQ(runner.Passes(), 3);
}

// Prepare reports whether the runner is ready. Pair 2 alone is enough, while being disabled, a
// missing destination or no pair at all is not. An unready runner answers kNotReady to every check
// and keeps a pending request.
TEST(BackupScheduleTest, ReadinessIsDecidedOnce) {
  TempDir tmp;
  const std::string a = tmp.Sub("a"), b = tmp.Sub("b");
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  struct Case {
    const char* what;
    bool enabled;
    std::string s1, d1, s2, d2;
    bool ready;
  } cases[] = {
      {"pair 1", true, a, b, "", "", true},
      {"pair 2 only", true, "", "", a, b, true},
      {"disabled", false, a, b, a, b, false},
      {"destination missing", true, a, tmp.Sub("none"), "", "", false},
      {"nothing configured", true, "", "", "", "", false},
  };
  for (const Case& c : cases) {
    KZ_BackupSettings s = Settings(true, true, false);
    s.enabled = c.enabled;
    s.source1 = c.s1;
    s.dest1 = c.d1;
    s.source2 = c.s2;
    s.dest2 = c.d2;
    KZ_BackupRunner runner;
    EXPECT_EQ(runner.Prepare(s), c.ready) << c.what;
    if (!c.ready) {
      runner.RequestBackup();
      EXPECT_EQ(runner.TimerCheck(), KZ_BackupRunner::TimerResult::kNotReady) << c.what;
      EXPECT_TRUE(runner.Requested()) << c.what;
    }
  }
  // Decided once: a directory made later does not change it.
  KZ_BackupSettings s = Settings(true, true, false);
  s.source1 = a;
  s.dest1 = tmp.Sub("later");
  KZ_BackupRunner runner;
  EXPECT_FALSE(runner.Prepare(s));
  // Readiness was decided by Prepare, so making the destination now still gives kNotReady.
  mkdir(s.dest1.c_str(), 0755);
  EXPECT_EQ(runner.TimerCheck(), KZ_BackupRunner::TimerResult::kNotReady);
}

// Prepare counts pair 2 alone as ready, yet a pass after Configure copies pair 2 only when pair 1
// is also set.
TEST(BackupScheduleTest, PairTwoIsVisitedOnlyWhenPairOneIsConfigured) {
  TempDir tmp;
  for (const char* d : {"s1", "d1", "s2", "d2"}) mkdir(tmp.Sub(d).c_str(), 0755);
  WriteFile(tmp.Sub("s1/one"), "1");
  WriteFile(tmp.Sub("s2/two"), "2");
  KZ_BackupSettings s = Settings(true, true, false);
  s.source2 = tmp.Sub("s2");
  s.dest2 = tmp.Sub("d2");
  {
    KZ_BackupRunner runner;
    runner.Configure(s);
    runner.RunPass(nullptr);
    EXPECT_FALSE(Exists(tmp.Sub("d2/two")));
  }
  s.source1 = tmp.Sub("s1");
  s.dest1 = tmp.Sub("d1");
  KZ_BackupRunner runner;
  runner.Configure(s);
  runner.RunPass(nullptr);
  EXPECT_TRUE(Exists(tmp.Sub("d1/one")));
  EXPECT_TRUE(Exists(tmp.Sub("d2/two")));
}

// A 5-hour gap comes back as 24, and hour 26 comes back as 2. Hour -3 becomes 0. Gap and hour
// default to 168 and 2. Backup_checktime=0 turns check_time off. The [ZTimerBackup] section is
// read as well, and its 30-hour gap and hour 23 are kept.
TEST(BackupConfigTest, LoaderClampsTheSchedule) {
  TempDir tmp;
  struct Case {
    const char* ini;
    int gap;
    int hour;
    bool check_time;
  } cases[] = {
      {"[Zorva_backup]\nBackup_gaphours=5\nBackup_exectime=26\n", 24, 2, true},
      {"[Zorva_backup]\nBackup_exectime=-3\n", 168, 0, true},
      {"[Zorva_backup]\nBackup_checktime=0\n", 168, 2, false},
      {"[ZTimerBackup]\nBackup_gaphours=30\nBackup_exectime=23\n", 30, 23, true},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.Sub("set.ini");
    std::ofstream(path) << c.ini;
    KZ_SvrConfig config;
    ASSERT_TRUE(config.LoadConfig(path.c_str(), tmp.path())) << c.ini;
    KZ_BackupSettings s = BackupSettingsFrom(config);
    EXPECT_EQ(s.gap_hours, c.gap) << c.ini;
    EXPECT_EQ(s.exec_hour, c.hour) << c.ini;
    EXPECT_EQ(s.check_time, c.check_time) << c.ini;
  }
}

// A file is copied when it is missing or its size differs, and with check_time also when only its
// time differs. same.txt matches in size and time, so it keeps its different bytes. With
// check_time, new, grown, touched and leaf are copied: 4 files and 8 + 10 + 4 + 4 = 26 bytes. Size
// only drops touched, giving 3 files and 22 bytes. Times carry over, and new directories get mode
// 0700.
TEST(BackupSyncTest, CopiesNewAndChangedFilesAndSkipsUnchangedOnes) {
  for (bool check_time : {true, false}) {
    SCOPED_TRACE(check_time ? "check time" : "size only");
    Trees t(Settings(check_time, true, false));
    WriteFile(t.src + "/new.txt", "new file");
    WriteFile(t.src + "/grown.txt", "longer now", kOldTime + 5);
    WriteFile(t.dst + "/grown.txt", "short", kOldTime);
    // Same size and time in the backup, different bytes: proof it was not copied.
    WriteFile(t.src + "/same.txt", "same", kOldTime);
    WriteFile(t.dst + "/same.txt", "SAME", kOldTime);
    // Same size, only the time differs.
    WriteFile(t.src + "/touched.txt", "abcd", kOldTime + 100);
    WriteFile(t.dst + "/touched.txt", "ABCD", kOldTime);
    mkdir((t.src + "/sub").c_str(), 0755);
    mkdir((t.src + "/sub/deeper").c_str(), 0755);
    WriteFile(t.src + "/sub/deeper/leaf.txt", "leaf", kOldTime + 7);

    ASSERT_TRUE(t.Sync());
    EXPECT_EQ(ReadFile(t.dst + "/new.txt"), "new file");
    EXPECT_EQ(MTime(t.dst + "/new.txt"), kOldTime);
    EXPECT_EQ(ReadFile(t.dst + "/grown.txt"), "longer now");
    EXPECT_EQ(MTime(t.dst + "/grown.txt"), kOldTime + 5);
    EXPECT_EQ(ReadFile(t.dst + "/same.txt"), "SAME");
    EXPECT_EQ(ReadFile(t.dst + "/touched.txt"), check_time ? "abcd" : "ABCD");
    EXPECT_EQ(ReadFile(t.dst + "/sub/deeper/leaf.txt"), "leaf");
    EXPECT_EQ(MTime(t.dst + "/sub/deeper/leaf.txt"), kOldTime + 7);
    struct stat st;
    ASSERT_EQ(stat((t.dst + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const int copied = check_time ? 4 : 3;
    EXPECT_EQ(t.runner.Successes(), copied);
    EXPECT_EQ(t.runner.Failures(), 0);
    EXPECT_EQ(t.runner.BackupBytes(), 8 + 10 + 4 + (check_time ? 4 : 0));

    // An unchanged re-run copies nothing.
    ASSERT_TRUE(t.Sync());
    // The re-run finds every file equal, so Successes does not move.
    EXPECT_EQ(t.runner.Successes(), copied);
    EXPECT_EQ(Names(t.dst), (std::set<std::string>{"new.txt", "grown.txt", "same.txt",
                                                   "touched.txt", "sub"}));
  }
}

// With hide on, dot files and dot directories are not copied, and the backup's own .keep survives
// sync mode. With hide off, they are copied and .keep is deleted as something the source lacks.
TEST(BackupSyncTest, DotNamesFollowTheHideSetting) {
  for (bool hide : {true, false}) {
    SCOPED_TRACE(hide ? "hidden" : "shown");
    Trees t(Settings(true, hide, true));
    WriteFile(t.src + "/.profile", "p");
    mkdir((t.src + "/.cache").c_str(), 0755);
    WriteFile(t.src + "/.cache/c", "c");
    WriteFile(t.src + "/plain", "x");
    // A dot file only the backup has: sync mode may delete it only when
    // dot names take part.
    WriteFile(t.dst + "/.keep", "k");
    ASSERT_TRUE(t.Sync());
    EXPECT_EQ(Exists(t.dst + "/.profile"), !hide);
    EXPECT_EQ(Exists(t.dst + "/.cache/c"), !hide);
    EXPECT_EQ(Exists(t.dst + "/.keep"), hide);
    EXPECT_TRUE(Exists(t.dst + "/plain"));
  }
}

// In sync mode, a file and a whole tree that the source lacks are deleted; without sync mode they
// stay. A name the source still has keeps its backup, even when the source entry is a link or a
// pipe that is not copied. None of this counts as a failure.
TEST(BackupSyncTest, SyncModeDeletesWhatTheSourceLost) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "keep");
    Trees t(Settings(true, true, sync));
    WriteFile(t.src + "/kept", "k");
    WriteFile(t.dst + "/kept", "k");
    WriteFile(t.dst + "/gone", "g");
    mkdir((t.dst + "/old").c_str(), 0755);
    mkdir((t.dst + "/old/inner").c_str(), 0755);
    WriteFile(t.dst + "/old/inner/f", "f");
    // The source still has these names, only not as files or directories
    // that the listing returns: their backups stay.
    WriteFile(t.tmp.Sub("target"), "t");
    ASSERT_EQ(symlink(t.tmp.Sub("target").c_str(), (t.src + "/linked").c_str()), 0);
    WriteFile(t.dst + "/linked", "an older real file");
    ASSERT_EQ(mkfifo((t.src + "/pipe").c_str(), 0644), 0);
    mkdir((t.dst + "/pipe").c_str(), 0755);

    ASSERT_TRUE(t.Sync());
    EXPECT_EQ(Exists(t.dst + "/gone"), !sync);
    EXPECT_EQ(Exists(t.dst + "/old"), !sync);
    EXPECT_TRUE(Exists(t.dst + "/kept"));
    EXPECT_EQ(ReadFile(t.dst + "/linked"), "an older real file");
    EXPECT_TRUE(Exists(t.dst + "/pipe"));
    EXPECT_EQ(t.runner.Failures(), 0);
  }
}

// Neither the directory link nor the file link is copied or followed, so nothing from outside
// reaches the backup.
TEST(BackupSyncTest, LinksInTheSourceAreNotFollowed) {
  Trees t(Settings(true, true, false));
  const std::string outside = t.tmp.Sub("outside");
  mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/secret", "s");
  ASSERT_EQ(symlink(outside.c_str(), (t.src + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (t.src + "/filelink").c_str()), 0);
  WriteFile(t.src + "/real", "r");
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(Names(t.dst), std::set<std::string>{"real"});
}

// The destination's sub is a link to a directory outside. The pass does not descend through it,
// leaves outside empty and counts one failure, yet still returns true.
TEST(BackupSyncTest, ALinkInTheBackupIsNeverWalkedInto) {
  Trees t(Settings(true, true, false));
  const std::string outside = t.tmp.Sub("outside");
  mkdir(outside.c_str(), 0755);
  mkdir((t.src + "/sub").c_str(), 0755);
  WriteFile(t.src + "/sub/f", "f");
  ASSERT_EQ(symlink(outside.c_str(), (t.dst + "/sub").c_str()), 0);
  ASSERT_TRUE(t.Sync());
  EXPECT_TRUE(Names(outside).empty());
  EXPECT_EQ(t.runner.Failures(), 1);
}

// Only the missing destination counts a failure. The missing source, the null block and the set
// stop each return false while Failures stays 1. A stop that is set before the pass means nothing
// is copied.
TEST(BackupSyncTest, MissingDestinationOrStopEndsThePass) {
  Trees t(Settings(true, true, false));
  WriteFile(t.src + "/f", "f");
  EXPECT_FALSE(t.runner.SyncTree(t.src, t.tmp.Sub("missing"), t.block.data(), nullptr));
  EXPECT_EQ(t.runner.Failures(), 1);
  EXPECT_FALSE(t.runner.SyncTree(t.tmp.Sub("missing"), t.dst, t.block.data(), nullptr));
  EXPECT_FALSE(t.runner.SyncTree(t.src, t.dst, nullptr, nullptr));
  std::atomic<bool> stop{true};
  EXPECT_FALSE(t.Sync(&stop));
  EXPECT_TRUE(Names(t.dst).empty());
  EXPECT_EQ(t.runner.Failures(), 1);
}

// The part files start with a dot, yet they are removed whether dot names are hidden or not. This
// happens without sync mode, both in the top directory and in sub.
TEST(BackupSyncTest, LeftoverTemporaryFilesAreRemoved) {
  for (bool hide : {true, false}) {
    Trees t(Settings(true, hide, false));
    mkdir((t.src + "/sub").c_str(), 0755);
    WriteFile(t.src + "/a.txt", "a");
    mkdir((t.dst + "/sub").c_str(), 0755);
    WriteFile(t.dst + "/" + PartFileName("a.txt"), "half");
    WriteFile(t.dst + "/sub/" + PartFileName("gone.bin"), "half");
    ASSERT_TRUE(t.Sync());
    EXPECT_EQ(Names(t.dst), (std::set<std::string>{"a.txt", "sub"})) << hide;
    EXPECT_TRUE(Names(t.dst + "/sub").empty()) << hide;
  }
}

// The big file is 2 * kCopyBlock + 1000 bytes. A limit of kCopyBlock + 100 lets the first block
// through and makes the second write short. That counts one write failure and one failure, leaves
// the old backup as it was and leaves no part file behind. A set stop and a missing source each
// add one failure. The later successful copy keeps the 0640 mode of the file it replaces.
TEST(BackupCopyTest, AFailedCopyLeavesThePreviousBackup) {
  Trees t(Settings(true, true, false));
  const std::string big = Pattern(2 * KZ_BackupRunner::kCopyBlock + 1000);
  WriteFile(t.src + "/big.bin", big);
  WriteFile(t.dst + "/big.bin", "previous backup");
  WriteFile(t.src + "/small", "s");
  WriteFile(t.dst + "/small", "previous small");

  // The write fails after the first block.
  bool copied = true;
  {
    // The limit is process-wide, so the braces lift it right after the one copy.
    FileSizeLimit limit(KZ_BackupRunner::kCopyBlock + 100);
    ASSERT_TRUE(limit.ok());
    copied = t.runner.CopyFile(t.src + "/big.bin", t.dst + "/big.bin", t.block.data(), nullptr);
  }
  EXPECT_FALSE(copied);
  EXPECT_EQ(t.write_failures.load(), 1);
  EXPECT_EQ(t.runner.Failures(), 1);
  EXPECT_EQ(ReadFile(t.dst + "/big.bin"), "previous backup");

  // A stop before the next block.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(t.runner.CopyFile(t.src + "/small", t.dst + "/small", t.block.data(), &stop));
  EXPECT_EQ(ReadFile(t.dst + "/small"), "previous small");
  EXPECT_EQ(t.runner.Failures(), 2);
  EXPECT_EQ(Names(t.dst), (std::set<std::string>{"big.bin", "small"}));

  // Missing source.
  EXPECT_FALSE(t.runner.CopyFile(t.src + "/none", t.dst + "/none", t.block.data(), nullptr));
  EXPECT_EQ(t.runner.Failures(), 3);
  EXPECT_FALSE(Exists(t.dst + "/none"));

  // Then the copy goes through, with the old file's permissions.
  chmod((t.dst + "/big.bin").c_str(), 0640);
  ASSERT_TRUE(t.runner.CopyFile(t.src + "/big.bin", t.dst + "/big.bin", t.block.data(),
                                nullptr));
  EXPECT_EQ(ReadFile(t.dst + "/big.bin"), big);
  struct stat st;
  ASSERT_EQ(stat((t.dst + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(t.dst), (std::set<std::string>{"big.bin", "small"}));
}

// Both the backup's f and its part name are links to victim. The copy writes through neither of
// them, and f ends up as a regular file with the new contents.
TEST(BackupCopyTest, ACopyNeverWritesThroughALinkInTheBackup) {
  Trees t(Settings(true, true, false));
  const std::string victim = t.tmp.Sub("victim");
  WriteFile(victim, "untouched");
  WriteFile(t.src + "/f", "new contents");
  ASSERT_EQ(symlink(victim.c_str(), (t.dst + "/f").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (t.dst + "/" + PartFileName("f")).c_str()), 0);
  ASSERT_TRUE(t.runner.CopyFile(t.src + "/f", t.dst + "/f", t.block.data(), nullptr));
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadFile(t.dst + "/f"), "new contents");
  struct stat st;
  ASSERT_EQ(lstat((t.dst + "/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A part name is a dot, the name and ".zorva-part"; for example, report.txt gives
// .report.txt.zorva-part. Two 251-byte names that differ only in their last byte still give
// distinct part names of at most 255 bytes. IsPartFileName accepts every generated name and
// rejects names with no leading dot or with nothing before the suffix.
TEST(BackupCopyTest, PartNamesStayWithinTheNameLimit) {
  EXPECT_EQ(PartFileName("report.txt"), ".report.txt.zorva-part");
  const std::string a = std::string(250, 'x') + "a";
  const std::string b = std::string(250, 'x') + "b";
  EXPECT_LE(PartFileName(a).size(), 255u);
  EXPECT_NE(PartFileName(a), PartFileName(b));
  for (const std::string& n : {std::string("f"), a, std::string(255, 'y')}) {
    EXPECT_TRUE(IsPartFileName(PartFileName(n))) << n.size();
  }
  for (const char* n : {"report.txt", ".zorva-part", ".profile", "x.zorva-part"}) {
    EXPECT_FALSE(IsPartFileName(n)) << n;
  }
}

// Rows run in order on one runner, so "again" finds the copy made by the row before it. Types 1
// and 3 return false without making the file, and type 4 is refused. A missing source, a
// directory, an empty path or a set stop make nothing. Four rows succeed. IoBytes equals the one
// block alone, so the repeat and the same-path row add no bytes. None of the failures counts as a
// disk read or write failure.
TEST(BackupCopyJobTest, CopyJobTable) {
  TempDir tmp;
  KZ_BackupRunner runner;
  std::atomic<int64_t> reads{0}, writes{0};
  runner.SetDiskFailureCounters(&reads, &writes);
  const std::string exact = Pattern(KZ_BackupRunner::kCopyBlock);
  WriteFile(tmp.Sub("empty"), "");
  WriteFile(tmp.Sub("exact"), exact, kOldTime + 1);
  WriteFile(tmp.Sub("small"), "small");
  std::atomic<bool> stop{true};
  struct Case {
    const char* what;
    int type;
    std::string source, dest;
    const std::atomic<bool>* stop;
    bool ok;
    bool dest_made;
  } cases[] = {
      {"empty file", 0, tmp.Sub("empty"), tmp.Sub("empty.copy"), nullptr, true, true},
      {"one whole block", 0, tmp.Sub("exact"), tmp.Sub("exact.copy"), nullptr, true, true},
      {"again: already equal", 0, tmp.Sub("exact"), tmp.Sub("exact.copy"), nullptr, true, true},
      {"same text", 0, tmp.Sub("small"), tmp.Sub("small"), nullptr, true, true},
      {"type 1 dropped", 1, tmp.Sub("small"), tmp.Sub("t1"), nullptr, false, false},
      {"type 3 dropped", 3, tmp.Sub("small"), tmp.Sub("t3"), nullptr, false, false},
      {"type 4 refused", 4, tmp.Sub("small"), tmp.Sub("t4"), nullptr, false, false},
      {"no source", 0, tmp.Sub("none"), tmp.Sub("none.copy"), nullptr, false, false},
      {"source is a directory", 0, tmp.path(), tmp.Sub("dir.copy"), nullptr, false, false},
      {"empty path", 0, "", tmp.Sub("x"), nullptr, false, false},
      {"stopping", 0, tmp.Sub("small"), tmp.Sub("stopped"), &stop, false, false},
  };
  int64_t done = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(runner.RunCopyJob(c.type, tmp.path(), c.source, c.dest, c.stop), c.ok) << c.what;
    EXPECT_EQ(Exists(c.dest), c.dest_made) << c.what;
    if (c.ok) ++done;
  }
  EXPECT_EQ(runner.CopyJobsDone(), done);
  EXPECT_EQ(ReadFile(tmp.Sub("empty.copy")), "");
  EXPECT_EQ(ReadFile(tmp.Sub("exact.copy")), exact);
  EXPECT_EQ(MTime(tmp.Sub("exact.copy")), kOldTime + 1);
  EXPECT_EQ(runner.IoBytes(), static_cast<int64_t>(exact.size()));
  EXPECT_EQ(reads.load() + writes.load(), 0);
  // No part file is left in the directory after any of the rows.
  for (const std::string& n : Names(tmp.path())) EXPECT_FALSE(IsPartFileName(n)) << n;
}

// The 2 * kCopyBlock source hits the kCopyBlock + 100 limit on its second block. The result is one
// write failure, no job counted, the old destination kept and no part file left.
TEST(BackupCopyJobTest, AFailedJobLeavesThePreviousFile) {
  TempDir tmp;
  KZ_BackupRunner runner;
  std::atomic<int64_t> reads{0}, writes{0};
  runner.SetDiskFailureCounters(&reads, &writes);
  WriteFile(tmp.Sub("src"), Pattern(2 * KZ_BackupRunner::kCopyBlock));
  WriteFile(tmp.Sub("dst"), "previous");
  bool copied = true;
  {
    FileSizeLimit limit(KZ_BackupRunner::kCopyBlock + 100);
    ASSERT_TRUE(limit.ok());
    copied = runner.RunCopyJob(0, tmp.path(), tmp.Sub("src"), tmp.Sub("dst"), nullptr);
  }
  EXPECT_FALSE(copied);
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(runner.CopyJobsDone(), 0);
  EXPECT_EQ(ReadFile(tmp.Sub("dst")), "previous");
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"src", "dst"}));
}

// Prepare resolves the links and the trailing slash to the real directories and keeps those paths.
// Repointing d_link afterwards therefore does not change where the pass writes.
TEST(BackupScheduleTest, ConfiguredFoldersAreResolvedOnceWhenPrepared) {
  TempDir tmp;
  for (const char* d : {"s", "d", "elsewhere"}) mkdir(tmp.Sub(d).c_str(), 0755);
  WriteFile(tmp.Sub("s/f"), "data");
  ASSERT_EQ(symlink(tmp.Sub("s").c_str(), tmp.Sub("s_link").c_str()), 0);
  ASSERT_EQ(symlink(tmp.Sub("d").c_str(), tmp.Sub("d_link").c_str()), 0);
  KZ_BackupSettings s = Settings(true, true, false);
  s.source1 = tmp.Sub("s_link");
  s.dest1 = tmp.Sub("d_link/");
  KZ_BackupRunner runner;
  ASSERT_TRUE(runner.Prepare(s));
  EXPECT_EQ(runner.Settings().source1, tmp.Sub("s"));
  EXPECT_EQ(runner.Settings().dest1, tmp.Sub("d"));
  // The link pointed elsewhere after the start changes nothing.
  ASSERT_EQ(unlink(tmp.Sub("d_link").c_str()), 0);
  ASSERT_EQ(symlink(tmp.Sub("elsewhere").c_str(), tmp.Sub("d_link").c_str()), 0);
  runner.RunPass(nullptr);
  EXPECT_EQ(ReadFile(tmp.Sub("d/f")), "data");
  EXPECT_TRUE(Names(tmp.Sub("elsewhere")).empty());
}

// RunCopyJob keeps both ends under the area it is given. It refuses a source that is a link out, a
// source or destination reached through a directory link out, and either end lying outside. A
// relative link that resolves inside the area is followed, so f gets the contents of own.txt, and
// the outside files stay unchanged.
TEST(BackupCopyJobTest, JobsStayBeneathTheirArea) {
  TempDir tmp;
  const std::string area = tmp.Sub("area");
  const std::string outside = tmp.Sub("outside");
  for (const std::string& d : {area, area + "/in", outside}) mkdir(d.c_str(), 0755);
  WriteFile(area + "/own.txt", "own");
  WriteFile(outside + "/secret.txt", "secret");
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (area + "/out_file").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (area + "/out_dir").c_str()), 0);
  ASSERT_EQ(symlink("own.txt", (area + "/rel_file").c_str()), 0);
  KZ_BackupRunner runner;
  struct Case {
    const char* what;
    std::string source, dest;
    bool ok;
  } cases[] = {
      {"source is a link out", area + "/out_file", area + "/in/a", false},
      {"source behind a folder link", area + "/out_dir/secret.txt", area + "/in/b", false},
      {"destination behind a folder link", area + "/own.txt", area + "/out_dir/c", false},
      {"destination outside the area", area + "/own.txt", outside + "/d", false},
      {"source outside the area", outside + "/secret.txt", area + "/in/e", false},
      {"a link that stays inside", area + "/rel_file", area + "/in/f", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner.RunCopyJob(0, area, c.source, c.dest, nullptr), c.ok) << c.what;
  }
  EXPECT_EQ(Names(area + "/in"), std::set<std::string>{"f"});
  EXPECT_EQ(ReadFile(area + "/in/f"), "own");
  EXPECT_EQ(Names(outside), std::set<std::string>{"secret.txt"});
  EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret");
}
