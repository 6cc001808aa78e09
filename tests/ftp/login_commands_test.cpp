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
#include "support/temp_dir.h"
#include "support/test_accounts.h"

namespace {

constexpr int kSlot = 3;
constexpr uint32_t kSessionId = 0x2345;
constexpr uint64_t kSessionKey = 0x1122334455667788ULL;
constexpr uint32_t kPeer = 0x0A000007;  // 10.0.0.7, host order
constexpr uint32_t kRootClass = 0;
constexpr uint32_t kJoeClass = 1;
constexpr unsigned kHttpPort = 8080;
constexpr unsigned kHttpsPort = 8443;

// The FTP services as far as logins reach them; everything else refuses.
class FakeLoginServices final : public KZ_FtpServices {
 public:
  explicit FakeLoginServices(const std::string& account_file) {
    accounts_.Load(account_file.c_str(), false);
    firewall_.Init();
  }

  KZ_FtpSession* Session(int, bool) override { return nullptr; }
  int MaxUsers() const override { return kSlot + 1; }
  int64_t Now() const override { return 0; }

  bool SendReply(int, bool, const char* text, int length, int, bool) override {
    replies.append(text, static_cast<size_t>(length));
    return true;
  }
  bool Reply(int, bool, const char* text) override {
    replies += text;
    return true;
  }
  bool SendReplyOrClose(int slot, bool ipv6, const char* text, int length) override {
    return SendReply(slot, ipv6, text, length, 0, false);
  }
  bool ControlReceiveExact(int, bool, char*, int, int64_t) override { return false; }
  bool ControlListing(int, bool, const char*) override { return false; }

  bool IsDataReady(KZ_FtpSession&) override { return false; }
  bool OpenDataConnection(int, bool) override { return false; }
  bool StartDataTls(KZ_FtpSession&, bool, int) override { return false; }
  bool SendAll(KZ_FtpSession&, const char*, int64_t, int) override { return false; }
  bool ReceiveExact(KZ_FtpSession&, char*, int, int) override { return false; }
  bool ReceiveSome(KZ_FtpSession&, char*, int, int, int* count, bool* ended) override {
    *count = 0;
    *ended = false;
    return false;
  }
  bool ReceiveLine(KZ_FtpSession&, char*, int, int, int* count) override {
    *count = 0;
    return false;
  }
  void ReleaseData(KZ_FtpSession&, bool, bool) override {}
  unsigned FixedDataPort(bool) override { return 0; }

  KZ_PathScope PathScope(const KZ_FtpSession&) const override { return KZ_PathScope(); }
  KZ_SvrStats& Stats() override { return stats_; }
  KZ_NetRecord& Record(int index) override { return records_[index]; }
  void RecordPeer(int record, const KZ_FtpSession&) override { recorded.push_back(record); }
  const KZ_FtpAccount& Accounts() const override { return accounts_; }
  const KZ_FtpResource& Shares() const override { return shares_; }
  KZ_IPFireWall& FireWall() override { return firewall_; }
  const KZ_TlsContexts& TlsContexts() const override { return tls_; }

  bool TempAccountsAllowed() const override { return true; }
  KZ_Lock& LoginLock() override { return login_lock_; }
  void NoteLastLogin(uint32_t index, bool, const uint8_t*) override {
    noted_logins.push_back(index);
  }
  void ForgiveHttpAddress(const uint8_t*, bool) override { ++http_forgiven; }
  void LoginLogText(const char* text, int length) override {
    login_log.append(text, static_cast<size_t>(length));
  }
  WebLink WebLinkFor(bool, bool https_first) const override {
    WebLink link;
    link.https = https_first && serves_https;
    link.port = link.https ? kHttpsPort : kHttpPort;
    return link;
  }

  int HealthCode() override { return 0; }
  int64_t StartTime() const override { return 0; }
  int OpenPassiveSocket(int, bool, unsigned*) override { return -1; }

  std::string replies;
  std::string login_log;
  std::vector<int> recorded;
  std::vector<uint32_t> noted_logins;
  int http_forgiven = 0;
  bool serves_https = true;

 private:
  KZ_FtpAccount accounts_;
  KZ_IPFireWall firewall_;
  KZ_SvrStats stats_;
  KZ_NetRecord records_[kRecordCount];
  KZ_FtpResource shares_;
  KZ_TlsContexts tls_;
  KZ_Lock login_lock_;
};

class LoginCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    backup_ = std::filesystem::canonical(dir_.path()).string();
    const std::string file = dir_.Sub("myaccount.ini");
    std::ofstream(file) << RootAndJoeAccounts(std::string(), "Backup_dir=" + backup_ + "\n");
    services_ = std::make_unique<FakeLoginServices>(file);
    settings_.log_level = 1;
    NewSession();
  }

  // A new connection in the slot, from the same address.
  void NewSession() {
    session_ = std::make_unique<KZ_FtpSession>();
    session_->session_id = kSessionId;
    session_->session_key = kSessionKey;
    KZ_IPFireWall::MakeIPv4Key(kPeer, session_->peer_address);
  }

  // Runs the handler on a copy of the argument; the replies it sent are in
  // services_->replies.
  bool Run(KZ_CommandHandler handler, const std::string& argument) {
    KZ_CommandContext c{*services_, nullptr, settings_, *session_, kSlot, false};
    std::vector<char> text(argument.begin(), argument.end());
    text.push_back('\0');
    services_->replies.clear();
    return handler(c, text.data());
  }

  TempDir dir_;
  std::string backup_;
  KZ_FtpSettings settings_;
  std::unique_ptr<FakeLoginServices> services_;
  std::unique_ptr<KZ_FtpSession> session_;
};

}  // namespace

