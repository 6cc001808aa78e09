// MKD, RMD, DELE, RNAM, MFMT and the size and time queries against a server
// in this process, with their effects on disk; the queries and the reach
// check also over the fake services, without a server.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "ftp/file_commands.h"
#include "support/fake_services.h"
#include "support/file_service_fixture.h"
#include "support/temp_dir.h"

namespace {

// Runs a server in this process over the fixture's area. docs_ is readable by joe, and backup_ is
// where joe's backup-mode session works.
class FileCommandTest : public FileServiceTest {
 protected:
  // The backup-mode session of user (looked up after its login reply, so the
  // worker's writes are visible here).
  KZ_FtpSession* BackupSessionOf(const char* user) {
    // Scans every slot in both families, since the test cannot tell which one the login took. A
    // null return means no logged-in backup-mode session has that user name.
    for (int slot = 0; slot < server_->MaxUsers(); ++slot) {
      for (bool ipv6 : {false, true}) {
        KZ_FtpSession* s = server_->Session(slot, ipv6);
        if (s != nullptr && s->in_use.load() && s->logged_in && s->backup_login &&
            strcmp(s->user_name, user) == 0) {
          return s;
        }
      }
    }
    return nullptr;
  }
  // Returns the permission bits of path, or -1 when stat fails.
  static int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

struct Case {
  const char* line;
  const char* reply;
};

}  // namespace

// A login as plain joe is not in backup mode, so every change is refused with the backup-mode
// reply and the files keep their contents and times. Logging in as joe.back gives the backup-mode
// session that BackupSessionOf("joe") finds.
TEST_F(FileCommandTest, ChangesNeedBackupModeQueriesDoNot) {
  Start();
  auto c = LoggedIn("joe", "joepw");
  ASSERT_EQ(c->Command("CWD docs"), "250 \"/docs\" is current working directory\r\n");
  for (const char* line : {"MKD x", "RMD sub", "XRMD sub", "DELE a.txt", "RNAM a.txt|b.txt",
                           "RNFR a.txt", "RNTO b.txt", "MFMT 20240101000000 a.txt"}) {
    EXPECT_EQ(c->Command(line), "550 must be in backup mode\r\n") << line;
  }
  EXPECT_TRUE(Exists(docs_ + "/a.txt"));
  EXPECT_TRUE(IsDir(docs_ + "/sub"));
  EXPECT_FALSE(Exists(docs_ + "/x"));
  EXPECT_EQ(MTime(docs_ + "/a.txt"), kFixedTime);

  struct stat st;
  ASSERT_EQ(stat((docs_ + "/a.txt").c_str(), &st), 0);
  // The SIZT reply carries the size, the status-change time and the modification time, so the
  // expected text is built from stat.
  const std::string sizt = "201 5 " + std::to_string(st.st_ctime) + " 1600000000\r\n";
  // A relative name must lie in the current directory: sub/deep.txt is refused while
  // /docs/sub/deep.txt answers, and ./ is accepted. A directory gets each query's own not-exist
  // reply, 450, 550 or 500. Paths escaping the share and wildcards are refused.
  const Case cases[] = {
      {"SIZE a.txt", "213 5\r\n"},
      {"SIZE ./a.txt", "213 5\r\n"},
      {"SIZE /docs/sub/deep.txt", "213 4\r\n"},
      {"SIZE link.txt", "213 5\r\n"},
      {"MDTM a.txt", "213 1600000000\r\n"},
      {"SIZT a.txt", sizt.c_str()},
      {"SIZE sub", "450 file not exist\r\n"},
      {"MDTM sub", "550 file not exist\r\n"},
      {"SIZT sub", "500 file not exist\r\n"},
      {"SIZE missing", "450 file not exist\r\n"},
      {"MDTM missing", "550 file not exist\r\n"},
      {"SIZE sub/deep.txt", "450 bad parameters\r\n"},
      {"SIZE /vault/gold.txt", "450 bad parameters\r\n"},
      {"SIZE /docs/../vault/gold.txt", "450 bad parameters\r\n"},
      {"MDTM a*", "450 bad parameters\r\n"},
      {"SIZT", "450 bad parameters\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  ASSERT_EQ(c->Command("CWD /"), "250 \"/\" is current working directory\r\n");
  EXPECT_EQ(c->Command("SIZE docs"), "450 bad parameters\r\n") << "the root holds no files";

  // The px account gets "unknown command" even for a path joe may read.
  auto proxy = LoggedIn("px", "pxpw");
  EXPECT_EQ(proxy->Command("SIZE /docs/a.txt"), "550 unknown command\r\n");
}

// Accepted forms are a plain name, hex|name where the hex part becomes the directory's
// modification time, an absolute path whose parent exists, and ./name with the spaces after ./
// dropped. Only one level is made, so /none/b fails, and a second MKD of a name that exists fails
// too. "..." is an ordinary name.
TEST_F(FileCommandTest, MkdCreatesOneLevelInThreeNameForms) {
  Start();
  auto c = LoggedIn("joe.back", "joepw");
  const Case cases[] = {
      {"MKD photos", "200 command ok\r\n"},
      {"MKD photos", "500 command failed\r\n"},
      {"MKD 5f5e1000|stamped", "200 command ok\r\n"},
      {"MKD zz|unstamped", "200 command ok\r\n"},
      {"MKD photos|", "550 bad parameter for mkd\r\n"},
      {"MKD a/b", "550 bad parameter\r\n"},
      {"MKD /2026/b", "200 command ok\r\n"},
      {"MKD /2026/c/", "200 command ok\r\n"},
      {"MKD /none/b", "500 command failed\r\n"},
      {"MKD ./  spaced", "200 command ok\r\n"},
      {"MKD ./", "550 bad parameter\r\n"},
      {"MKD ./a/b", "550 bad parameter\r\n"},
      {"MKD", "550 bad parameter\r\n"},
      {"MKD /", "550 bad parameter\r\n"},
      {"MKD /.", "550 bad parameter\r\n"},
      {"MKD /./.", "550 bad parameter\r\n"},
      {"MKD ..", "550 bad parameter\r\n"},
      {"MKD /../x", "550 bad parameter\r\n"},
      {"MKD /a//b", "550 bad parameter\r\n"},
      {"MKD x*y", "550 bad parameter\r\n"},
      {"MKD ...", "200 command ok\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  for (const char* made : {"photos", "stamped", "unstamped", "2026/b", "2026/c", "spaced", "..."}) {
    EXPECT_TRUE(IsDir(backup_ + "/" + made)) << made;
  }
  // New directories get mode 0700.
  EXPECT_EQ(Mode(backup_ + "/photos"), 0700);
  EXPECT_EQ(MTime(backup_ + "/stamped"), 0x5f5e1000);
  // With zz before the bar the directory is still made, but it does not get the stamped time.
  EXPECT_NE(MTime(backup_ + "/unstamped"), 0x5f5e1000);
  EXPECT_FALSE(Exists(backup_ + "/a"));
  // Neither the refused a/b nor /../x left anything behind.
  EXPECT_FALSE(Exists(instance_->path() + "/x"));

  // After CWD, plain and ./ names resolve under /2026, and XRMD removes a directory like RMD.
  ASSERT_EQ(c->Command("CWD 2026"), "250 \"/2026\" is current working directory\r\n");
  EXPECT_EQ(c->Command("MKD inner"), "200 command ok\r\n");
  EXPECT_EQ(c->Command("XRMD inner"), "250 command ok\r\n");
  EXPECT_EQ(c->Command("MKD ./inner2"), "200 command ok\r\n");
  EXPECT_TRUE(IsDir(backup_ + "/2026/inner2"));
  EXPECT_FALSE(Exists(backup_ + "/2026/inner"));
}

// tree holds a subdirectory, two files and a link to docs_, and outside is a link to docs_ at the
// top. RMD removes a whole tree. A link to a directory and a plain file both fail, and every
// spelling of the root is refused.
TEST_F(FileCommandTest, RmdRemovesTreesButNeverTheRootOrALinkTarget) {
  Start();
  ASSERT_EQ(mkdir((backup_ + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((backup_ + "/tree/a").c_str(), 0755), 0);
  WriteFile(backup_ + "/tree/a/f.txt", "f");
  WriteFile(backup_ + "/tree/g.txt", "g");
  ASSERT_EQ(symlink(docs_.c_str(), (backup_ + "/tree/docs-link").c_str()), 0);
  ASSERT_EQ(symlink(docs_.c_str(), (backup_ + "/outside").c_str()), 0);
  auto c = LoggedIn("joe.back", "joepw");
  const Case cases[] = {
      {"RMD tree", "250 command ok\r\n"},
      {"RMD tree", "500 command failed\r\n"},
      {"RMD outside", "500 command failed\r\n"},
      {"RMD old.txt", "500 command failed\r\n"},
      {"RMD /", "550 bad parameter\r\n"},
      {"RMD /.", "550 bad parameter\r\n"},
      {"RMD /./", "550 bad parameter\r\n"},
      {"RMD /./.", "550 bad parameter\r\n"},
      {"RMD ..", "550 bad parameter\r\n"},
      {"RMD a/b", "550 bad parameter\r\n"},
      {"RMD", "550 bad parameter\r\n"},
      {"XRMD /2026/", "250 command ok\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  // tree went together with its inner link, while docs_ keeps its files, so the link inside was
  // removed without being followed.
  EXPECT_FALSE(Exists(backup_ + "/tree"));
  EXPECT_FALSE(Exists(backup_ + "/2026"));
  EXPECT_TRUE(Exists(backup_ + "/old.txt")) << "the backup directory was emptied";
  EXPECT_TRUE(Exists(backup_ + "/outside"));
  EXPECT_TRUE(Exists(docs_ + "/a.txt")) << "a link's target was removed";
  EXPECT_TRUE(Exists(docs_ + "/sub/deep.txt"));
}

// DELE takes a regular file or a link, and for a link it removes only the link. A directory
// answers "file not exist", and a relative path with a slash, a .. or a bar is refused.
TEST_F(FileCommandTest, DeleRemovesRegularFilesOnly) {
  Start();
  WriteFile(backup_ + "/2026/inner.txt", "i");
  ASSERT_EQ(symlink((docs_ + "/a.txt").c_str(), (backup_ + "/a-link").c_str()), 0);
  auto c = LoggedIn("joe.back", "joepw");
  const Case cases[] = {
      {"DELE old.txt", "250 success delete file\r\n"},
      {"DELE old.txt", "550 file not exist\r\n"},
      {"DELE 2026", "550 file not exist\r\n"},
      {"DELE /2026/inner.txt", "250 success delete file\r\n"},
      {"DELE 2026/x", "450 bad parameters\r\n"},
      {"DELE /2026/../a-link", "450 bad parameters\r\n"},
      {"DELE a|b", "450 bad parameters\r\n"},
      {"DELE", "450 bad parameters\r\n"},
      {"DELE a-link", "250 success delete file\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  EXPECT_FALSE(Exists(backup_ + "/old.txt"));
  EXPECT_FALSE(Exists(backup_ + "/2026/inner.txt"));
  EXPECT_TRUE(IsDir(backup_ + "/2026"));
  EXPECT_FALSE(Exists(backup_ + "/a-link"));
  EXPECT_TRUE(Exists(docs_ + "/a.txt")) << "the link went, not its target";
}

// RNAM takes old|new, each trimmed of surrounding spaces, and both must be plain names in the
// current directory. A slash, a .., or an empty or missing new name gets the usage reply. A
// missing source fails, and RNFR and RNTO point the client to RNAM.
TEST_F(FileCommandTest, RnamRenamesWithinTheCurrentDirectory) {
  Start();
  auto c = LoggedIn("joe.back", "joepw");
  const Case cases[] = {
      {"RNAM old.txt|new.txt", "200 command ok\r\n"},
      {"RNAM  new.txt | spaced name.txt ", "200 command ok\r\n"},
      {"RNAM 2026|2027", "200 command ok\r\n"},
      {"RNAM spaced name.txt|2027/x.txt", "550 oldfile|newfile\r\n"},
      {"RNAM spaced name.txt|..", "550 oldfile|newfile\r\n"},
      {"RNAM spaced name.txt|", "550 oldfile|newfile\r\n"},
      {"RNAM spaced name.txt", "550 oldfile|newfile\r\n"},
      {"RNAM missing|other", "550 command failed\r\n"},
      {"RNFR spaced name.txt", "550 please use RNAM oldname|newname\r\n"},
      {"RNTO x", "550 please use RNAM oldname|newname\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  EXPECT_FALSE(Exists(backup_ + "/old.txt"));
  EXPECT_TRUE(Exists(backup_ + "/spaced name.txt"));
  EXPECT_TRUE(IsDir(backup_ + "/2027"));
  // In a subdirectory, a directory made there renames as well.
  ASSERT_EQ(c->Command("CWD 2027"), "250 \"/2027\" is current working directory\r\n");
  EXPECT_EQ(c->Command("MKD d"), "200 command ok\r\n");
  EXPECT_EQ(c->Command("RNAM d|e"), "200 command ok\r\n");
  EXPECT_TRUE(IsDir(backup_ + "/2027/e"));
}

// MFMT takes a YYYYMMDDhhmmss time read as UTC, then a path. Extra spaces are skipped, and an
// absolute path to a directory works.
TEST_F(FileCommandTest, MfmtSetsTheModificationTime) {
  Start();
  auto c = LoggedIn("joe.back", "joepw");
  // 30 February 2024 12:00:00 is 1 March 2024 12:00:00 UTC.
  EXPECT_EQ(c->Command("MFMT 20240230120000 old.txt"), "213 success reset modify time\r\n");
  EXPECT_EQ(MTime(backup_ + "/old.txt"), 1709294400);
  // MDTM reports the time MFMT just set.
  EXPECT_EQ(c->Command("MDTM old.txt"), "213 1709294400\r\n");
  EXPECT_EQ(c->Command("MFMT   20200913122640   /2026"), "213 success reset modify time\r\n");
  EXPECT_EQ(MTime(backup_ + "/2026"), kFixedTime);
  // A time before 1970 is 0, which leaves the file as it is.
  EXPECT_EQ(c->Command("MFMT 19000101000000 old.txt"), "213 success reset modify time\r\n");
  EXPECT_EQ(MTime(backup_ + "/old.txt"), 1709294400);
  // A short or non-numeric time is refused as a bad time, and a missing file fails when its time
  // is changed. The path cases fail the usual name checks, and none of these cases touches
  // old.txt.
  const Case cases[] = {
      {"MFMT", "450 bad parameters\r\n"},
      {"MFMT 20240101000000", "450 bad parameters\r\n"},
      {"MFMT 2024 old.txt", "450 bad parameters of time\r\n"},
      {"MFMT yesterday old.txt", "450 bad parameters of time\r\n"},
      {"MFMT 20240101000000 missing", "550 failed to reset modify time\r\n"},
      {"MFMT 20240101000000 2026/x", "450 bad parameters\r\n"},
      {"MFMT 20240101000000 /../old.txt", "450 bad parameters\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  EXPECT_EQ(MTime(backup_ + "/old.txt"), 1709294400);
}

// Command_protect=2 demands a signature for MKD, RMD, DELE and RNAM, while SIZE and MFMT run
// without one.
TEST_F(FileCommandTest, ProtectedCommandsNeedTheAnnouncedSignature) {
  Start("[Zorva_option]\nCommand_protect=2\n");
  auto c = LoggedIn("joe.back", "joepw");
  for (const char* line : {"MKD p", "RMD 2026", "DELE old.txt", "RNAM old.txt|x.txt"}) {
    EXPECT_EQ(c->Command(line), "550 command protect fail\r\n") << line;
  }
  EXPECT_FALSE(Exists(backup_ + "/p"));
  EXPECT_TRUE(IsDir(backup_ + "/2026"));
  EXPECT_TRUE(Exists(backup_ + "/old.txt"));
  EXPECT_EQ(c->Command("SIZE old.txt"), "213 8\r\n") << "queries are not protected";
  EXPECT_EQ(c->Command("MFMT 20240101000000 old.txt"), "213 success reset modify time\r\n");

  // A signature over the whole argument with kind 3 lets one command through.
  KZ_FtpSession* s = BackupSessionOf("joe");
  ASSERT_NE(s, nullptr);
  // Writes the announcement straight into the worker's session: the active flag, kind, key,
  // counter and salt, plus the signature ProtectSignature computes from them and the exact
  // argument. It is set again before each command it should let through.
  auto announce = [&](const char* argument, int kind) {
    s->protect_active = 1;
    s->protect_kind = kind;
    snprintf(s->protect_key, sizeof(s->protect_key), "%s", "session-key");
    s->protect_counter = 7;
    s->protect_salt = 0x5a1f;
    std::string signature = ProtectSignature(argument, "session-key", kind, 7, 0x5a1f);
    snprintf(s->protect_signature, sizeof(s->protect_signature), "%s", signature.c_str());
  };
  announce("5f5e1000|signed", 3);
  EXPECT_EQ(c->Command("MKD 5f5e1000|signed"), "200 command ok\r\n");
  EXPECT_EQ(MTime(backup_ + "/signed"), 0x5f5e1000);
  // The MKD spent the announcement, so the next protected command fails.
  EXPECT_EQ(c->Command("RMD signed"), "550 command protect fail\r\n") << "used only once";
  announce("signed", 1);
  EXPECT_EQ(c->Command("RMD signed"), "550 command protect fail\r\n") << "kind 1 is not kind 3";
  announce("old.txt|x.txt", 3);
  EXPECT_EQ(c->Command("RNAM old.txt|x.txt"), "200 command ok\r\n");
  EXPECT_TRUE(Exists(backup_ + "/x.txt"));
}

// At level 1, commands run without a signature until the session's protect_active is set. From
// then on, RMD without one is refused and the directory stays.
TEST_F(FileCommandTest, ProtectionLevelOneOnlyWhenTheSessionSwitchedItOn) {
  Start("[Zorva_option]\nCommand_protect=1\n");
  auto c = LoggedIn("joe.back", "joepw");
  EXPECT_EQ(c->Command("MKD open"), "200 command ok\r\n");
  KZ_FtpSession* s = BackupSessionOf("joe");
  ASSERT_NE(s, nullptr);
  s->protect_active = 1;
  EXPECT_EQ(c->Command("RMD open"), "550 command protect fail\r\n");
  EXPECT_TRUE(IsDir(backup_ + "/open"));
}

// Extend_security adds a reach check. Paths inside the backup area pass it in every form, and the
// server's security error count stays at 0.
TEST_F(FileCommandTest, ExtendedSecurityLetsEverythingInsideTheAreaThrough) {
  Start("[Zorva_ftp]\nExtend_security=1\n");
  auto c = LoggedIn("joe.back", "joepw");
  const Case cases[] = {
      {"MKD a", "200 command ok\r\n"},
      {"MKD ./b", "200 command ok\r\n"},
      {"MKD /2026/c", "200 command ok\r\n"},
      {"MFMT 20240101000000 old.txt", "213 success reset modify time\r\n"},
      {"RMD a", "250 command ok\r\n"},
      {"RMD ./b", "250 command ok\r\n"},
      {"RMD /2026/c", "250 command ok\r\n"},
      {"DELE old.txt", "250 success delete file\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  EXPECT_EQ(server_->Stats().security_errors.load(), 0);
  EXPECT_FALSE(Exists(backup_ + "/old.txt"));
}

// A backup-mode session over the fake services (the fixture's server is not
// started): its backup directory holds old.txt (5 bytes, kFixedTime) and
// the directory sub.
class FileHandlerTest : public FileServiceTest {
 protected:
  // share_root makes the fake session's paths resolve under back_, and the two flags make it a
  // logged-in backup session.
  void SetUp() override {
    back_ = area_.Sub("back");
    ASSERT_EQ(mkdir(back_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((back_ + "/sub").c_str(), 0755), 0);
    WriteFile(back_ + "/old.txt", "hello");
    struct utimbuf times = {kFixedTime, kFixedTime};
    ASSERT_EQ(utime((back_ + "/old.txt").c_str(), &times), 0);
    fake_.session.logged_in = 1;
    fake_.session.backup_login = 1;
    fake_.session.share_root = back_;
  }

  TempDir area_;
  std::string back_;
  FakeServices fake_;
};

// The handlers are called directly. going_on tells whether the session continues after the reply,
// and every query leaves it on, errors included.
TEST_F(FileHandlerTest, QueriesAnswerForRegularFilesOnly) {
  struct stat st;
  ASSERT_EQ(stat((back_ + "/old.txt").c_str(), &st), 0);
  struct Query {
    KZ_CommandHandler handler;
    const char* argument;
    std::string reply;
  } queries[] = {
      {CmdSize, "old.txt", "213 5\r\n"},
      {CmdSize, "/old.txt", "213 5\r\n"},
      {CmdMdtm, "old.txt", "213 1600000000\r\n"},
      {CmdSizt, "old.txt", "201 5 " + std::to_string(st.st_ctime) + " 1600000000\r\n"},
      {CmdSize, "sub", "450 file not exist\r\n"},
      {CmdMdtm, "missing", "550 file not exist\r\n"},
      {CmdSizt, "sub", "500 file not exist\r\n"},
      {CmdSize, "sub/x", "450 bad parameters\r\n"},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.argument);
    bool going_on = false;
    EXPECT_EQ(fake_.Answer(q.handler, q.argument, false, &going_on), q.reply);
    EXPECT_TRUE(going_on);
  }
}

// With Extend_security on, a path the session may not reach is refused,
// marked in the session and counted, and the disk is left alone.
TEST_F(FileHandlerTest, ReachCheckRefusesAndCounts) {
  // With logged_in off, every path is out of reach: MKD answers "security error", DELE "bad
  // parameters", and each refusal adds one to security_errors. read_error holds 4901 afterwards.
  fake_.settings.extend_security = true;
  fake_.session.logged_in = 0;  // reaches nothing
  EXPECT_EQ(fake_.Answer(CmdMkd, "made"), "500 security error\r\n");
  EXPECT_EQ(fake_.Answer(CmdDele, "old.txt"), "450 bad parameters\r\n");
  EXPECT_EQ(fake_.session.read_error.get(), 4901);
  EXPECT_EQ(fake_.stats.security_errors.load(), 2);
  EXPECT_FALSE(Exists(back_ + "/made"));
  EXPECT_TRUE(Exists(back_ + "/old.txt"));

  // With the login back, the same commands succeed and the count stays at 2.
  fake_.session.logged_in = 1;
  EXPECT_EQ(fake_.Answer(CmdMkd, "made"), "200 command ok\r\n");
  EXPECT_EQ(fake_.Answer(CmdDele, "old.txt"), "250 success delete file\r\n");
  EXPECT_EQ(fake_.stats.security_errors.load(), 2);
  EXPECT_TRUE(IsDir(back_ + "/made"));
  EXPECT_FALSE(Exists(back_ + "/old.txt"));
}
