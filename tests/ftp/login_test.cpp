// Logins against a server in this process: plain and digest passwords, the
// backup mode, TLS requirements, and what failures leave behind.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/client_digests.h"
#include "support/server_fixture.h"
#include "support/test_accounts.h"

namespace {

using Greeting = UserGreeting;

class LoginTest : public ServerTest {
 protected:
  // Sets up the docs share, a backup tree with a 2026 folder, root and joe, tim in a [User_temp]
  // section, and ann with Access_Level=1.
  void Start(const std::string& settings = std::string()) {
    ServerSetup setup;
    // A test's own settings are appended after kLogLevel1.
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs", "docs/sub", "backup", "backup/2026"};
    setup.shares = "0*docs*{dir}/docs\n";
    setup.accounts =
        RootAndJoeAccounts("Backup_dir={dir}/backup\nUser_Respcode=resp1\n") +
        "[User_temp]\nActive_Mode=1\nUser_Name=tim\nPass_Word=timpw\n"
        "[User_friend]\nActive_Mode=1\nUser_Name=ann\nPass_Word=annpw\nAccess_Level=1\n";
    ServerTest::Start(setup);
    docs_ = Path("docs");
    backup_ = Path("backup");
  }
  // USER, returning the id and key the 331 reply announces.
  Greeting User(FtpTestClient& c, const std::string& name) {
    // Only the id and key are returned. The other seven fields are read so sscanf can reach the
    // key, and any count other than nine fails the test.
    std::string reply = c.Command("USER " + name);
    Greeting g;
    int slot = 0, zero = 0, v400 = 0, backup = 0, sha = 0, hash = 0;
    unsigned long long zero64 = 0;
    size_t bar = reply.find('|');
    EXPECT_NE(bar, std::string::npos) << reply;
    // Without a bar the parse is skipped and g keeps its defaults, while the EXPECT above reports
    // the reply.
    if (bar != std::string::npos) {
      EXPECT_EQ(sscanf(reply.c_str() + bar + 1, "%x %x %x %llx %d %d %d %d %llx", &g.id, &slot,
                       &zero, &zero64, &v400, &backup, &sha, &hash, &g.key),
                9)
          << reply;
    }
    return g;
  }
  std::unique_ptr<FtpTestClient> LoggedIn(const std::string& user, const std::string& pass,
                                          bool ipv6 = false) {
    auto c = Greeted(ipv6);
    User(*c, user);
    // Only the first 13 characters are compared, since the level numbers after "Login OK " differ
    // from account to account.
    EXPECT_EQ(c->Command("PASS " + pass).substr(0, 13), "230 Login OK ");
    return c;
  }

  std::string docs_;
  std::string backup_;
};

}  // namespace

TEST_F(LoginTest, UserReplyAndPlainPassword) {
  Start();
  auto c = Greeted();
  std::string reply = c->Command("USER joe");
  EXPECT_EQ(reply.rfind("331 User name ok,need password |", 0), 0u) << reply;
  EXPECT_NE(reply.find(" 400 0 0 102 "), std::string::npos) << reply;
  // Before PASS, a command that needs a login is refused without ending the session.
  EXPECT_EQ(c->Command("PWD"), "550 login first\r\n");
  EXPECT_EQ(c->Command("PASS joepw"), "230 Login OK |2 0\r\n");
  // After a login, USER and PASS can no longer change the account.
  EXPECT_EQ(c->Command("USER joe"), "500 already login\r\n");
  EXPECT_EQ(c->Command("PASS joepw"), "500 already login\r\n");
  EXPECT_EQ(c->Command("PWD"), "257 \"/\" is current path\r\n");
  EXPECT_EQ(c->Command("ACCS"), "200 access level |2 0\r\n");
  // AUTH TLS is accepted only before login.
  EXPECT_EQ(c->Command("AUTH TLS"), "500 must use before login\r\n");
  EXPECT_EQ(server_->Stats().logins.load(), 1);

  // root logs in over IPv6 while joe's IPv4 session stays open.
  auto admin = LoggedIn("root", "rootpw", true);
  EXPECT_EQ(admin->Command("TEST"), "200 0\r\n");
}