TEST_F(LoginCommandsTest, UserAnnouncesTheSessionAndKeepsTheName) {
  EXPECT_TRUE(Run(CmdUser, "joe"));
  EXPECT_EQ(services_->replies,
            "331 User name ok,need password |2345 3 0 0 400 0 0 102 1122334455667788 0 0\r\n");
  EXPECT_STREQ(session_->user_name, "joe");
  EXPECT_EQ(session_->backup_login.get(), 0);

  NewSession();
  EXPECT_TRUE(Run(CmdUser, "root.back"));
  EXPECT_EQ(services_->replies, "331 Backup user name ok,need password |2345 3 0 0 400 1 0 102 "
                                "1122334455667788 0 0\r\n");
  EXPECT_STREQ(session_->user_name, "root");
  EXPECT_EQ(session_->backup_login.get(), 1);

  settings_.login_v4musttls = true;
  NewSession();
  EXPECT_FALSE(Run(CmdUser, "joe"));
  EXPECT_EQ(services_->replies, "500 must use tls or ssl login\r\n");
  EXPECT_STREQ(session_->user_name, "");
}

TEST_F(LoginCommandsTest, PasswordsAgainstTheAccountTable) {
  const std::string joe_digest = D256("joepw", 0, kSessionId, kSessionKey);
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
    NewSession();
    if (k.user != nullptr) {
      ASSERT_TRUE(Run(CmdUser, k.user)) << label;
    }
    services_->recorded.clear();
    services_->noted_logins.clear();
    services_->login_log.clear();
    const bool goes_on = Run(k.handler, k.password);
    const bool logged_in = k.account != KZ_FtpSession::kNoClass;
    EXPECT_EQ(services_->replies, k.reply) << label;
    EXPECT_EQ(goes_on, logged_in) << label;
    EXPECT_EQ(session_->logged_in != 0, logged_in) << label;
    EXPECT_EQ(services_->recorded, k.records) << label;
    EXPECT_EQ(services_->noted_logins,
              logged_in ? std::vector<uint32_t>{k.account} : std::vector<uint32_t>())
        << label;
    if (logged_in) {
      EXPECT_EQ(session_->account_class, k.account) << label;
      EXPECT_EQ(session_->share_root, session_->backup_login ? backup_ : "") << label;
    }
    if (k.log == nullptr) {
      EXPECT_EQ(services_->login_log, "") << label;
    } else {
      EXPECT_NE(services_->login_log.find(k.log), std::string::npos) << services_->login_log;
      EXPECT_EQ(services_->login_log.find(k.password), std::string::npos)
          << "a tried password reached the log: " << services_->login_log;
    }
  }
  EXPECT_EQ(services_->Stats().logins.load(), 5);
  EXPECT_EQ(services_->Stats().login_failures.load(), 1);
  EXPECT_EQ(services_->http_forgiven, 5);
}

TEST_F(LoginCommandsTest, FailuresBlockTheAddressUntilALoginClearsThem) {
  const int tries = static_cast<int>(services_->FireWall().Settings().max_tries);
  ASSERT_GT(tries, 1);
  auto attempt = [&](const char* password) {
    NewSession();
    EXPECT_TRUE(Run(CmdUser, "joe"));
    Run(CmdPass, password);
    return services_->replies;
  };
  for (int round = 0; round < 2; ++round) {
    // One short of the limit: the right password still gets in and clears
    // the count.
    for (int i = 0; i < tries - 1; ++i) EXPECT_EQ(attempt("bad"), "550 Login failed\r\n");
    EXPECT_EQ(attempt("joepw"), "230 Login OK |2 0\r\n") << "round " << round;
  }
  for (int i = 0; i < tries; ++i) attempt("bad");
  services_->login_log.clear();
  services_->recorded.clear();
  EXPECT_EQ(attempt("joepw"), "550 Login failed\r\n");
  EXPECT_EQ(session_->logged_in.get(), 0);
  EXPECT_NE(services_->login_log.find("<ip deny> kicked by ipwall"), std::string::npos)
      << services_->login_log;
  EXPECT_TRUE(services_->recorded.empty()) << "a blocked attempt is no bad password";
}

TEST_F(LoginCommandsTest, PasaPointsTheClientToTheWebPort) {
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
    services_->serves_https = k.serves_https;
    NewSession();
    ASSERT_TRUE(Run(CmdUser, "joe"));
    const std::string numbers = Printf("1 5 6 0 0 0 0 0 0 %d", k.https_first ? 1 : 0);
    EXPECT_TRUE(Run(CmdPasa, numbers + "|" + D512("joepw", 0, kSessionId, kSessionKey)));
    EXPECT_EQ(services_->replies, k.reply) << k.https_first << k.serves_https;
    EXPECT_EQ(session_->https_first.get(), k.https_first ? 1 : 0);
  }
}
