// The backup-area commands against a server in this process: the backup
// request, the mode report, directory tests and preparation, bookmarks and
// the copy jobs of the io thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "base/clock.h"
#include "ext/backup_commands.h"
#include "support/dir_names.h"
#include "support/fake_services.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_accounts.h"

namespace {

// True only when stat succeeds and reports a directory; stat follows links, so a link to a
// directory also counts.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The ofstream is a temporary that closes at the end of its statement, so the bytes are flushed
// before utime sets both times. A flush after utime would move the modification time away from the
// value that copy checks compare against.
void WriteFile(const std::string& path, const std::string& bytes, time_t mtime) {
  std::ofstream(path, std::ios::binary) << bytes;
  struct utimbuf t;
  t.actime = t.modtime = mtime;
  utime(path.c_str(), &t);
}

// A missing or unreadable file reads as an empty string, so comparing with "" cannot tell a
// missing file from an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits up to 5 s for a file with exactly these bytes.
bool WaitForFile(const std::string& path, const std::string& bytes) {
  // The loop runs 500 rounds of 10 ms. The bytes are read only once the size matches, so a copy
  // that is still short keeps the loop waiting. Once the size matches the answer is final, and
  // differing bytes return false at once.
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == bytes.size()) {
      return ReadFile(path) == bytes;
    }
    SleepMs(10);
  }
  return false;
}

// The tests below find joe's backup-mode files under backup_, and the ADIR and RCPY checks read
// them straight from disk.
class BackupCommandTest : public ServerTest {
 protected:
  // Extra settings are appended after the log-level line, so a test can add whole INI sections.
  // The directories exist before the server starts, and docs is shared as share 0. docs_, backup_
  // and admin_backup_ are set only here, so they stay empty until Start has run.
  void Start(const std::string& settings = std::string()) {
    ServerSetup setup;
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs", "docs/sub", "backup", "backup/2026", "backup/inbox", "adminbackup"};
    setup.shares = "0*docs*{dir}/docs\n";
    setup.accounts = RootAndJoeAccounts("Backup_dir={dir}/backup\n",
                                        "Backup_dir={dir}/adminbackup\n");
    ServerTest::Start(setup);
    docs_ = Path("docs");
    backup_ = Path("backup");
    admin_backup_ = Path("adminbackup");
  }

  std::string docs_;
  std::string backup_;
  std::string admin_backup_;
};

struct Exchange {
  std::string line;
  std::string reply;
};

// Lines run in order on one session, so an earlier CWD changes what later lines see. Each failed
// check names its command line.
void Expect(FtpTestClient& c, const std::vector<Exchange>& script) {
  for (const Exchange& e : script) EXPECT_EQ(c.Command(e.line), e.reply) << e.line;
}

}  // namespace

// CKUP answers the access level and then four flags. Logging in as joe.BACK turns the first flag
// on, and root turns the last one on. BKUP gives joe the same reply as an unknown command and
// leaves no request behind.
TEST_F(BackupCommandTest, BackupRequestAndModeReport) {
  Start();
  auto joe = LoggedIn("joe", "joepw");
  EXPECT_EQ(joe->Command("BKUP"), "550 unknown command\r\n");
  EXPECT_FALSE(server_->Backup().Requested());
  EXPECT_EQ(joe->Command("CKUP"), "200 access level:2 0 0 0 0\r\n");
  auto joe_backup = LoggedIn("joe.BACK", "joepw");
  EXPECT_EQ(joe_backup->Command("CKUP"), "200 access level:2 1 0 0 0\r\n");
  auto admin = LoggedIn("root", "rootpw");
  EXPECT_EQ(admin->Command("CKUP"), "200 access level:9 0 0 0 1\r\n");
  EXPECT_EQ(admin->Command("BKUP"), "200 done\r\n");
  EXPECT_TRUE(server_->Backup().Requested());
}

