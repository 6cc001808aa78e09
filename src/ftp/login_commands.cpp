// Logins: USER, PASS (plain or digest), PAS6 (digest) and PASA (long digest
// with options), the bookkeeping of a success and the traces of a failure.
#include "ftp/login_commands.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/secret_compare.h"
#include "ftp/ftp_account.h"
#include "ftp/ftp_services.h"
#include "ftp/login_digest.h"

namespace {

// Name and password limits in bytes; CmdUser and CmdPass refuse anything outside 1 to 128.
constexpr size_t kMaxName = 128;
constexpr size_t kMaxPassword = 128;
constexpr size_t kBackupSuffixLength = 5;  // ".BACK"
// A PASA argument shorter than this is refused before any parsing.
constexpr size_t kMinPasaArgument = 101;
// Each login command advances the session's random source by the slot number plus its own
// constant.
constexpr int kPassAdvance = 221;
constexpr int kPas6Advance = 15;
constexpr int kPasaAdvance = 101;
// Of the ten numbers PASA reads, the first eight are required, and https_first counts only when
// all ten were read.
constexpr int kPasaMinNumbers = 8;

bool StartsWith(const char* text, const char* prefix) {
  // Compares only as many bytes as the prefix has, so any text beginning with the prefix matches.
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

void TrimBlanks(std::string* text) {
  // An empty or all-blank text gives npos and becomes empty; otherwise "  ab \t" becomes "ab".
  size_t start = text->find_first_not_of(" \t");
  size_t end = text->find_last_not_of(" \t");
  *text = start == std::string::npos ? std::string() : text->substr(start, end - start + 1);
}

// Selects which comparison FindAccount makes. The typed password is checked against the stored
// one, or its computed storage digest against the stored digest. A client digest is checked
// against one built from the account secret and the session's challenge, id and key.
enum class LoginCheck { kPlain, kStoredDigest, kShortDigest, kLongDigest };

void LoginFailLine(KZ_CommandContext& c, const char* what) {
  LoginLogLine(c, "%s <Login fail> %s\r\n", c.session.FailText(), what);
}

// Returns true when this address family requires TLS for logins and the control connection has
// none; the caller then returns false after the 500 reply. USER passes log false, so only the
// password commands leave a trace.
bool LoginTlsMissing(KZ_CommandContext& c, bool log) {
  bool must = c.ipv6 ? c.settings.login_v6musttls : c.settings.login_v4musttls;
  if (!must || c.session.tls_control) return false;
  if (log) LoginFailLine(c, "need ssl");
  c.Reply("500 must use tls or ssl login\r\n");
  return true;
}

bool LoginRefused(KZ_CommandContext& c, const char* what, const char* reply) {
  // Always returns false so a command can hand the refusal straight back as its own result.
  LoginFailLine(c, what);
  c.Reply(reply);
  return false;
}

bool BadPassword(KZ_CommandContext& c) {
  KZ_FtpSession& s = c.session;
  LoginFailLine(c, "bad password");
  // A wrong password is recorded for the peer and counted against the address in the firewall and
  // in the failure statistics. Relaxed ordering is enough for a plain counter.
  c.ftp.RecordPeer(KZ_FtpServices::kRecordBadLogin, s);
  c.ftp.FireWall().AddFail(s.peer_address, !c.ipv6);
  c.ftp.Stats().login_failures.fetch_add(1, std::memory_order_relaxed);
  c.Reply("550 Login failed\r\n");
  return false;
}

// The firewall judged the address when the connection came in, but a client
// may open many connections first and only then guess on each: judging it
// again before every attempt keeps parallel guesses within the try limit.
// True (refused, logged, session to end) when the firewall blocks the peer
// by now.
bool LoginBlocked(KZ_CommandContext& c) {
  KZ_FtpSession& s = c.session;
  // Check returns true while the address may still try.
  if (c.ftp.FireWall().Check(s.peer_address, !c.ipv6)) return false;
  LoginLogLine(c, "%s <ip deny> kicked by ipwall\r\n", s.FailText());
  c.Reply("550 Login failed\r\n");
  return true;
}

// The first account of the user name that the password opens, or -1.
int FindAccount(KZ_CommandContext& c, LoginCheck check, const std::string& password,
                const std::string& computed) {
  const KZ_FtpSession& s = c.session;
  const KZ_FtpAccount& accounts = c.ftp.Accounts();
  const bool temp_allowed = c.ftp.TempAccountsAllowed();
  // Several accounts may share a user name. Each search resumes one past the last index, and the
  // first account the password opens wins, so a later account with the same name and password is
  // never reached.
  for (int index = accounts.FindLogin(s.user_name, temp_allowed, 0); index >= 0;
       index = accounts.FindLogin(s.user_name, temp_allowed, static_cast<uint32_t>(index) + 1)) {
    const KZ_AccountRecord& account = accounts.Record(static_cast<uint32_t>(index));
    const char* secret = accounts.Secret(static_cast<uint32_t>(index));
    bool ok = false;
    switch (check) {
      case LoginCheck::kShortDigest:
        // Digest logins rebuild the digest from the account's secret and the session's stored
        // challenge, id and key, and compare it with the client's text.
        ok = SecretEquals(ShortDigest(secret, s.challenge, s.session_id, s.session_key), password);
        break;
      case LoginCheck::kLongDigest:
        ok = SecretEquals(LongDigest(secret, s.challenge, s.session_id, s.session_key), password);
        break;
      case LoginCheck::kStoredDigest:
        // The stored digest is compared, ignoring case, with the digest computed from the typed
        // password.
        ok = SecretEqualsIgnoreCase(account.password_digest, computed);
        break;
      case LoginCheck::kPlain:
        // With no_ftpplainpass set, a correct plain password fails outside TLS and is then handled
        // as a bad password.
        ok = SecretEquals(password, account.password) &&
             (!c.settings.no_ftpplainpass || s.tls_control);
        break;
    }
    if (ok) return index;
  }
  return -1;
}

// A backup login works in the account's backup directory, which must be
// set; false after the refusal.
bool BackupRootReady(KZ_CommandContext& c, int index) {
  KZ_FtpSession& s = c.session;
  // An ordinary login drops any share root left from an earlier backup login. A backup login takes
  // the account's backup directory and is refused when that is empty.
  if (!s.backup_login) {
    s.share_root.clear();
    return true;
  }
  const KZ_AccountRecord& account = c.ftp.Accounts().Record(static_cast<uint32_t>(index));
  if (account.backup_dir[0] == '\0') {
    return LoginRefused(c, "backup account not ready", "550 Login failed for backup mode\r\n");
  }
  s.share_root = account.backup_dir;
  return true;
}

void LoginSucceeded(KZ_CommandContext& c, int index, uint32_t advance) {
  KZ_FtpSession& s = c.session;
  const KZ_AccountRecord& account = c.ftp.Accounts().Record(static_cast<uint32_t>(index));
  s.logged_in = 1;
  s.account_class = static_cast<uint32_t>(index);
  s.admin = IsAdminClass(static_cast<uint32_t>(index)) ? 1 : 0;
  // Peers outside the local net get out_level when it is at least 1. For level 3 and out_level 1,
  // a remote peer gets 1 and a local one 3; with out_level 0, both get 3.
  s.access_level = !s.local_net && account.out_level >= 1 ? account.out_level : account.level;
  c.ftp.Stats().logins.fetch_add(1, std::memory_order_relaxed);
  s.mode_c = 0;
  s.random.Advance(advance);
  c.ftp.NoteLastLogin(static_cast<uint32_t>(index), c.ipv6, s.peer_address);
  // The web token is built only when http_ext is already set, which is why CmdPasa sets it before
  // calling here. The storage digest is the account's stored digest, or one computed from its
  // plain password.
  if (s.http_ext) {
    std::string storage = c.settings.use_accountsha ? std::string(account.password_digest)
                                                    : StorageDigest(account.password);
    std::string token = WebToken(storage, s.session_key, s.session_id);
    snprintf(s.web_token, sizeof(s.web_token), "%s", token.c_str());
  }
  // A successful login clears the address's failure record in the firewall and its HTTP
  // counterpart, then records the peer under its address family.
  c.ftp.FireWall().Remove(s.peer_address, !c.ipv6);
  c.ftp.ForgiveHttpAddress(s.peer_address, !c.ipv6);
  c.ftp.RecordPeer(c.ipv6 ? KZ_FtpServices::kRecordLoginV6 : KZ_FtpServices::kRecordLoginV4, s);
}

}  // namespace

bool CmdUser(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  // USER asks no firewall check, and TLS is enforced without a log line.
  if (LoginTlsMissing(c, false)) return false;
  if (s.logged_in) return c.Reply("500 already login\r\n");
  size_t length = strlen(argument);
  s.backup_login = 0;
  // A ".BACK" suffix in any case marks a backup login and is cut from the argument in place. The
  // length test keeps a bare ".BACK" as the name itself, so "ann.back" becomes "ann" while ".BACK"
  // stays.
  if (length > kBackupSuffixLength &&
      strcasecmp(argument + length - kBackupSuffixLength, ".BACK") == 0) {
    s.backup_login = 1;
    length -= kBackupSuffixLength;
    argument[length] = '\0';
  }
  // The length is checked after the suffix is cut, so the stored name never exceeds 128 bytes.
  if (length == 0 || length > kMaxName) {
    c.Reply("500 bad user name found\r\n");
    return false;
  }
  snprintf(s.user_name, sizeof(s.user_name), "%s", argument);
  // The reply carries the session id and key, the slot and several settings; the two formats
  // differ only in their text and in the backup flag (1 or 0).
  snprintf(s.reply_buffer, sizeof(s.reply_buffer),
           s.backup_login
               ? "331 Backup user name ok,need password%c|%x %x %x %llx %d 1 %d %d %llx %x %x\r\n"
               : "331 User name ok,need password%c|%x %x %x %llx %d 0 %d %d %llx %x %x\r\n",
           ' ', s.session_id.get(), c.slot, 0, 0ULL, 400, c.settings.use_accountsha ? 1 : 0,
           c.settings.filehash_adminonly ? 102 : 2, static_cast<unsigned long long>(s.session_key),
           static_cast<uint32_t>(c.settings.ftp_shakecode),
           static_cast<uint32_t>(c.settings.command_protect));
  return c.Reply(s.reply_buffer);
}

bool CmdPass(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  // The firewall is asked first, then TLS, then the login state, so a blocked peer gets the same
  // 550 reply whatever else is wrong.
  if (LoginBlocked(c)) return false;
  if (LoginTlsMissing(c, true)) return false;
  if (s.logged_in) return c.Reply("500 already login\r\n");
  size_t length = strlen(argument);
  if (length < 1 || length > kMaxPassword) {
    return LoginRefused(c, "pass length error", "500 bad password found\r\n");
  }
  if (s.user_name[0] == '\0') {
    return LoginRefused(c, "empty user name", "500 user name is empty\r\n");
  }
  // The argument is kept in password_text before it is verified.
  snprintf(s.password_text, sizeof(s.password_text), "%s", argument);
  const std::string password(argument);
  // A password of the short digest length that begins with "=_" is taken as a digest. Any other
  // text is a plain password, checked against the stored digest when use_accountsha is set.
  const bool digest = length == kShortDigestLength && StartsWith(argument, "=_");
  std::string computed;
  LoginCheck check = LoginCheck::kPlain;
  if (digest) {
    check = LoginCheck::kShortDigest;
  } else if (c.settings.use_accountsha) {
    computed = StorageDigest(password);
    // An empty computed digest means hashing failed, and the login is refused.
    if (computed.empty()) {
      return LoginRefused(c, "server error , zero", "550 Login failed\r\n");
    }
    check = LoginCheck::kStoredDigest;
  }
  int index = FindAccount(c, check, password, computed);
  if (index < 0) return BadPassword(c);
  // login_type is 1 for a digest and 0 for plain; PAS6 sets 2 and PASA sets 3.
  s.login_type = digest ? 1 : 0;
  if (!BackupRootReady(c, index)) return false;
  LoginSucceeded(c, index, static_cast<uint32_t>(c.slot + kPassAdvance));
  // ftp_mode 1 makes this session's data listings use the standard LIST, NLST and MLSD formats
  // instead of the simple one.
  s.ftp_mode = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "230 Login OK |%d %d\r\n",
           s.access_level.get(), s.admin.get());
  return c.Reply(s.reply_buffer);
}