TEST_F(LoginTest, FailuresReplyAndEndTheSession) {
  Start();
  // "JOE" shows that names are compared case-sensitively. "PAS6 " with nothing after it is refused
  // without a log line, and PASA with no bar is refused as bad parameters.
  struct Case {
    const char* user;  // nullptr: no USER first
    const char* line;
    const char* reply;
    const char* log;   // expected in the login log, or nullptr
  } cases[] = {
      {nullptr, "PASS x", "500 user name is empty\r\n", "<Login fail> empty user name"},
      {"joe", "PASS wrong", "550 Login failed\r\n", "<Login fail> bad password"},
      {"JOE", "PASS joepw", "550 Login failed\r\n", "<Login fail> bad password"},
      {"joe", "PAS6 short", "500 bad password found\r\n", "<Login fail> password length error"},
      {"joe", "PAS6 " , "500 bad password found\r\n", nullptr},
      {nullptr, "PASA 1|x", "500 empty username found\r\n", "<Login fail> empty user name"},
      {"joe", "PASA 1 2 3", "550 Login failed for bad parameters\r\n",
       "<Login fail> bad parameters length for login 2"},
      {"", "USER", "500 bad user name found\r\n", nullptr},
  };
  for (const Case& k : cases) {
    auto c = Greeted();
    // An empty user sends no USER first, so the bare "USER" line is itself the case.
    if (k.user != nullptr && k.user[0] != '\0') User(*c, k.user);
    EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
    // Every case ends the session: the reply is sent first, then the server closes.
    EXPECT_TRUE(c->ClosedByPeer()) << k.line;
  }
  auto c = Greeted();
  User(*c, "joe");
  // A 129-character PASS is refused before any account check, so it adds no failure.
  EXPECT_EQ(c->Command("PASS " + std::string(129, 'p')), "500 bad password found\r\n");
  server_->StopService();
  std::string log = instance_->ReadConfig("zfail.txt");
  for (const Case& k : cases) {
    if (k.log != nullptr) {
      EXPECT_NE(log.find(k.log), std::string::npos) << k.log;
    }
  }
  // Passwords appear in the log only as pass=****, and the tried text "wrong" never appears.
  EXPECT_NE(log.find("pass=****"), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "a tried password reached the log";
  // Only "PASS wrong" and "JOE" reached a password check and count as failures.
  EXPECT_EQ(server_->Stats().login_failures.load(), 2);
}

TEST_F(LoginTest, DigestLogins) {
  Start();
  {  // PASS with a D256 digest, then PAS6 replacing the login.
    auto c = Greeted();
    Greeting g = User(*c, "joe");
    // The digest uses the id and key from this session's 331 reply and challenge 0.
    EXPECT_EQ(c->Command("PASS " + D256("joepw", 0, g.id, g.key)), "230 Login OK |2 0\r\n");
    // Unlike PASS, which answers "already login", PAS6 after a login is checked again, and a
    // digest of another account's password fails.
    EXPECT_EQ(c->Command("PAS6 " + D256("annpw", 0, g.id, g.key)), "550 Login failed\r\n")
        << "joe's name with ann's password";
  }
  {
    auto c = Greeted(true);
    Greeting g = User(*c, "ann");
    // ann's level 1 shows as |1 0.
    EXPECT_EQ(c->Command("PAS6 " + D256("annpw", 0, g.id, g.key)), "230 Login OK |1 0\r\n");
  }
  {  // A 64-character "=_" argument is only ever a digest.
    auto c = Greeted();
    User(*c, "joe");
    // 2 + 62 = 64 characters.
    std::string fake = "=_" + std::string(62, 'a');
    EXPECT_EQ(c->Command("PASS " + fake), "550 Login failed\r\n");
  }
  {  // PASA: the first sets the challenge, the second uses it.
    auto c = Greeted();
    Greeting g = User(*c, "joe");
    const unsigned long long challenge = 0x1234abcdULL;
    // The first number, in hex, is the challenge for the next PASA, while this command's own
    // digest still uses challenge 0.
    std::string numbers = Printf("%llx 5 6 1 0 1 1 0 0 0", challenge);
    std::string reply = c->Command("PASA " + numbers + "|" + D512("joepw", 0, g.id, g.key));
    EXPECT_EQ(reply.rfind("230 2 0 ", 0), 0u) << reply;
    // The reply must contain http_port printed in hex with a space on each side.
    EXPECT_NE(reply.find(Printf(" %x ", static_cast<unsigned>(instance_->http_port))),
              std::string::npos)
        << "link port in hex: " << reply;
    std::string response = reply.substr(reply.find('|') + 1);
    EXPECT_EQ(response.size(), 52u) << "50 characters and CR LF: " << reply;
    // This digest must use 0x1234abcd, the challenge set by the previous PASA.
    reply = c->Command("PASA 1 5 6 0 0 0 0 0 0 0|" + D512("joepw", challenge, g.id, g.key));
    EXPECT_EQ(reply.rfind("230 2 0 ", 0), 0u) << reply;
    // A "--" prefix plus 126 characters is refused as a failed login.
    EXPECT_EQ(c->Command("PASA 1 5 6 0 0 0 0 0 0 0|--" + std::string(126, 'a')),
              "550 Login failed\r\n");
  }
}

TEST_F(LoginTest, BackupLogins) {
  Start();
  auto c = Greeted();
  std::string reply = c->Command("USER joe.back");
  EXPECT_EQ(reply.rfind("331 Backup user name ok,need password |", 0), 0u) << reply;
  // The backup login's root is the backup directory, so CWD 2026 finds backup/2026.
  EXPECT_EQ(c->Command("PASS joepw"), "230 Login OK |2 0\r\n");
  EXPECT_EQ(c->Command("CWD 2026"), "250 \"/2026\" is current working directory\r\n");
  EXPECT_EQ(c->Command("CWD /missing"), "450 no such directory\r\n");
  EXPECT_EQ(c->Command("CDUP"), "250 \"/\" is current directory\r\n");

  auto no_root = Greeted();
  User(*no_root, "ann.BACK");
  // The uppercase suffix is recognised too. ann's backup login is refused and her session is
  // closed.
  EXPECT_EQ(no_root->Command("PASS annpw"), "550 Login failed for backup mode\r\n");
  EXPECT_TRUE(no_root->ClosedByPeer());

  auto dot = Greeted();
  EXPECT_EQ(dot->Command("USER .BACK").rfind("331 User name ok", 0), 0u)
      << "exactly \".BACK\" is an ordinary name";
}

TEST_F(LoginTest, SharesAndWorkingDirectory) {
  Start();
  auto c = LoggedIn("joe", "joepw");
  // "/docs" is the share. ".." may leave a subfolder, but "../x", ".." inside an absolute path,
  // "//" and "|" are refused, and an unknown path gets "no such directory".
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"CWD", "450 bad parameter\r\n"},
      {"CWD /docs/", "250 \"/docs\" is current working directory\r\n"},
      {"CWD sub", "250 \"/docs/sub\" is current working directory\r\n"},
      {"CWD ..", "250 \"/docs\" is current working directory\r\n"},
      {"CWD ../x", "450 bad parameter\r\n"},
      {"CWD /docs/../etc", "450 unsafe parameter\r\n"},
      {"CWD //docs", "450 unsafe parameter\r\n"},
      {"CWD /nope", "450 no such directory\r\n"},
      {"CWD /docs/missing", "450 no such directory\r\n"},
      {"CWD a|b", "450 unsafe parameter\r\n"},
      {"CWD .", "250 \"/docs\" is current working directory\r\n"},
      {"XCWD /", "250 \"/\" is current working directory\r\n"},
      {"CDUP", "250 \"/\" is current directory\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
}

TEST_F(LoginTest, TlsRequirementsAndPlainPasswordSwitch) {
  // Plain passwords are switched off and IPv6 logins require TLS.
  Start("[Zorva_ftp]\nNo_ftpplainpass=1\nLogin_v6musttls=1\n");
  auto plain = Greeted();
  User(*plain, "joe");
  // Without TLS the right plain password fails like a wrong one.
  EXPECT_EQ(plain->Command("PASS joepw"), "550 Login failed\r\n");

  auto secured = Greeted();
  ASSERT_EQ(secured->Command("AUTH TLS"), "234 AUTH command OK, initializing SSL connection\r\n");
  ASSERT_TRUE(secured->StartTls());
  User(*secured, "joe");
  // The same plain password succeeds once TLS was started before USER.
  EXPECT_EQ(secured->Command("PASS joepw"), "230 Login OK |2 0\r\n");

  auto v6 = Greeted(true);
  // On IPv6 the refusal comes at USER already, and the session is closed.
  EXPECT_EQ(v6->Command("USER joe"), "500 must use tls or ssl login\r\n");
  EXPECT_TRUE(v6->ClosedByPeer());
}

TEST_F(LoginTest, TemporaryAccountsCanBeSwitchedOff) {
  Start();
  // Switched off, tim's right password fails like a wrong one; switched on again, he logs in.
  server_->SetTempAccountsAllowed(false);
  auto c = Greeted();
  User(*c, "tim");
  EXPECT_EQ(c->Command("PASS timpw"), "550 Login failed\r\n");
  server_->SetTempAccountsAllowed(true);
  LoggedIn("tim", "timpw");
}

TEST_F(LoginTest, WrongPasswordsBlockTheAddressAndSuccessClearsIt) {
  Start();
  const int tries = static_cast<int>(server_->FireWall().Settings().max_tries);
  // The second argument of Greeted picks the local source address, so each loopback address has
  // its own failure count.
  auto fail_from = [&](const char* source) {
    auto c = Greeted(false, source);
    User(*c, "joe");
    EXPECT_EQ(c->Command("PASS bad"), "550 Login failed\r\n");
  };
  // One short of the limit, then a success: the count starts again.
  for (int i = 0; i < tries - 1; ++i) fail_from("127.0.0.3");
  {
    auto c = Greeted(false, "127.0.0.3");
    User(*c, "joe");
    EXPECT_EQ(c->Command("PASS joepw"), "230 Login OK |2 0\r\n");
  }
  // After the success the count restarts, so tries - 1 new failures still leave the address one
  // short and it is greeted.
  for (int i = 0; i < tries - 1; ++i) fail_from("127.0.0.3");
  Greeted(false, "127.0.0.3");  // still admitted

  for (int i = 0; i < tries; ++i) fail_from("127.0.0.2");
  FtpTestClient blocked;
  ASSERT_TRUE(blocked.Connect(instance_->ftp_port, false, "127.0.0.2"));
  EXPECT_TRUE(blocked.ClosedByPeer());
  EXPECT_EQ(blocked.Pending(), "");

  auto admin = LoggedIn("root", "rootpw", true);
  // VBLS lists each blocked address with its count in brackets; 29 is the length of the closing
  // 200 line.
  std::string list = admin->Command("VBLS");
  EXPECT_NE(list.find("200-Ftp: 127.0.0.2 time:"), std::string::npos) << list;
  EXPECT_NE(list.find(Printf("[%d]", tries)), std::string::npos) << list;
  EXPECT_EQ(list.substr(list.size() - 29), "200 ftp bad login ip list .\r\n");
  // CIPW empties the firewall, so the blocked address is greeted again.
  EXPECT_EQ(admin->Command("CIPW"), "200 firewall clean\r\n");
  auto again = Greeted(false, "127.0.0.2");
  EXPECT_EQ(again->Command("NOOP"), "200 Command OK\r\n");
}

// Connections opened first, then a wrong password on each: the address is
// judged again at every password command, so no more than the try limit's
// passwords are checked and the later sessions are closed unchecked.
TEST_F(LoginTest, PasswordsOfEarlierConnectionsStopAtTheTryLimit) {
  // Max_ipusers=0 lifts the per-address cap, and Max_users=40 leaves room for tries + 6 sessions
  // from one address.
  Start("[Zorva_ftp]\nMax_users=40\nMax_ipusers=0\n");
  const int tries = static_cast<int>(server_->FireWall().Settings().max_tries);
  const int connections = tries + 6;
  // Each command gets a wrong password in its own form: plain text, a "=_" digest shape and a PASA
  // with a "++" digest shape.
  struct Case {
    const char* source;
    std::string line;  // a wrong password in the command's own form
  } cases[] = {
      {"127.0.0.4", "PASS wrong"},
      {"127.0.0.5", "PAS6 =_" + std::string(62, 'a')},
      {"127.0.0.6", "PASA 1 2 3 0 0 0 0 0 0 0|++" + std::string(126, 'b')},
  };
  // login_failures grows across cases, so each case compares the difference.
  int64_t evaluated_before = 0;
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<FtpTestClient>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(Greeted(false, c.source));
      User(*clients.back(), "joe");
    }
    // Every session sent USER before any password, so the firewall is consulted at the password
    // command, not at connect.
    for (int i = 0; i < connections; ++i) {
      EXPECT_EQ(clients[i]->Command(c.line), "550 Login failed\r\n") << c.line << " #" << i;
      EXPECT_TRUE(clients[i]->ClosedByPeer()) << c.line << " #" << i;
    }
    const int64_t evaluated = server_->Stats().login_failures.load();
    // Exactly tries passwords are checked, and the other 6 sessions are closed unchecked.
    EXPECT_EQ(evaluated - evaluated_before, tries) << c.line;
    evaluated_before = evaluated;
    FtpTestClient late;
    ASSERT_TRUE(late.Connect(instance_->ftp_port, false, c.source));
    EXPECT_TRUE(late.ClosedByPeer()) << "blocked at connect from now on";
    EXPECT_EQ(late.Pending(), "");
  }
  // A blocked address cannot log in even with the right password.
  auto early = Greeted(false, "127.0.0.7");
  User(*early, "joe");
  for (int i = 0; i < tries; ++i) {
    auto c = Greeted(false, "127.0.0.7");
    User(*c, "joe");
    EXPECT_EQ(c->Command("PASS bad"), "550 Login failed\r\n");
  }
  // The early session was greeted before the block, but its right password is still refused.
  EXPECT_EQ(early->Command("PASS joepw"), "550 Login failed\r\n");
  EXPECT_TRUE(early->ClosedByPeer());
  server_->StopService();
  const std::string log = instance_->ReadConfig("zfail.txt");
  size_t kicked = 0;
  for (size_t at = log.find("<ip deny> kicked by ipwall"); at != std::string::npos;
       at = log.find("<ip deny> kicked by ipwall", at + 1)) {
    ++kicked;
  }
  // Per command: the connections past the limit and the one refused at
  // connect; then the early session with the right password.
  EXPECT_EQ(kicked, 3u * (connections - tries + 1) + 1) << log;
}