// The first check after start runs a pass with no request. The second check is neither due by the
// hour nor requested, so Passes stays 1 until BKUP. Successes reaches 2 because "first" already
// has the same size and time in the destination and is not copied again on the second pass.
TEST_F(BackupCommandTest, TheFirstCheckBacksUpAndARequestRunsAtTheNextOne) {
  TempDir pair;
  const std::string source = pair.Sub("source"), dest = pair.Sub("dest");
  mkdir(source.c_str(), 0755);
  mkdir(dest.c_str(), 0755);
  WriteFile(source + "/first", "1", 1600000000);
  // The backup hour is put half a day away: at that hour the second check
  // below would be due by the schedule alone.
  const time_t now = time(nullptr);
  struct tm local;
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  // For example, at 9 local time the backup hour becomes 21, and at 15 it becomes 3.
  Start("[Zorva_backup]\nEnable_backup=1\nBackup_source_1=" + source +
        "\nBackup_dest_1=" + dest +
        "\nBackup_exectime=" + std::to_string((local.tm_hour + 12) % 24) + "\n");
  KZ_BackupRunner& backup = server_->Backup();
  ASSERT_TRUE(backup.Ready());
  server_->TimerAdvance(KZ_ZFtpSvr::kBackupTickMs);
  // Waits up to about 5 s until one pass is counted and the runner is idle again.
  for (int i = 0; i < 5000 && (backup.Passes() < 1 || backup.Running()); ++i) SleepMs(1);
  EXPECT_EQ(ReadFile(dest + "/first"), "1");

  // Not due again by the schedule; the request makes the next check run.
  WriteFile(source + "/second", "2", 1600000000);
  server_->TimerAdvance(KZ_ZFtpSvr::kBackupTickMs);
  // This is checked straight after the tick: a check that starts nothing leaves the count
  // unchanged at once, so no wait is needed.
  EXPECT_EQ(backup.Passes(), 1);
  auto admin = LoggedIn("root", "rootpw");
  EXPECT_EQ(admin->Command("BKUP"), "200 done\r\n");
  server_->TimerAdvance(KZ_ZFtpSvr::kBackupTickMs);
  for (int i = 0; i < 5000 && (backup.Passes() < 2 || backup.Running()); ++i) SleepMs(1);
  EXPECT_EQ(ReadFile(dest + "/second"), "2");
  // The request is cleared by the check it triggered.
  EXPECT_FALSE(backup.Requested());
  EXPECT_EQ(backup.Successes(), 2);
}

// With no argument, EDIR tests the current directory; otherwise it tests a single name inside it.
// Separators, "..", "/", ":" and control bytes are refused before any lookup. A 255-byte name is
// still looked up while 256 bytes is refused, so the name limit sits at 255. After CWD /2026, the
// same "2026" is looked up inside /2026 and is not found.
TEST_F(BackupCommandTest, EdirTestsDirectories) {
  Start();
  auto joe = LoggedIn("joe.BACK", "joepw");
  Expect(*joe, {
                   {"EDIR", "200 vdir exist\r\n"},
                   {"EDIR 2026", "200 vdir exist\r\n"},
                   {"EDIR nothing", "500 not exist\r\n"},
                   {"EDIR a/b", "500 unsafe parameter\r\n"},
                   {"EDIR ..", "500 unsafe parameter\r\n"},
                   {"EDIR /", "500 unsafe parameter\r\n"},
                   {"EDIR a:b", "500 unsafe parameter\r\n"},
                   {"EDIR x\x01y", "500 unsafe parameter\r\n"},
                   {"EDIR " + std::string(255, 'd'), "500 not exist\r\n"},
                   {"EDIR " + std::string(256, 'd'), "500 unsafe parameter\r\n"},
                   {"CWD /2026", "250 \"/2026\" is current working directory\r\n"},
                   {"EDIR", "200 vdir exist\r\n"},
                   {"EDIR 2026", "500 not exist\r\n"},
               });
  // Share mode: the root has no real directory.
  auto share = LoggedIn("joe", "joepw");
  // In share mode, "docs" at the root is a share rather than a real directory, so EDIR finds it
  // only after a CWD into it.
  Expect(*share, {
                     {"EDIR", "500 not exist\r\n"},
                     {"EDIR docs", "500 not exist\r\n"},
                     {"CWD /docs", "250 \"/docs\" is current working directory\r\n"},
                     {"EDIR", "200 vdir exist\r\n"},
                     {"EDIR sub", "200 vdir exist\r\n"},
                 });
}