bool CmdPas6(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (LoginBlocked(c)) return false;
  if (LoginTlsMissing(c, true)) return false;
  // Unlike PASS, a PAS6 argument with the wrong length or prefix counts as a firewall failure
  // before any account is checked.
  if (strlen(argument) != kShortDigestLength) {
    c.ftp.FireWall().AddFail(s.peer_address, !c.ipv6);
    return LoginRefused(c, "password length error", "500 bad password found\r\n");
  }
  if (s.user_name[0] == '\0') {
    return LoginRefused(c, "empty user name", "500 user name is empty\r\n");
  }
  snprintf(s.password_text, sizeof(s.password_text), "%s", argument);
  if (!StartsWith(argument, "=_")) {
    c.ftp.FireWall().AddFail(s.peer_address, !c.ipv6);
    return LoginRefused(c, "bad style of password", "550 Login failed\r\n");
  }
  int index = FindAccount(c, LoginCheck::kShortDigest, argument, std::string());
  if (index < 0) return BadPassword(c);
  s.login_type = 2;
  if (!BackupRootReady(c, index)) return false;
  LoginSucceeded(c, index, static_cast<uint32_t>(c.slot + kPas6Advance));
  s.ftp_mode = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "230 Login OK |%d %d\r\n",
           s.access_level.get(), s.admin.get());
  return c.Reply(s.reply_buffer);
}

