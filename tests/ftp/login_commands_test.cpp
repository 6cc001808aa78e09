// The login handlers without a server or a socket: a fake of the FTP
// services stands in for the service, so the tests see the reply bytes, what
// stays in the session and what the handlers ask of the service's tables.
#include "ftp/login_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ftp/command_context.h"
#include "ftp/ftp_services.h"
#include "support/client_digests.h"
#include "support/fake_services.h"
#include "support/temp_dir.h"
#include "support/test_accounts.h"

namespace {

// Every handler runs with this slot number, and the 331 reply shows it as the second number after
// the bar.
constexpr int kSlot = 3;
// The USER reply prints the id and key in hex, as 2345 and 1122334455667788, and client digests
// must be built from these same two values.
constexpr uint32_t kSessionId = 0x2345;
constexpr uint64_t kSessionKey = 0x1122334455667788ULL;
constexpr uint32_t kPeer = 0x0A000007;  // 10.0.0.7, host order
// A successful login reports the account's class as the session's account_class and in the "last
// login" event.
constexpr uint32_t kRootClass = 0;
constexpr uint32_t kJoeClass = 1;
// The PASA reply names the web port in hex: 8080 is 1f90 and 8443 is 20fb.
constexpr unsigned kHttpPort = 8080;
constexpr unsigned kHttpsPort = 8443;

// The events the fake notes for these records.
std::vector<std::string> RecordEvents(const std::vector<int>& records) {
  // The strings are built in the fake's own wording, so a list of record codes compares directly
  // with fake_.Events("record ", from).
  std::vector<std::string> events;
  for (int r : records) events.push_back("record " + std::to_string(r));
  return events;
}

// Each connection is a session of its own in the same slot; the service
// behind them (accounts, firewall, counters) stays.
class LoginCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // A backup login must end with this canonical path as share_root, so the comparison does not
    // depend on symlinks in the temporary path.
    backup_ = std::filesystem::canonical(dir_.path()).string();
    const std::string file = dir_.Sub("myaccount.ini");
    // The ofstream is a temporary that is flushed and closed at the end of this statement, before
    // Load reads the file.
    std::ofstream(file) << RootAndJoeAccounts(std::string(), "Backup_dir=" + backup_ + "\n");
    ASSERT_TRUE(fake_.accounts.Load(file.c_str(), false));
    // At log level 1 the refusals reach fake_.login_log, which the password cases inspect.
    fake_.settings.log_level = 1;
    fake_.http.service_portv4 = kHttpPort;
    fake_.http.service_sslv4port = kHttpsPort;
    fake_.http.enable_httpsv4 = true;
    NewSession();
  }

  // A new connection in the slot, from the same address.
  void NewSession() {
    // A fresh session clears the name, the login and the backup flag, while fake_ keeps its
    // counters and firewall state from earlier sessions.
    session_ = std::make_unique<KZ_FtpSession>();
    session_->session_id = kSessionId;
    session_->session_key = kSessionKey;
    // Every session gets the same peer key, so failures recorded by the firewall add up across
    // NewSession calls.
    KZ_IPFireWall::MakeIPv4Key(kPeer, session_->peer_address);
  }

  // Runs the handler on a copy of the argument; Sent() has the replies it
  // sent.
  bool Run(KZ_CommandHandler handler, const std::string& argument) {
    // The context is built on each call so that it always refers to the current session_.
    KZ_CommandContext c{fake_, nullptr, fake_.settings, *session_, kSlot, false};
    // The handler takes a writable char*, so it gets its own NUL-terminated copy and the caller's
    // string stays untouched.
    std::vector<char> text(argument.begin(), argument.end());
    text.push_back('\0');
    // Events before this mark, such as the reply to an earlier USER, are left out of Sent().
    run_from_ = fake_.events.size();
    return handler(c, text.data());
  }
  std::string Sent() const { return fake_.Sent(run_from_); }

  TempDir dir_;
  std::string backup_;
  FakeServices fake_;
  std::unique_ptr<KZ_FtpSession> session_;
  size_t run_from_ = 0;
};

}  // namespace

