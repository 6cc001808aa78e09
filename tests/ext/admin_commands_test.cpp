// Administrative commands against a server in this process: the power
// command through the owner's real callback path (with a recording command
// runner, so no host command ever runs), the temporary-accounts switch, file
// times in the backup area and the hot and top resources.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ext/admin_commands.h"
#include "service/process_owner.h"
#include "support/fake_services.h"
#include "support/server_fixture.h"
#include "support/test_accounts.h"

namespace {

// Stands in for the host's power commands: records them, and whether the
// service was already gone when they came.
struct PowerRecorder {
  // One lock guards every recorder field; Run and Exit take it on the service's threads while the
  // tests read the records, and a test may hold it directly to read all three lists at once.
  static std::mutex mutex;
  static std::vector<std::string> commands;
  // One entry per recorded command, true when the service's Server() was already null at that
  // moment, which shows the server was stopped before the power command ran.
  static std::vector<bool> service_gone;
  static std::vector<int> exits;
  // Static so that Run and Exit, passed as plain functions, can reach the service the current case
  // started.
  static KZ_MyService* service;

  // Called by Start before each service starts, so records from an earlier case never leak into
  // the next one.
  static void Reset(KZ_MyService* s) {
    std::lock_guard<std::mutex> guard(mutex);
    commands.clear();
    service_gone.clear();
    exits.clear();
    service = s;
  }
  // Records the command instead of running it and returns true, so the service carries on to its
  // exit step as if the command had worked.
  static bool Run(const char* command) {
    std::lock_guard<std::mutex> guard(mutex);
    commands.push_back(command);
    // With no service registered the entry is false, so a true entry can only come from a
    // registered service whose server is gone.
    service_gone.push_back(service != nullptr && service->Server() == nullptr);
    return true;
  }
  static void Exit(int status) {
    std::lock_guard<std::mutex> guard(mutex);
    exits.push_back(status);
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
  static std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> guard(mutex);
    return commands;
  }
};
std::mutex PowerRecorder::mutex;
std::vector<std::string> PowerRecorder::commands;
std::vector<bool> PowerRecorder::service_gone;
std::vector<int> PowerRecorder::exits;
KZ_MyService* PowerRecorder::service = nullptr;

// Timestamp in seconds given to every set-up file, so each later check starts from one known
// value.
constexpr int64_t kOldTime = 1000000000;

// Gives -1 when stat fails, so a missing file never equals a real timestamp.
int64_t ModifiedTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// The signature of a protected command, from the published formula.
std::string Signature(const std::string& argument, const std::string& key, int kind,
                      unsigned long long counter, unsigned long long salt) {
  // Kind in decimal, counter in lowercase hex, salt in uppercase hex; kind 10, counter 0x1f and
  // salt 0x5a00123456789a01 give "10=1f_**_5A00123456789A01{k}", well within 96 bytes.
  char tail[96];
  snprintf(tail, sizeof(tail), "%d=%llx_**_%llX{k}", kind, counter, salt);
  // Prefix, argument, key and tail are joined with no separators, so changing any one of them
  // changes the digest.
  std::string text = "QZ&:" + argument + key + tail;
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char two[3];
  // Each of the 64 SHA-512 bytes becomes two lowercase hex digits, 128 characters in all.
  for (unsigned char byte : digest) {
    snprintf(two, sizeof(two), "%02x", byte);
    hex += two;
  }
  return hex;
}

class AdminCommandsTest : public ServerTest {
 protected:
  // Prepares the instance and starts it through a KZ_MyService whose power
  // actions only reach PowerRecorder.
  void Start(const std::string& settings = std::string()) {
    // A failed ASSERT in Prepare only leaves Prepare, so this check keeps Start from building a
    // service over a half-made instance.
    Prepare(settings);
    if (HasFatalFailure()) return;
    service_ = std::make_unique<KZ_MyService>();
    PowerRecorder::Reset(service_.get());
    // The directory, command runner and exit hook are all set before Start, so even the first
    // power action goes to PowerRecorder.
    service_->SetProgramDir(instance_->path());
    service_->SetCommandRunner(PowerRecorder::Run);
    service_->SetProcessExit(PowerRecorder::Exit);
    ASSERT_TRUE(service_->Start());
  }
  // docs shared; joe's backup area with a file and a folder holding one,
  // and a file beside both, all dated kOldTime.
  void Prepare(const std::string& settings) {
    // Tears down any earlier service and instance first, since the SHUT tests call Start once per
    // case inside one test.
    Finish();
    ServerSetup setup;
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs", "docs/sub", "backup", "backup/d"};
    setup.files = {{"backup/f.txt", "data"}, {"backup/d/g.txt", "data"}, {"outside.txt", "data"}};
    setup.shares = "0*docs*{dir}/docs\n";
    // Only joe gets a backup directory; tim sits in the temporary-account section that TEMP
    // switches, and pete in a separate section, and neither may use admin commands.
    setup.accounts = RootAndJoeAccounts("Backup_dir={dir}/backup\n") +
                     "[User_temp]\nActive_Mode=1\nUser_Name=tim\nPass_Word=timpw\n"
                     "[User_proxy]\nActive_Mode=1\nUser_Name=pete\nPass_Word=petepw\n";
    ServerTest::Prepare(setup);
    if (HasFatalFailure()) return;
    // Dates only the listed files, not the folders, after setup has written them, giving the SETT
    // test its known starting times.
    for (const auto& file : setup.files) {
      struct utimbuf times = {kOldTime, kOldTime};
      utime(Path(file.first).c_str(), &times);
    }
  }
  // The server the service runs.
  KZ_ZFtpSvr* Served() { return service_->Server(); }
  // Stops the owning service before the fixture's own server and only then drops the instance they
  // run in; the null check makes repeated calls harmless.
  void Finish() {
    if (service_) service_->Stop();
    service_.reset();
    Stop();
    instance_.reset();
  }
  void TearDown() override { Finish(); }

