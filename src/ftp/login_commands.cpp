// Logins: USER, PASS (plain or digest), PAS6 (digest) and PASA (long digest
// with options), the bookkeeping of a success and the traces of a failure.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "base/secret_compare.h"
#include "ftp/ftp_account.h"
#include "ftp/login_digest.h"
#include "service/z_ftp_svr.h"

namespace {

constexpr size_t kMaxName = 128;
constexpr size_t kMaxPassword = 128;
constexpr size_t kBackupSuffixLength = 5;  // ".BACK"
constexpr size_t kMinPasaArgument = 101;
constexpr int kPassAdvance = 221;
constexpr int kPas6Advance = 15;
constexpr int kPasaAdvance = 101;
constexpr int kPasaMinNumbers = 8;

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

void TrimBlanks(std::string* text) {
  size_t start = text->find_first_not_of(" \t");
  size_t end = text->find_last_not_of(" \t");
  *text = start == std::string::npos ? std::string() : text->substr(start, end - start + 1);
}

}  // namespace

void KZ_ZFtpSvr::LoginFailLine(KZ_FtpSession& s, const char* what) {
  if (config_.log_level > 0) LoginLogLine("%s <Login fail> %s\r\n", s.FailText(), what);
}

bool KZ_ZFtpSvr::LoginTlsMissing(int slot, bool ipv6, KZ_FtpSession& s, bool log) {
  bool must = ipv6 ? config_.login_v6musttls : config_.login_v4musttls;
  if (!must || s.tls_control) return false;
  if (log) LoginFailLine(s, "need ssl");
  Reply(slot, ipv6, "500 must use tls or ssl login\r\n");
  return true;
}

bool KZ_ZFtpSvr::LoginRefused(int slot, bool ipv6, KZ_FtpSession& s, const char* what,
                              const char* reply) {
  LoginFailLine(s, what);
  Reply(slot, ipv6, reply);
  return false;
}

bool KZ_ZFtpSvr::BadPassword(int slot, bool ipv6, KZ_FtpSession& s) {
  LoginFailLine(s, "bad password");
  RecordPeer(kRecordBadLogin, s);
  firewall_.AddFail(s.peer_address, !ipv6);
  stats_.login_failures.fetch_add(1, std::memory_order_relaxed);
  Reply(slot, ipv6, "550 Login failed\r\n");
  return false;
}

// The firewall judged the address when the connection came in, but a client
// may open many connections first and only then guess on each: judging it
// again before every attempt keeps parallel guesses within the try limit.
bool KZ_ZFtpSvr::LoginBlocked(int slot, bool ipv6, KZ_FtpSession& s) {
  if (firewall_.Check(s.peer_address, !ipv6)) return false;
  if (config_.log_level > 0) LoginLogLine("%s <ip deny> kicked by ipwall\r\n", s.FailText());
  Reply(slot, ipv6, "550 Login failed\r\n");
  return true;
}

int KZ_ZFtpSvr::FindAccount(KZ_FtpSession& s, LoginCheck check, const std::string& password,
                            const std::string& computed) {
  const bool temp_allowed = temp_accounts_allowed_.load();
  for (int index = accounts_.FindLogin(s.user_name, temp_allowed, 0); index >= 0;
       index = accounts_.FindLogin(s.user_name, temp_allowed, static_cast<uint32_t>(index) + 1)) {
    const KZ_AccountRecord& account = accounts_.Record(static_cast<uint32_t>(index));
    const char* secret = accounts_.Secret(static_cast<uint32_t>(index));
    bool ok = false;
    switch (check) {
      case LoginCheck::kShortDigest:
        ok = SecretEquals(ShortDigest(secret, s.challenge, s.session_id, s.session_key), password);
        break;
      case LoginCheck::kLongDigest:
        ok = SecretEquals(LongDigest(secret, s.challenge, s.session_id, s.session_key), password);
        break;
      case LoginCheck::kStoredDigest:
        ok = SecretEqualsIgnoreCase(account.password_digest, computed);
        break;
      case LoginCheck::kPlain:
        ok = SecretEquals(password, account.password) &&
             (!config_.no_ftpplainpass || s.tls_control);
        break;
    }
    if (ok) return index;
  }
  return -1;
}

bool KZ_ZFtpSvr::BackupRootReady(int slot, bool ipv6, KZ_FtpSession& s, int index) {
  if (!s.backup_login) {
    s.share_root.clear();
    return true;
  }
  const KZ_AccountRecord& account = accounts_.Record(static_cast<uint32_t>(index));
  if (account.backup_dir[0] == '\0') {
    return LoginRefused(slot, ipv6, s, "backup account not ready",
                        "550 Login failed for backup mode\r\n");
  }
  s.share_root = account.backup_dir;
  return true;
}