// SAVS stores the current directory and an optional file name for the account, not for the
// session. LDIR answers 201 when a file name is stored with the directory and 200 when none is.
// LFIL answers 450 when no name is stored.
TEST_F(BackupCommandTest, BookmarksBelongToTheAccount) {
  Start();
  auto joe = LoggedIn("joe", "joepw");
  Expect(*joe, {
                   {"LDIR", "450 no dir found\r\n"},
                   {"LFIL", "450 no dir found\r\n"},
                   {"CWD /docs/sub", "250 \"/docs/sub\" is current working directory\r\n"},
                   {"SAVS report.pdf", "200 command ok\r\n"},
                   {"LDIR", "201 /docs/sub\r\n"},
                   {"LFIL", "200 report.pdf\r\n"},
               });
  // Another session of the same account sees them; it saves without a
  // name, which drops the name saved with the earlier directory.
  auto again = LoggedIn("joe", "joepw");
  Expect(*again, {
                     {"LDIR", "201 /docs/sub\r\n"},
                     {"CWD /docs", "250 \"/docs\" is current working directory\r\n"},
                     {"SAVS", "200 command ok\r\n"},
                     {"LDIR", "200 /docs\r\n"},
                     {"LFIL", "450 no dir found\r\n"},
                 });
  // Names that are not plain file names are not kept.
  for (const std::string& bad : {std::string("a/b"), std::string(".."), std::string("a\rb"),
                                 std::string("x\x7fy"), std::string(1000, 'n')}) {
    // Each refused name still answers 200 and stores the directory, but leaves LFIL with nothing
    // to report.
    EXPECT_EQ(joe->Command("SAVS " + bad), "200 command ok\r\n");
    EXPECT_EQ(joe->Command("LFIL"), "450 no dir found\r\n") << bad.size();
  }
  // The loop above dropped a 1000-byte name, and this 999-byte name is kept, so the file-name
  // limit is 999 bytes.
  EXPECT_EQ(joe->Command("SAVS " + std::string(999, 'n')), "200 command ok\r\n");
  EXPECT_EQ(joe->Command("LFIL"), "200 " + std::string(999, 'n') + "\r\n");
  // At the root both are emptied.
  Expect(*joe, {
                   {"CWD /", "250 \"/\" is current working directory\r\n"},
                   {"SAVS name", "200 command ok\r\n"},
                   {"LDIR", "450 no dir found\r\n"},
                   {"LFIL", "450 no dir found\r\n"},
               });
  // Bookmark commands are refused in backup mode, even for the same account.
  auto joe_backup = LoggedIn("joe.BACK", "joepw");
  EXPECT_EQ(joe_backup->Command("LDIR"), "550 must not be backup mode\r\n");
  EXPECT_EQ(joe_backup->Command("SAVS x"), "550 must not be backup mode\r\n");
}