  void WaitPowerDone() {
    // Polls about every millisecond, up to 10000 times, for the background power action; the
    // EXPECT reports an action that is still running after that.
    for (int i = 0; i < 10000 && service_->PowerRunning(); ++i) SleepMs(1);
    EXPECT_FALSE(service_->PowerRunning());
  }
  // The reply to the temporary account's password.
  std::string TempLogin() {
    // Opens a fresh connection each time, so every check sees the temporary-account switch as it
    // stands at that moment.
    auto c = Greeted();
    c->Command("USER tim");
    return c->Command("PASS timpw");
  }

  std::unique_ptr<KZ_MyService> service_;
};

}  // namespace

TEST_F(AdminCommandsTest, ShutStopsTheServiceThenHaltsOrReboots) {
  struct Case {
    const char* line;
    const char* command;
    int action;
  } cases[] = {
      {"SHUT", "shutdown -h now", KZ_MyService::kPowerHalt},
      {"SHUT now please", "shutdown -r now", KZ_MyService::kPowerReboot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Start();
    auto joe = LoggedIn("joe", "joepw");
    // Non-administrators get the same reply as for a command that does not exist.
    EXPECT_EQ(joe->Command(c.line), "550 unknown command\r\n") << "administrators only";
    auto pete = LoggedIn("pete", "petepw");
    EXPECT_EQ(pete->Command(c.line), "550 unknown command\r\n");
    // Proves the two refused attempts reached no host command.
    EXPECT_TRUE(PowerRecorder::Commands().empty());

    auto root = LoggedIn("root", "rootpw");
    // In these cases SHUT with no argument halts and SHUT with an argument reboots.
    EXPECT_EQ(root->Command(c.line), "200 system command ok\r\n");
    WaitPowerDone();
    EXPECT_EQ(service_->Server(), nullptr);
    EXPECT_EQ(service_->PowerActionKind(), c.action);
    EXPECT_TRUE(root->ClosedByPeer()) << "the stop ended the session";
    // Held across all three checks so the lists are read as one consistent snapshot.
    std::lock_guard<std::mutex> guard(PowerRecorder::mutex);
    EXPECT_EQ(PowerRecorder::commands, std::vector<std::string>{c.command});
    // A single true entry means the server was already stopped when the one power command was
    // recorded.
    EXPECT_EQ(PowerRecorder::service_gone, std::vector<bool>{true}) << "service stopped first";
    EXPECT_EQ(PowerRecorder::exits, std::vector<int>{0});
  }
}

namespace {

std::atomic<int> refused_calls{0};
std::atomic<int> refused_reboot{-1};
// Stands in for an owner that is already stopping: it records the call and whether a reboot was
// asked, then refuses with -1.
int RefusingCallback(KZ_MyService*, bool reboot) {
  refused_calls.fetch_add(1);
  refused_reboot.store(reboot ? 1 : 0);
  return -1;
}

}  // namespace

// Without an owner there is nothing to call; an owner that is already
// stopping refuses, and the client hears so instead of a success.
TEST_F(AdminCommandsTest, ShutWithoutOrAgainstAStoppingOwner) {
  Prepare("");
  // Launch runs the fixture's server with no owner, so SHUT has no power call to make.
  Launch();
  {
    auto root = LoggedIn("root", "rootpw");
    EXPECT_EQ(root->Command("SHUT"), "500 no system call found\r\n");
    // Zero shows that no power request was recorded when there was nothing to call.
    EXPECT_EQ(server_->PowerRequest(), 0);
  }
  // The ownerless server is stopped and dropped so that a new one can start on the same instance
  // with an owner set.
  server_->StopService();
  server_.reset();

  KZ_MyService idle;  // never started: the callback below stands in for it
  server_ = std::make_unique<KZ_ZFtpSvr>(instance_->path());
  server_->SetOwner(&idle, RefusingCallback);
  ASSERT_TRUE(server_->StartService());
  auto root = LoggedIn("root", "rootpw");
  EXPECT_EQ(root->Command("SHUT"), "500 system command failed\r\n");
  EXPECT_EQ(refused_calls.load(), 1);
  EXPECT_EQ(refused_reboot.load(), 0);
  // The halt request is still recorded on the server even though the owner refused it.
  EXPECT_EQ(server_->PowerRequest(), KZ_MyService::kPowerHalt);
  EXPECT_EQ(root->Command("NOOP"), "200 Command OK\r\n") << "the session goes on";
}

// With Command_protect on, SHUT needs the kind-10 signature of exactly its
// argument. The session's protection state is set directly here, as a
// session that ran CINT and NEXP would hold it.
TEST_F(AdminCommandsTest, ShutUnderCommandProtection) {
  Start("[Zorva_option]\nCommand_protect=2\n");
  auto root = LoggedIn("root", "rootpw");
  // With protection on and no armed state, SHUT is refused before any power action.
  EXPECT_EQ(root->Command("SHUT x"), "550 command protect fail\r\n") << "no signature";
  EXPECT_EQ(root->Command("NOOP"), "200 Command OK\r\n");

  // Root is the only connected client, so its session is the first one.
  KZ_FtpSession* s = Served()->Session(0, false);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->admin);
  const std::string key(128, 'c');
  const unsigned long long counter = 0x1f;
  const unsigned long long salt = 0x5a00123456789a01ULL;
  // Re-arms every field before each attempt, so each case starts from the same state whatever a
  // failed check leaves behind.
  auto arm = [&](int kind, const std::string& signature) {
    s->protect_active = 1;
    snprintf(s->protect_key, sizeof(s->protect_key), "%s", key.c_str());
    s->protect_kind = kind;
    s->protect_counter = counter;
    s->protect_salt = salt;
    snprintf(s->protect_signature, sizeof(s->protect_signature), "%s", signature.c_str());
  };
  struct Case {
    const char* what;
    int kind;
    std::string signature;
  } refused[] = {
      {"signed for another argument", 10, Signature("y", key, 10, counter, salt)},
      {"signed for the download kind", 1, Signature("x", key, 1, counter, salt)},
      {"announced as kind 10, signed as kind 1", 10, Signature("x", key, 1, counter, salt)},
      {"another key", 10, Signature("x", std::string(128, 'd'), 10, counter, salt)},
      {"another counter", 10, Signature("x", key, 10, counter + 1, salt)},
  };
  for (const Case& c : refused) {
    arm(c.kind, c.signature);
    EXPECT_EQ(root->Command("SHUT x"), "550 command protect fail\r\n") << c.what;
  }
  EXPECT_TRUE(PowerRecorder::Commands().empty());

  arm(10, Signature("x", key, 10, counter, salt));
  EXPECT_EQ(root->Command("SHUT x"), "200 system command ok\r\n");
  WaitPowerDone();
  // The argument x makes this a reboot.
  EXPECT_EQ(PowerRecorder::Commands(), std::vector<std::string>{"shutdown -r now"});
}