TEST_F(LoginCommandsTest, UserAnnouncesTheSessionAndKeepsTheName) {
  EXPECT_TRUE(Run(CmdUser, "joe"));
  EXPECT_EQ(Sent(),
            "331 User name ok,need password |2345 3 0 0 400 0 0 102 1122334455667788 0 0\r\n");
  EXPECT_STREQ(session_->user_name, "joe");
  EXPECT_EQ(session_->backup_login.get(), 0);

  NewSession();
  // The suffix is stripped from the stored name, sets backup_login, and turns the sixth field of
  // the reply from 0 to 1.
  EXPECT_TRUE(Run(CmdUser, "root.back"));
  EXPECT_EQ(Sent(), "331 Backup user name ok,need password |2345 3 0 0 400 1 0 102 "
                                "1122334455667788 0 0\r\n");
  EXPECT_STREQ(session_->user_name, "root");
  EXPECT_EQ(session_->backup_login.get(), 1);

  // The setting stays on for the rest of this test: USER is refused, the handler returns false and
  // no name is kept.
  fake_.settings.login_v4musttls = true;
  NewSession();
  EXPECT_FALSE(Run(CmdUser, "joe"));
  EXPECT_EQ(Sent(), "500 must use tls or ssl login\r\n");
  EXPECT_STREQ(session_->user_name, "");
}

TEST_F(LoginCommandsTest, PasswordsAgainstTheAccountTable) {
  // The digest is made with challenge 0 and this session's id and key, which NewSession gives to
  // every case.
  const std::string joe_digest = D256("joepw", 0, kSessionId, kSessionKey);
  // The record lists are a login, a bad password, or nothing for refusals made before any password
  // check.
  const std::vector<int> success = {KZ_FtpServices::kRecordLoginV4};
  const std::vector<int> bad = {KZ_FtpServices::kRecordBadLogin};
  const std::vector<int> none;
  struct Case {
    const char* user;  // nullptr: no USER first
    KZ_CommandHandler handler;
    std::string password;
    const char* reply;
    uint32_t account;  // KZ_FtpSession::kNoClass: no login
    const std::vector<int>& records;
    const char* log;  // in the login log, or nullptr for none
  } cases[] = {
      {"joe", CmdPass, "joepw", "230 Login OK |2 0\r\n", kJoeClass, success, nullptr},
      {"root", CmdPass, "rootpw", "230 Login OK |9 1\r\n", kRootClass, success, nullptr},
      {"joe", CmdPass, joe_digest, "230 Login OK |2 0\r\n", kJoeClass, success, nullptr},
      {"joe", CmdPas6, joe_digest, "230 Login OK |2 0\r\n", kJoeClass, success, nullptr},
      {"root.BACK", CmdPass, "rootpw", "230 Login OK |9 1\r\n", kRootClass, success, nullptr},
      {"joe", CmdPass, "rootpw", "550 Login failed\r\n", KZ_FtpSession::kNoClass, bad,
       "<Login fail> bad password"},
      {"joe", CmdPas6, "joepw", "500 bad password found\r\n", KZ_FtpSession::kNoClass, none,
       "<Login fail> password length error"},
      {"joe.BACK", CmdPass, "joepw", "550 Login failed for backup mode\r\n",
       KZ_FtpSession::kNoClass, none, "<Login fail> backup account not ready"},
      {nullptr, CmdPass, "joepw", "500 user name is empty\r\n", KZ_FtpSession::kNoClass, none,
       "<Login fail> empty user name"},
  };
  for (const Case& k : cases) {
    const std::string label = std::string(k.user != nullptr ? k.user : "-") + " " + k.password;
    // Each case gets a new session, so login state never carries over, but the counters in fake_
    // do.
    NewSession();
    if (k.user != nullptr) {
      ASSERT_TRUE(Run(CmdUser, k.user)) << label;
    }
    // Taken after the USER run, so the record and last-login checks see only the password command.
    const size_t from = fake_.events.size();
    fake_.login_log.clear();
    // The handler's return says whether the session goes on, and it must be true exactly when a
    // login happened.
    const bool goes_on = Run(k.handler, k.password);
    const bool logged_in = k.account != KZ_FtpSession::kNoClass;
    EXPECT_EQ(Sent(), k.reply) << label;
    EXPECT_EQ(goes_on, logged_in) << label;
    EXPECT_EQ(session_->logged_in != 0, logged_in) << label;
    EXPECT_EQ(fake_.Events("record ", from), RecordEvents(k.records)) << label;
    EXPECT_EQ(fake_.Events("last login ", from),
              logged_in ? std::vector<std::string>{"last login " + std::to_string(k.account)}
                        : std::vector<std::string>())
        << label;
    if (logged_in) {
      EXPECT_EQ(session_->account_class, k.account) << label;
      // A backup login points share_root at the canonical backup directory, and an ordinary login
      // leaves it empty.
      EXPECT_EQ(session_->share_root, session_->backup_login ? backup_ : "") << label;
    }
    if (k.log == nullptr) {
      EXPECT_EQ(fake_.login_log, "") << label;
    } else {
      EXPECT_NE(fake_.login_log.find(k.log), std::string::npos) << fake_.login_log;
      // The log must name the reason but never contain the password that was tried.
      EXPECT_EQ(fake_.login_log.find(k.password), std::string::npos)
          << "a tried password reached the log: " << fake_.login_log;
    }
  }
  // Five cases log in, and only the wrong plain password counts as a failure. The PAS6 length
  // error, the backup account that is not ready and the missing name add nothing.
  EXPECT_EQ(fake_.stats.logins.load(), 5);
  EXPECT_EQ(fake_.stats.login_failures.load(), 1);
  // Each successful login forgives the address once on the web side, so this count equals the five
  // logins.
  EXPECT_EQ(fake_.Count("forgive http"), 5);
}