void KZ_ZFtpSvr::LoginSucceeded(int slot, bool ipv6, KZ_FtpSession& s, int index,
                                uint32_t advance) {
  const KZ_AccountRecord& account = accounts_.Record(static_cast<uint32_t>(index));
  s.logged_in = 1;
  s.account_class = static_cast<uint32_t>(index);
  s.admin = IsAdminClass(static_cast<uint32_t>(index)) ? 1 : 0;
  s.access_level = !s.local_net && account.out_level >= 1 ? account.out_level : account.level;
  stats_.logins.fetch_add(1, std::memory_order_relaxed);
  s.mode_c = 0;
  s.random.Advance(advance);
  {
    KZ_LockGuard guard(login_lock_);
    accounts_.SetLastLogin(static_cast<uint32_t>(index), NowSeconds(), ipv6, s.peer_address);
  }
  if (s.http_ext) {
    std::string storage = config_.use_accountsha ? std::string(account.password_digest)
                                                 : StorageDigest(account.password);
    std::string token = WebToken(storage, s.session_key, s.session_id);
    snprintf(s.web_token, sizeof(s.web_token), "%s", token.c_str());
  }
  firewall_.Remove(s.peer_address, !ipv6);
  web_.FireWall().Remove(s.peer_address, !ipv6);
  RecordPeer(ipv6 ? kRecordLoginV6 : kRecordLoginV4, s);
  (void)slot;
}