TEST_F(AdminCommandsTest, TempSwitchesTemporaryLogins) {
  Start();
  auto root = LoggedIn("root", "rootpw");
  auto joe = LoggedIn("joe", "joepw");
  EXPECT_EQ(joe->Command("TEMP 0"), "550 unknown command\r\n") << "administrators only";
  // TEMP with no argument reports the switch; with an argument it sets it. In these cases 7 and -2
  // turn it on, while abc and 0x1 turn it off, as only leading decimal digits count.
  struct Case {
    const char* line;
    const char* reply;
    bool allowed;
  } cases[] = {
      {"TEMP", "200 Temp account status:1\r\n", true},
      {"TEMP 0", "200 Temp account status changed to:0\r\n", false},
      {"TEMP", "200 Temp account status:0\r\n", false},
      {"TEMP 1", "200 Temp account status changed to:1\r\n", true},
      {"TEMP abc", "200 Temp account status changed to:0\r\n", false},
      {"TEMP 7", "200 Temp account status changed to:1\r\n", true},
      {"TEMP 0x1", "200 Temp account status changed to:0\r\n", false},
      {"TEMP -2", "200 Temp account status changed to:1\r\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root->Command(c.line), c.reply) << c.line;
    EXPECT_EQ(Served()->TempAccountsAllowed(), c.allowed) << c.line;
    // Twelve characters are enough to tell a successful login reply from a failed one.
    EXPECT_EQ(TempLogin().substr(0, 12), c.allowed ? "230 Login OK" : "550 Login fa") << c.line;
  }
}

TEST_F(AdminCommandsTest, HotAndTopResources) {
  Start();
  auto joe = LoggedIn("joe", "joepw");
  auto root = LoggedIn("root", "rootpw");
  auto backup = LoggedIn("joe.back", "joepw");
  // 990 characters, so /docs/sub/ plus this name is exactly 1000 characters, the longest the cases
  // accept.
  const std::string longest(1000 - strlen("/docs/sub/"), 'n');
  // ATOP is open to any user and GTOP to any session, while AHOT needs an administrator and GHOT
  // works for anyone. Names resolve against the current directory, must be simple names and cannot
  // be set at the virtual root, and backup-mode logins get neither list.
  struct Step {
    FtpTestClient* client;
    std::string line;
    std::string reply;
  } steps[] = {
      {joe.get(), "GHOT", "500 no resource\r\n"},
      {joe.get(), "GTOP", "500 no resource\r\n"},
      {joe.get(), "ATOP a.txt", "500 bad parameter\r\n"},  // at the virtual root
      {joe.get(), "CWD /docs/sub", "250 \"/docs/sub\" is current working directory\r\n"},
      {joe.get(), "ATOP ../a.txt", "500 bad parameter\r\n"},
      {joe.get(), "ATOP x/a.txt", "500 bad parameter\r\n"},
      {joe.get(), "ATOP ..", "500 bad parameter\r\n"},
      {joe.get(), "ATOP a:b", "500 bad parameter\r\n"},
      {joe.get(), "ATOP a.txt", "200 command ok\r\n"},
      {root.get(), "GTOP", "200 /docs/sub/a.txt\r\n"},
      {joe.get(), "ATOP " + longest + "x", "500 bad parameter\r\n"},  // 1001 characters
      {root.get(), "GTOP", "200 /docs/sub/a.txt\r\n"},
      {joe.get(), "ATOP " + longest, "200 command ok\r\n"},
      {root.get(), "GTOP", "200 /docs/sub/" + longest + "\r\n"},
      {joe.get(), "AHOT h.bin", "550 unknown command\r\n"},  // administrators only
      {root.get(), "CWD /docs", "250 \"/docs\" is current working directory\r\n"},
      {root.get(), "AHOT h.bin", "200 command ok\r\n"},
      {joe.get(), "GHOT", "200 /docs/h.bin\r\n"},
      {backup.get(), "GHOT", "550 must not be backup mode\r\n"},
      {backup.get(), "ATOP b", "550 must not be backup mode\r\n"},
      {joe.get(), "ATOP", "200 clear top resource\r\n"},
      {root.get(), "GTOP", "500 no resource\r\n"},
      {root.get(), "AHOT", "200 clear hot resource\r\n"},
      {joe.get(), "GHOT", "500 no resource\r\n"},
  };
  for (const Step& s : steps) {
    // Only the start of the line goes into the failure message, because two lines are about a
    // thousand characters long.
    EXPECT_EQ(s.client->Command(s.line), s.reply) << s.line.substr(0, 40);
  }
}

TEST_F(AdminCommandsTest, SettSetsFileTimesInsideTheBackupArea) {
  Start("[Zorva_ftp]\nExtend_security=1\n");
  auto share_mode = LoggedIn("joe", "joepw");
  // SETT is refused for a normal share-mode login.
  EXPECT_EQ(share_mode->Command("SETT 1 1600000000*f.txt"), "550 must be in backup mode\r\n");

  auto c = LoggedIn("joe.back", "joepw");
  // Tracks all three files after every case, so a command that touches the wrong file, including
  // the one outside the backup area, is caught.
  std::map<std::string, int64_t> expected = {
      {"backup/f.txt", kOldTime}, {"backup/d/g.txt", kOldTime}, {"outside.txt", kOldTime}};
  // Marks a case whose file must end up at the time of the command rather than at a fixed value.
  constexpr int64_t kNow = -1;  // set to the current time
  // In these cases paths are relative to the current directory inside the backup area, with
  // leading blanks and a slash allowed; a subfolder path, .., | or a malformed number is refused;
  // 0 0 and -5 -7 echo their values but leave the file alone, while 9 0 stamps the current time.
  struct Case {
    const char* line;
    const char* reply;
    const char* file;  // the file the command changes, or nullptr
    int64_t time;
  } cases[] = {
      {"SETT 1 1600000000*f.txt", "200 1 1600000000 \r\n", "backup/f.txt", 1600000000},
      {"SETT 0 1500000000*  /d/g.txt", "200 0 1500000000 \r\n", "backup/d/g.txt", 1500000000},
      {"SETT 0 0*f.txt", "200 0 0 \r\n", nullptr, 0},
      {"SETT -5 -7*f.txt", "200 -5 -7 \r\n", nullptr, 0},
      {"SETT 1 2 f.txt", "450 bad parameters\r\n", nullptr, 0},
      {"SETT 1*f.txt", "450 bad parameters [2]\r\n", nullptr, 0},
      {"SETT a 2*f.txt", "450 bad parameters [2]\r\n", nullptr, 0},
      {"SETT 1 2x*f.txt", "450 bad parameters [2]\r\n", nullptr, 0},
      {"SETT 1 2 3*f.txt", "450 bad parameters [2]\r\n", nullptr, 0},
      {"SETT 99999999999999999999 2*f.txt", "450 bad parameters [2]\r\n", nullptr, 0},
      {"SETT 1 2*", "450 bad parameters [2]\r\n", nullptr, 0},
      {"SETT 1 1700000000*../outside.txt", "450 bad parameters\r\n", nullptr, 0},
      {"SETT 1 1700000000*/../outside.txt", "450 bad parameters\r\n", nullptr, 0},
      {"SETT 1 1700000000*d/g.txt", "450 bad parameters\r\n", nullptr, 0},
      {"SETT 1 1700000000*a|b", "450 bad parameters\r\n", nullptr, 0},
      {"SETT 1 1700000000*nope.txt", "500 reset file time failed\r\n", nullptr, 0},
      {"SETT 9 0*f.txt", "200 9 0 \r\n", "backup/f.txt", kNow},
      {"CWD d", "250 \"/d\" is current working directory\r\n", nullptr, 0},
      {"SETT 1 1400000000*g.txt", "200 1 1400000000 \r\n", "backup/d/g.txt", 1400000000},
  };
  for (const Case& k : cases) {
    // Read before the command, so a time set to now must fall between this value and the clock
    // read after the reply.
    const int64_t before = NowSeconds();
    EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
    if (k.file != nullptr) expected[k.file] = k.time;
    for (const auto& [file, mtime] : expected) {
      const int64_t actual = ModifiedTime(Path(file));
      if (mtime == kNow) {
        EXPECT_GE(actual, before) << k.line << " " << file;
        EXPECT_LE(actual, NowSeconds()) << k.line << " " << file;
      } else {
        EXPECT_EQ(actual, mtime) << k.line << " " << file;
      }
    }
    // Once a now-time has been checked, the exact time on disk is kept, so later cases compare
    // that file by equality.
    if (k.file != nullptr && k.time == kNow) expected[k.file] = ModifiedTime(Path(k.file));
  }
  // Extend_security is on, yet every rejected path counts as a bad parameter and never as a
  // security error.
  EXPECT_EQ(Served()->Stats().security_errors.load(), 0);
}

// SHUT over a recording stand-in of the service, no server: the protection
// gate and a missing power entry ask nothing; otherwise halt or reboot goes
// to the owner, and the reply is counted from before the owner is called
// until it went out, also when it could not be sent.
TEST(AdminCommandsWithoutServer, ShutRequestsPowerAndCountsItsReply) {
  struct Case {
    const char* what;
    const char* argument;
    int command_protect;
    bool power_entry;
    int power_answer;
    bool replies_fail;
    bool result;
    std::vector<std::string> events;
  } cases[] = {
      {"halt", "", 0, true, 0, false, true,
       {"power halt", "reply 200 system command ok\r\n", "power reply done"}},
      {"reboot", "now please", 0, true, 0, false, true,
       {"power reboot", "reply 200 system command ok\r\n", "power reply done"}},
      {"the owner refuses", "", 0, true, -1, false, true,
       {"power halt", "reply 500 system command failed\r\n", "power reply done"}},
      {"the reply cannot be sent", "now", 0, true, 0, true, false,
       {"power reboot", "reply 200 system command ok\r\n", "power reply done"}},
      {"no power entry", "", 0, false, 0, false, true, {"reply 500 no system call found\r\n"}},
      {"protected, unsigned", "x", 2, true, 0, false, true,
       {"reply 550 command protect fail\r\n"}},
  };
  for (const Case& c : cases) {
    FakeServices services;
    services.settings.command_protect = c.command_protect;
    services.power_entry = c.power_entry;
    // Any negative answer makes the fake owner refuse, which yields the failed reply.
    services.power_refused = c.power_answer < 0;
    services.replies_fail = c.replies_fail;
    // Run reports false only in the case where the reply could not be sent.
    EXPECT_EQ(services.Run(CmdShut, c.argument), c.result) << c.what;
    EXPECT_EQ(services.events, c.events) << c.what;
  }
}