TEST_F(LoginCommandsTest, FailuresBlockTheAddressUntilALoginClearsThem) {
  // At least two tries are needed for the one-short rounds below to differ from a block.
  const int tries = static_cast<int>(fake_.firewall.Settings().max_tries);
  ASSERT_GT(tries, 1);
  // Each attempt is a new session from the same peer key, so only the firewall remembers earlier
  // failures.
  auto attempt = [&](const char* password) {
    NewSession();
    EXPECT_TRUE(Run(CmdUser, "joe"));
    Run(CmdPass, password);
    return Sent();
  };
  // The second round proves the count was cleared. With max_tries 3, for example, 2 + 2 failures
  // without a reset would already be 4 and over the limit.
  for (int round = 0; round < 2; ++round) {
    // One short of the limit: the right password still gets in and clears
    // the count.
    for (int i = 0; i < tries - 1; ++i) EXPECT_EQ(attempt("bad"), "550 Login failed\r\n");
    EXPECT_EQ(attempt("joepw"), "230 Login OK |2 0\r\n") << "round " << round;
  }
  // Exactly max_tries failures, so the next attempt is refused even with the right password.
  for (int i = 0; i < tries; ++i) attempt("bad");
  fake_.login_log.clear();
  const size_t from = fake_.events.size();
  EXPECT_EQ(attempt("joepw"), "550 Login failed\r\n");
  EXPECT_EQ(session_->logged_in.get(), 0);
  EXPECT_NE(fake_.login_log.find("<ip deny> kicked by ipwall"), std::string::npos)
      << fake_.login_log;
  // The address is refused before the password is looked at, so no record event is written.
  EXPECT_TRUE(fake_.Events("record ", from).empty()) << "a blocked attempt is no bad password";
}

TEST_F(LoginCommandsTest, PasaPointsTheClientToTheWebPort) {
  // The port is 1f90 unless HTTPS is both asked for and served. In that case it is 20fb, and the
  // field after 65 becomes 1.
  struct Case {
    bool https_first;
    bool serves_https;
    const char* reply;
  } cases[] = {
      {false, true, "230 2 0 7e4 1f90 65 0 1 1|*\r\n"},
      {true, true, "230 2 0 7e4 20fb 65 1 1 1|*\r\n"},
      {true, false, "230 2 0 7e4 1f90 65 0 1 1|*\r\n"},
  };
  for (const Case& k : cases) {
    fake_.http.enable_httpsv4 = k.serves_https;
    NewSession();
    ASSERT_TRUE(Run(CmdUser, "joe"));
    // The tenth number asks for HTTPS first.
    const std::string numbers = Printf("1 5 6 0 0 0 0 0 0 %d", k.https_first ? 1 : 0);
    // The numbers, a bar, then a D512 digest of joe's password with challenge 0.
    EXPECT_TRUE(Run(CmdPasa, numbers + "|" + D512("joepw", 0, kSessionId, kSessionKey)));
    EXPECT_EQ(Sent(), k.reply) << k.https_first << k.serves_https;
    // The session keeps the client's request even when HTTPS is not served.
    EXPECT_EQ(session_->https_first.get(), k.https_first ? 1 : 0);
  }
}