bool KZ_ZFtpSvr::CmdUser(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (LoginTlsMissing(slot, ipv6, s, false)) return false;
  if (s.logged_in) return Reply(slot, ipv6, "500 already login\r\n");
  size_t length = strlen(argument);
  s.backup_login = 0;
  if (length > kBackupSuffixLength &&
      strcasecmp(argument + length - kBackupSuffixLength, ".BACK") == 0) {
    s.backup_login = 1;
    length -= kBackupSuffixLength;
    argument[length] = '\0';
  }
  if (length == 0 || length > kMaxName) {
    Reply(slot, ipv6, "500 bad user name found\r\n");
    return false;
  }
  snprintf(s.user_name, sizeof(s.user_name), "%s", argument);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer),
           s.backup_login
               ? "331 Backup user name ok,need password%c|%x %x %x %llx %d 1 %d %d %llx %x %x\r\n"
               : "331 User name ok,need password%c|%x %x %x %llx %d 0 %d %d %llx %x %x\r\n",
           ' ', s.session_id.get(), slot, 0, 0ULL, 400, config_.use_accountsha ? 1 : 0,
           config_.filehash_adminonly ? 102 : 2, static_cast<unsigned long long>(s.session_key),
           static_cast<uint32_t>(config_.ftp_shakecode),
           static_cast<uint32_t>(config_.command_protect));
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdPass(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (LoginBlocked(slot, ipv6, s)) return false;
  if (LoginTlsMissing(slot, ipv6, s, true)) return false;
  if (s.logged_in) return Reply(slot, ipv6, "500 already login\r\n");
  size_t length = strlen(argument);
  if (length < 1 || length > kMaxPassword) {
    return LoginRefused(slot, ipv6, s, "pass length error", "500 bad password found\r\n");
  }
  if (s.user_name[0] == '\0') {
    return LoginRefused(slot, ipv6, s, "empty user name", "500 user name is empty\r\n");
  }
  snprintf(s.password_text, sizeof(s.password_text), "%s", argument);
  const std::string password(argument);
  const bool digest = length == kShortDigestLength && StartsWith(argument, "=_");
  std::string computed;
  LoginCheck check = LoginCheck::kPlain;
  if (digest) {
    check = LoginCheck::kShortDigest;
  } else if (config_.use_accountsha) {
    computed = StorageDigest(password);
    if (computed.empty()) {
      return LoginRefused(slot, ipv6, s, "server error , zero", "550 Login failed\r\n");
    }
    check = LoginCheck::kStoredDigest;
  }
  int index = FindAccount(s, check, password, computed);
  if (index < 0) return BadPassword(slot, ipv6, s);
  s.login_type = digest ? 1 : 0;
  if (!BackupRootReady(slot, ipv6, s, index)) return false;
  LoginSucceeded(slot, ipv6, s, index, static_cast<uint32_t>(slot + kPassAdvance));
  s.ftp_mode = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "230 Login OK |%d %d\r\n",
           s.access_level.get(), s.admin.get());
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdPas6(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (LoginBlocked(slot, ipv6, s)) return false;
  if (LoginTlsMissing(slot, ipv6, s, true)) return false;
  if (strlen(argument) != kShortDigestLength) {
    firewall_.AddFail(s.peer_address, !ipv6);
    return LoginRefused(slot, ipv6, s, "password length error", "500 bad password found\r\n");
  }
  if (s.user_name[0] == '\0') {
    return LoginRefused(slot, ipv6, s, "empty user name", "500 user name is empty\r\n");
  }
  snprintf(s.password_text, sizeof(s.password_text), "%s", argument);
  if (!StartsWith(argument, "=_")) {
    firewall_.AddFail(s.peer_address, !ipv6);
    return LoginRefused(slot, ipv6, s, "bad style of password", "550 Login failed\r\n");
  }
  int index = FindAccount(s, LoginCheck::kShortDigest, argument, std::string());
  if (index < 0) return BadPassword(slot, ipv6, s);
  s.login_type = 2;
  if (!BackupRootReady(slot, ipv6, s, index)) return false;
  LoginSucceeded(slot, ipv6, s, index, static_cast<uint32_t>(slot + kPas6Advance));
  s.ftp_mode = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "230 Login OK |%d %d\r\n",
           s.access_level.get(), s.admin.get());
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdPasa(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (LoginBlocked(slot, ipv6, s)) return false;
  const char* bad_parameters = "550 Login failed for bad parameters\r\n";
  if (LoginTlsMissing(slot, ipv6, s, true)) return false;
  if (s.user_name[0] == '\0') {
    return LoginRefused(slot, ipv6, s, "empty user name", "500 empty username found\r\n");
  }
  if (strlen(argument) < kMinPasaArgument) {
    return LoginRefused(slot, ipv6, s, "bad parameters length for login 2", bad_parameters);
  }
  s.ftp_mode = 0;
  s.login_type = 3;
  char* bar = strchr(argument, '|');
  if (bar == nullptr) return LoginRefused(slot, ipv6, s, "bad style of parameters", bad_parameters);
  std::string digest(bar + 1);
  TrimBlanks(&digest);
  *bar = '\0';
  if (digest.size() != kLongDigestLength) {
    return LoginRefused(slot, ipv6, s, "bad password length", bad_parameters);
  }
  snprintf(s.password_text, sizeof(s.password_text), "%s", digest.c_str());
  if (digest.compare(0, 2, "++") != 0) {
    return LoginRefused(slot, ipv6, s, "bad prefix of password", "550 Login failed\r\n");
  }
  if (argument[0] == '\0') return LoginRefused(slot, ipv6, s, "bad parameters", bad_parameters);
  unsigned long long challenge = 0, value_a = 0, value_b = 0;
  unsigned response_wanted = 0, joint = 0;
  int web = 0, con_res = 0, unused1 = 0, unused2 = 0, https_first = 0;
  int numbers = sscanf(argument, "%llx %llx %llx %x %d %d %x %d %d %d", &challenge, &value_a,
                       &value_b, &response_wanted, &web, &con_res, &joint, &unused1, &unused2,
                       &https_first);
  if (numbers < kPasaMinNumbers) {
    return LoginRefused(slot, ipv6, s, "bad style of parameters 2", bad_parameters);
  }
  s.client_value_a = value_a;
  s.client_value_b = value_b;
  int index = FindAccount(s, LoginCheck::kLongDigest, digest, std::string());
  if (index < 0) return BadPassword(slot, ipv6, s);
  if (!BackupRootReady(slot, ipv6, s, index)) return false;
  s.challenge = challenge;
  if (response_wanted != 0) {
    const KZ_AccountRecord& account = accounts_.Record(static_cast<uint32_t>(index));
    std::string response = account.response_code[0] != '\0'
                               ? LoginResponse(account.response_code, s.session_key, challenge)
                               : std::string("0");
    snprintf(s.fixed_port_key, sizeof(s.fixed_port_key), "%s", response.c_str());
  }
  if (s.fixed_port_key[0] == '\0') snprintf(s.fixed_port_key, sizeof(s.fixed_port_key), "*");
  s.http_ext = web != 0 ? 1 : 0;
  s.con_res = con_res != 0 ? 1 : 0;
  s.joint_crc = joint != 0 ? 1 : 0;
  s.https_first = numbers >= 10 && https_first != 0 ? 1 : 0;
  LoginSucceeded(slot, ipv6, s, index, static_cast<uint32_t>(slot + kPasaAdvance));

  bool https_enabled = ipv6 ? config_.http.enable_httpsv6 : config_.http.enable_httpsv4;
  bool use_https = s.https_first && https_enabled;
  unsigned link_port = use_https ? (ipv6 ? config_.http.service_sslv6port
                                         : config_.http.service_sslv4port)
                                 : (ipv6 ? config_.http.service_portv6
                                         : config_.http.service_portv4);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "230 %d %d %x %x %x %d %d %d|%s\r\n",
           s.access_level.get(), s.admin.get(), config_.econ_portv4, link_port,
           config_.filehash_adminonly ? 101 : 1, use_https ? 1 : 0, 1,
           config_.ftp_jointcrc ? 1 : 0, s.fixed_port_key);
  return Reply(slot, ipv6, s.reply_buffer);
}