// ADIR makes the named directory inside the current one, with four fixed subdirectories, and gives
// it mode 0700. Repeating it succeeds and only remakes what is missing. Refused names leave the
// current directory unchanged, a regular file with the same name gives a failure, and share mode
// refuses the command.
TEST_F(BackupCommandTest, AdirPreparesMediaDirectories) {
  Start();
  auto joe = LoggedIn("joe.BACK", "joepw");
  const std::set<std::string> media = {"__doc__", "__pict__", "__media__", "__other__"};
  EXPECT_EQ(joe->Command("ADIR photos"), "200 done\r\n");
  EXPECT_EQ(Names(backup_ + "/photos"), media);
  EXPECT_EQ(joe->Command("ADIR photos"), "200 done\r\n");
  // A subdirectory that went missing is made again.
  rmdir((backup_ + "/photos/__pict__").c_str());
  EXPECT_EQ(joe->Command("ADIR photos"), "200 done\r\n");
  EXPECT_EQ(Names(backup_ + "/photos"), media);
  struct stat st;
  ASSERT_EQ(stat((backup_ + "/photos").c_str(), &st), 0);
  // Only the new directory's own mode is checked here, not the modes of its subdirectories.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(joe->Command("CWD /2026"), "250 \"/2026\" is current working directory\r\n");
  EXPECT_EQ(joe->Command("ADIR trip"), "200 done\r\n");
  EXPECT_EQ(Names(backup_ + "/2026/trip"), media);

  const std::set<std::string> before = Names(backup_ + "/2026");
  Expect(*joe, {
                   {"ADIR", "450 bad parameter\r\n"},
                   {"ADIR a/b", "450 unsafe parameter\r\n"},
                   {"ADIR /", "450 unsafe parameter\r\n"},
                   {"ADIR ..", "450 unsafe parameter\r\n"},
                   {"ADIR a|b", "450 unsafe parameter\r\n"},
                   {"ADIR a\x1b" "b", "450 unsafe parameter\r\n"},
                   {"ADIR " + std::string(256, 'x'), "450 unsafe parameter\r\n"},
               });
  // None of the refused forms made anything under /2026.
  EXPECT_EQ(Names(backup_ + "/2026"), before);

  WriteFile(backup_ + "/2026/taken", "a file", 1600000000);
  EXPECT_EQ(joe->Command("ADIR taken"), "450 failed to make directory\r\n");

  auto share = LoggedIn("joe", "joepw");
  EXPECT_EQ(share->Command("ADIR photos2"), "550 must be in backup mode\r\n");
  EXPECT_FALSE(IsDir(backup_ + "/photos2"));
}

// With Command_protect=2, unsigned ADIR and RCPY are refused before they act: no directory is made
// and no job is queued. CKUP still answers, so it is not protected at this setting.
TEST_F(BackupCommandTest, ProtectedCommandsNeedTheirSignature) {
  Start("[Zorva_option]\nCommand_protect=2\n");
  auto joe = LoggedIn("joe.BACK", "joepw");
  EXPECT_EQ(joe->Command("ADIR guarded"), "550 command protect fail\r\n");
  EXPECT_FALSE(IsDir(backup_ + "/guarded"));
  EXPECT_EQ(joe->Command("RCPY 0*/2026/x"), "550 command protect fail\r\n");
  EXPECT_EQ(server_->IoJobCount(), 0u);
  EXPECT_EQ(joe->Command("CKUP"), "200 access level:2 1 0 0 0\r\n");
}

// The argument is a task type, a '*', then an absolute path. The type is checked first: 7 and -2
// are unknown, -1 needs an administrator, and 4 and 5 are unsupported. Next comes the form: a
// missing '*', a type with trailing letters, a relative path, ".." or an empty segment. Last is
// the file name: the root, a trailing slash, a control byte or 256 bytes. No case queues a job or
// writes a file.
TEST_F(BackupCommandTest, RcpyRefusals) {
  Start();
  auto joe = LoggedIn("joe.BACK", "joepw");
  Expect(*joe, {
                   {"RCPY 7*/2026/a", "500 unkown task type\r\n"},
                   {"RCPY -2*/2026/a", "500 unkown task type\r\n"},
                   {"RCPY -1*/x", "500 need admin account\r\n"},
                   {"RCPY 4*/2026/a", "450 unsupport command\r\n"},
                   {"RCPY 5*/2026/a", "450 unsupport command\r\n"},
                   {"RCPY 0/2026/a", "500 bad parameters\r\n"},
                   {"RCPY x*/2026/a", "500 bad parameters\r\n"},
                   {"RCPY 1x*/2026/a", "500 bad parameters\r\n"},
                   {"RCPY *", "500 bad parameters\r\n"},
                   {"RCPY 0*2026/a", "500 bad parameters\r\n"},
                   {"RCPY 0*/2026/../a", "500 bad parameters\r\n"},
                   {"RCPY 0*/2026//a", "500 bad parameters\r\n"},
                   {"RCPY 0*/", "500 unsafe pathfile\r\n"},
                   {"RCPY 0*/2026/", "500 unsafe pathfile\r\n"},
                   {"RCPY 0*/2026/a\x01" "b", "500 unsafe pathfile\r\n"},
                   {"RCPY 1*/2026/" + std::string(256, 'f'), "500 unsafe pathfile\r\n"},
               });
  EXPECT_EQ(server_->IoJobCount(), 0u);
  EXPECT_EQ(Names(backup_ + "/2026"), std::set<std::string>());
  auto share = LoggedIn("joe", "joepw");
  EXPECT_EQ(share->Command("RCPY 0*/2026/a"), "550 must be in backup mode\r\n");
}