bool CmdPasa(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (LoginBlocked(c)) return false;
  const char* bad_parameters = "550 Login failed for bad parameters\r\n";
  if (LoginTlsMissing(c, true)) return false;
  if (s.user_name[0] == '\0') {
    return LoginRefused(c, "empty user name", "500 empty username found\r\n");
  }
  if (strlen(argument) < kMinPasaArgument) {
    return LoginRefused(c, "bad parameters length for login 2", bad_parameters);
  }
  // ftp_mode 0 selects the simple listing format; it and login_type are set before the digest is
  // verified.
  s.ftp_mode = 0;
  s.login_type = 3;
  // The first '|' splits the numbers before it from the digest after it, and writing a NUL there
  // lets sscanf read only the numbers.
  char* bar = strchr(argument, '|');
  if (bar == nullptr) return LoginRefused(c, "bad style of parameters", bad_parameters);
  std::string digest(bar + 1);
  TrimBlanks(&digest);
  *bar = '\0';
  if (digest.size() != kLongDigestLength) {
    return LoginRefused(c, "bad password length", bad_parameters);
  }
  snprintf(s.password_text, sizeof(s.password_text), "%s", digest.c_str());
  if (digest.compare(0, 2, "++") != 0) {
    return LoginRefused(c, "bad prefix of password", "550 Login failed\r\n");
  }
  // Nothing before the bar means there are no numbers to read.
  if (argument[0] == '\0') return LoginRefused(c, "bad parameters", bad_parameters);
  unsigned long long challenge = 0, value_a = 0, value_b = 0;
  unsigned response_wanted = 0, joint = 0;
  int web = 0, con_res = 0, unused1 = 0, unused2 = 0, https_first = 0;
  // The hex fields are the challenge, the two client values, the response flag and the joint flag.
  // The decimal fields are web, con_res, two ignored values and https_first.
  int numbers = sscanf(argument, "%llx %llx %llx %x %d %d %x %d %d %d", &challenge, &value_a,
                       &value_b, &response_wanted, &web, &con_res, &joint, &unused1, &unused2,
                       &https_first);
  if (numbers < kPasaMinNumbers) {
    return LoginRefused(c, "bad style of parameters 2", bad_parameters);
  }
  s.client_value_a = value_a;
  s.client_value_b = value_b;
  int index = FindAccount(c, LoginCheck::kLongDigest, digest, std::string());
  if (index < 0) return BadPassword(c);
  if (!BackupRootReady(c, index)) return false;
  // The parsed challenge is stored only once an account has matched.
  s.challenge = challenge;
  // When a response is asked for, fixed_port_key gets the account's login response, or "0" without
  // a response code. An empty key then becomes "*", and a key from an earlier login stays when no
  // response is asked for.
  if (response_wanted != 0) {
    const KZ_AccountRecord& account = c.ftp.Accounts().Record(static_cast<uint32_t>(index));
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
  // http_ext is set above so that LoginSucceeded builds the web token.
  LoginSucceeded(c, index, static_cast<uint32_t>(c.slot + kPasaAdvance));

  // The web link's port and scheme depend on the address family and on whether the client asked
  // for HTTPS first.
  const KZ_FtpServices::WebLink link = c.ftp.WebLinkFor(c.ipv6, s.https_first != 0);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "230 %d %d %x %x %x %d %d %d|%s\r\n",
           s.access_level.get(), s.admin.get(), c.settings.econ_portv4, link.port,
           c.settings.filehash_adminonly ? 101 : 1, link.https ? 1 : 0, 1,
           c.settings.ftp_jointcrc ? 1 : 0, s.fixed_port_key);
  return c.Reply(s.reply_buffer);
}