TEST_F(LoginTest, AdministratorListsAndKill) {
  Start();
  auto joe = LoggedIn("joe", "joepw");  // slot 0 of IPv4
  auto admin = LoggedIn("root", "rootpw", true);
  // For a non-administrator VFUL is answered as an unknown command.
  EXPECT_EQ(joe->Command("VFUL"), "550 unknown command\r\n") << "administrators only";
  std::string accounts = admin->Command("VFUL");
  EXPECT_NE(accounts.find("200-Account_Admin[root] time:"), std::string::npos) << accounts;
  EXPECT_NE(accounts.find("200-Account_Guest[joe] time:"), std::string::npos) << accounts;
  EXPECT_NE(accounts.find(" backup:Yes level:2\r\n"), std::string::npos) << accounts;
  // tim has no session in this test and shows "--" instead of a time.
  EXPECT_NE(accounts.find("200-Account_Temp[tim] --\r\n"), std::string::npos) << accounts;
  std::string logins = admin->Command("VFLS");
  EXPECT_NE(logins.find("200-Ftp: 127.0.0.1 time:"), std::string::npos) << logins;
  // The IPv6 loopback is listed in full, as 0:0:0:0:0:0:0:1.
  EXPECT_NE(logins.find("200-Ftp: 0:0:0:0:0:0:0:1 time:"), std::string::npos) << logins;

  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"KILL 1 999", "550 out of range\r\n"},
      {"KILL 4 0", "450-usage: kill type position\r\n450-type 1=ftp ipv4 type 2=ftp ipv6 "
                   "3=http\r\n450 .\r\n"},
      {"KILL", "450-usage: kill type position\r\n450-type 1=ftp ipv4 type 2=ftp ipv6 "
               "3=http\r\n450 .\r\n"},
      {"KILL 1 5", "200 skipped\r\n"},
      {"FSLS", "550  please use dump command\r\n"},
      {"KILL 1 0", "201 done\r\n"},
  };
  // "KILL 1 0" ends joe's session in IPv4 slot 0.
  for (const Case& k : cases) EXPECT_EQ(admin->Command(k.line), k.reply) << k.line;
  ASSERT_TRUE(joe->Send("NOOP\r\n"));
  EXPECT_TRUE(joe->ClosedByPeer());
  EXPECT_EQ(joe->Pending(), "");
  // After the kill joe's connection is closed with nothing pending, so RSPC gets no answer.
  EXPECT_EQ(joe->Command("RSPC 1f"), "");
  auto joe2 = LoggedIn("joe", "joepw");
  std::string rspc = joe2->Command("RSPC 1f");
  // A new joe session answers RSPC 1f with 56 bytes; ann's account gets "empty response code".
  EXPECT_EQ(rspc.size(), 56u) << rspc;
  EXPECT_EQ(joe2->Command("RSPC"), "500 bad parameter\r\n");
  auto ann = LoggedIn("ann", "annpw");
  EXPECT_EQ(ann->Command("RSPC 1f"), "550 empty response code\r\n");
}