// RCPY 0 copies a file from the backup area into the current directory under its base name and
// keeps its modification time. Spaces around the type, the '*' and the path are trimmed.
TEST_F(BackupCommandTest, RcpyCopiesIntoTheCurrentDirectory) {
  Start();
  const std::string exact(524288, 'e');
  WriteFile(backup_ + "/2026/report.txt", "quarterly figures", 1600000000);
  WriteFile(backup_ + "/2026/empty", "", 1600000001);
  WriteFile(backup_ + "/2026/block.bin", exact, 1600000002);
  auto joe = LoggedIn("joe.BACK", "joepw");
  Expect(*joe, {
                   {"CWD /inbox", "250 \"/inbox\" is current working directory\r\n"},
                   {"RCPY 0*/2026/report.txt", "200 command done\r\n"},
                   {"RCPY 0 * /2026/empty ", "200 command done\r\n"},
                   {"RCPY 0*/2026/block.bin", "200 command done\r\n"},
               });
  EXPECT_TRUE(WaitForFile(backup_ + "/inbox/report.txt", "quarterly figures"));
  EXPECT_TRUE(WaitForFile(backup_ + "/inbox/empty", ""));
  EXPECT_TRUE(WaitForFile(backup_ + "/inbox/block.bin", exact));
  // The files can reach their final bytes before CopyJobsDone moves, so the count is waited for
  // separately.
  for (int i = 0; i < 500 && server_->Backup().CopyJobsDone() < 3; ++i) SleepMs(10);
  EXPECT_EQ(server_->Backup().CopyJobsDone(), 3);
  struct stat st;
  ASSERT_EQ(stat((backup_ + "/inbox/block.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000002);
  EXPECT_EQ(Names(backup_ + "/inbox"),
            (std::set<std::string>{"report.txt", "empty", "block.bin"}));

  // Tasks 1 to 3 are queued and then dropped.
  EXPECT_EQ(joe->Command("RCPY 1*/2026/report.txt"), "200 command done\r\n");
  EXPECT_EQ(joe->Command("RCPY 2*/2026"), "200 command done\r\n");
  // This waits for the list to empty, then 50 ms more, so any file a dropped job might write has
  // time to appear before the listing is compared.
  for (int i = 0; i < 500 && server_->IoJobCount() > 0; ++i) SleepMs(10);
  SleepMs(50);
  EXPECT_EQ(Names(backup_ + "/inbox"),
            (std::set<std::string>{"report.txt", "empty", "block.bin"}));
}

namespace {

// A job runner that holds the io thread until released.
std::atomic<bool> g_held{false};
// Both flags are atomics because the io thread writes g_held and reads g_release, while the test
// thread does the opposite.
std::atomic<bool> g_release{false};
// Spins in 1 ms steps for at most about 30 s, so a test that never releases it cannot hold the io
// thread forever.
void HoldingRunner(KZ_ZFtpSvr*, const KZ_IoJob&) {
  g_held = true;
  for (int i = 0; i < 30000 && !g_release.load(); ++i) SleepMs(1);
}

}  // namespace

// Trace: the io thread takes the first job and holds it, which leaves the list empty. f0 to f255
// then fill it to 256, and the 257th gets a 500 reply. The administrator's RCPY -1 empties the
// list, after which a job is accepted again.
TEST_F(BackupCommandTest, TheJobListHoldsAtMost256Jobs) {
  Start();
  // Globals keep their values between tests in one process, so they are reset before the runner is
  // installed.
  g_held = false;
  g_release = false;
  server_->SetIoJobRunner(HoldingRunner);
  auto joe = LoggedIn("joe.BACK", "joepw");
  EXPECT_EQ(joe->Command("RCPY 1*/2026/first"), "200 command done\r\n");
  for (int i = 0; i < 5000 && !g_held.load(); ++i) SleepMs(1);
  ASSERT_TRUE(g_held.load());
  // The io thread holds the first job; 256 more fill the list.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(joe->Command("RCPY 1*/2026/f" + std::to_string(i)), "200 command done\r\n") << i;
  }
  EXPECT_EQ(joe->Command("RCPY 1*/2026/one_too_many"), "500 command done\r\n");
  EXPECT_EQ(server_->IoJobCount(), 256u);

  auto admin = LoggedIn("root.BACK", "rootpw");
  EXPECT_EQ(admin->Command("RCPY -1*/"), "200 command done\r\n");
  EXPECT_EQ(server_->IoJobCount(), 0u);
  EXPECT_EQ(joe->Command("RCPY 1*/2026/again"), "200 command done\r\n");
  // Releasing lets the held job return, so the io thread is free again when the test ends.
  g_release = true;
}

// RCPY over a recording stand-in of the service, no server: the job it
// hands to the io queue (both ends beneath the backup directory, the
// destination in the current directory), the queue's refusal, and the
// administrator's clearing of the queue.
TEST(BackupCommandsWithoutServer, RcpyQueuesTheCopyItDescribes) {
  // Each case uses a fresh FakeServices with a logged-in backup session rooted at /b and standing
  // in /inbox. The queued source is the root plus the path. The destination is the root plus the
  // current directory plus the base name, or just the current directory for types 2 and 3. A
  // refused enqueue still records the job and only turns the reply into 500. The administrator's
  // -1 queues nothing and logs "io jobs cleared" before the reply.
  struct Case {
    const char* argument;
    bool admin;
    bool enqueue_accepts;
    const char* reply;
    int type;  // of the queued job, -1 for none
    const char* source;
    const char* dest;
    const char* event;  // besides the reply, or nullptr
  } cases[] = {
      {"1*/2026/report.txt", false, true, "200 command done\r\n", 1, "/b/2026/report.txt",
       "/b/inbox/report.txt", nullptr},
      {" 0 * /2026/a.txt ", false, true, "200 command done\r\n", 0, "/b/2026/a.txt",
       "/b/inbox/a.txt", nullptr},
      {"3*/2026", false, true, "200 command done\r\n", 3, "/b/2026", "/b/inbox", nullptr},
      {"2*/2026", false, false, "500 command done\r\n", 2, "/b/2026", "/b/inbox", nullptr},
      {"-1*/x", true, true, "200 command done\r\n", -1, "", "", "io jobs cleared"},
      {"-1*/x", false, true, "500 need admin account\r\n", -1, "", "", nullptr},
  };
  for (const Case& c : cases) {
    FakeServices services;
    services.session.logged_in = 1;
    services.session.backup_login = 1;
    services.session.admin = c.admin ? 1 : 0;
    services.session.share_root = "/b";
    services.session.current_dir = "/inbox";
    services.enqueue_accepts = c.enqueue_accepts;
    // Run is expected to return true for every case, refusals included.
    EXPECT_TRUE(services.Run(CmdRcpy, c.argument)) << c.argument;
    EXPECT_EQ(services.Replies(), std::vector<std::string>{c.reply}) << c.argument;
    if (c.type < 0) {
      EXPECT_TRUE(services.jobs.empty()) << c.argument;
    } else {
      ASSERT_EQ(services.jobs.size(), 1u) << c.argument;
      EXPECT_EQ(services.jobs[0].type, c.type) << c.argument;
      EXPECT_EQ(services.jobs[0].root, "/b") << c.argument;
      EXPECT_EQ(services.jobs[0].source, c.source) << c.argument;
      EXPECT_EQ(services.jobs[0].dest, c.dest) << c.argument;
    }
    std::vector<std::string> expected;
    if (c.event != nullptr) expected.push_back(c.event);
    expected.push_back(std::string("reply ") + c.reply);
    EXPECT_EQ(services.events, expected) << c.argument;
  }
}
