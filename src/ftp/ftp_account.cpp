/*
 * Holds one account record per class, read from fixed INI sections, plus a trailing "Unknown"
 * record that is served for any out-of-range index. Load resets every record to defaults, then
 * fills each class from its section. A record turns active only when Active_Mode is nonzero and
 * both a user name and a secret are present: in digest mode a digest of exactly
 * kAccountDigestLength characters, otherwise a deciphered or plain password. FindLogin screens
 * names by hash and length before comparing bytes. The saved-directory and saved-text bookmarks
 * are read and written under bookmark_lock_.
 */
#include "ftp/ftp_account.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "base/ini_file.h"
#include "base/net_address.h"
#include "base/password_cipher.h"
#include "base/time_text.h"
#include "fs/file_system.h"
#include "fs/path_rules.h"

namespace {

// section is the INI section a class is loaded from; it is null only for the Unknown record, which
// Load never reads because its loop stops at kAccountClasses.
struct ClassName {
  const char* section;
  const char* label;
};

// Position = class index; the last entry is the "Unknown" record.
constexpr ClassName kClassNames[kAccountClasses + 1] = {
    {"User_admin", "Admin"},    {"User_guest", "Guest"},
    {"User_temp", "Temp"},      {"User_friend", "Friend"},
    {"User_child", "Child"},    {"User_parent", "Parent"},
    {"User_monitor", "Monitor"}, {"User_proxy", "Proxy"},
    {"User_user1", "User_1"},   {"User_user2", "User_2"},
    {"User_user3", "User_3"},   {"User_user4", "User_4"},
    {"User_user5", "User_5"},   {"User_user6", "User_6"},
    {"User_user7", "User_7"},   {"User_user8", "User_8"},
    {nullptr, "Unknown"},
};

// The memset leaves active at 0 and every name, secret and bookmark empty; share 1 and out_level
// -1 are the same defaults LoadSection uses for missing keys.
void InitRecord(KZ_AccountRecord& r, uint32_t index) {
  memset(&r, 0, sizeof(r));
  r.share = 1;
  r.class_index = index;
  r.level = 0;
  r.out_level = -1;
  r.label = kClassNames[index].label;
}

// The name is cut where the first suffix begins, so "joe.BACK" is stored as
// "joe" and a login as joe.BACK picks the backup mode of that account.
void CutAt(char* text, const char* suffix) {
  // strstr is case-sensitive, so LoadSection calls this once for ".BACK" and once for ".back".
  char* found = strstr(text, suffix);
  if (found != nullptr) *found = '\0';
}

// The plain password, from the enciphered form when that deciphers, else
// from the plain-text key. Empty when neither gives one.
void ReadPlainPassword(const KZ_IniRW& ini, const char* section,
                       KZ_AccountRecord& r) {
  char sealed[kAccountSealedMax + 1];
  // The enciphered form is tried only when it is at least one cipher block long; a result longer
  // than kAccountPasswordMax falls through to the plain key.
  if (ini.GetString(section, "SPass_Word", sealed, sizeof(sealed)) == 1 &&
      strlen(sealed) >= static_cast<size_t>(kMinCipherBlock)) {
    std::string password;
    if (ReadStoredAccountPassword(sealed, &password) &&
        password.size() <= kAccountPasswordMax) {
      memcpy(r.password, password.c_str(), password.size() + 1);
      return;
    }
  }
  ini.GetString(section, "Pass_Word", r.password, sizeof(r.password));
}

void ReadBackupDir(const KZ_IniRW& ini, const char* section,
                   KZ_AccountRecord& r) {
  char dir[kAccountBackupDirMax + 1];
  if (ini.GetString(section, "Backup_dir", dir, sizeof(dir)) != 1) return;
  // Backslashes become slashes and one trailing slash is dropped, e.g. "D:\bak\" becomes "D:/bak".
  for (char* p = dir; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  size_t length = strlen(dir);
  if (length > 0 && dir[length - 1] == '/') dir[length - 1] = '\0';
  // The root must be in the form every resolved path is checked against, so
  // that the root itself resolves and is covered.
  // Resolved once here, like the share directories: the area's own path may
  // hold a link the administrator set up, and every client path is held
  // beneath the resolved directory.
  std::string resolved(dir);
  // backup_dir is filled only when every check passes and the resolved path fits; otherwise it
  // stays empty, which the line formatters report as backup mode off.
  if (IsSafeAbsolutePathEnd(dir) && DirectoryExists(dir) && ResolveConfiguredRoot(&resolved) &&
      resolved.size() <= kAccountBackupDirMax) {
    memcpy(r.backup_dir, resolved.c_str(), resolved.size() + 1);
  }
}

void LoadSection(const KZ_IniRW& ini, const char* section, bool digest_mode,
                 KZ_AccountRecord& r) {
  // An Active_Mode of 0 leaves the record exactly as Reset left it, which is inactive.
  if (ini.GetInt(section, "Active_Mode") == 0) return;
  r.level = ini.GetInt(section, "Access_Level", 0);
  r.out_level = ini.GetInt(section, "Access_OutLevel", -1);
  r.share = ini.GetInt(section, "Access_share", 1) != 0 ? 1 : 0;
  r.upload = ini.GetInt(section, "Access_upload", 0);
  r.speed_limit = ini.GetInt(section, "Access_speedlimit", 0);
  // A speed limit above kAccountSpeedLimitMax is treated as no limit (0).
  if (r.speed_limit > kAccountSpeedLimitMax) r.speed_limit = 0;
  r.net_type = ini.GetInt(section, "Access_nettype", 0);
  r.no_web = ini.GetInt(section, "Access_NoWeb", 0);

  ini.GetString(section, "User_Name", r.user_name, sizeof(r.user_name));
  CutAt(r.user_name, ".BACK");
  CutAt(r.user_name, ".back");
  // The hash is taken over the cut name, so it matches what FindLogin computes from a login name
  // without the suffix.
  r.name_hash = AccountNameHash(r.user_name, strlen(r.user_name));
  ini.GetString(section, "User_Respcode", r.response_code,
                sizeof(r.response_code));

  bool has_secret = false;
  if (digest_mode) {
    // Room for longer texts so that a wrong length is seen, not cut.
    char digest[kAccountPasswordMax + 1];
    if (ini.GetString(section, "Pass_Word256", digest, sizeof(digest)) == 1 &&
        strlen(digest) == kAccountDigestLength) {
      memcpy(r.password_digest, digest, kAccountDigestLength + 1);
      has_secret = true;
    }
  } else {
    ReadPlainPassword(ini, section, r);
    has_secret = r.password[0] != '\0';
  }
  // Resetting with the same class index keeps the label but undoes every field read above, so a
  // half-configured section leaves no active record.
  if (r.user_name[0] == '\0' || !has_secret) {
    InitRecord(r, r.class_index);
    return;
  }
  r.active = 1;
  ReadBackupDir(ini, section, r);
}

// snprintf returns the untruncated length, so a negative result or one of size or more means an
// error or a cut line; the buffer is then emptied. For example, size 10 with 12 written returns 0.
int Finish(int written, char* buffer, size_t size) {
  if (written < 0 || static_cast<size_t>(written) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return written;
}

}  // namespace

// Each byte is XORed into byte lane k%4, and the accumulator is complemented after every fourth
// byte; the length is added last. For example, "ab" gives 0x61 ^ (0x62 << 8) = 0x6261, plus 2,
// which is 0x6263.
uint32_t AccountNameHash(const char* name, size_t length) {
  uint32_t accumulator = 0;
  for (size_t k = 0; k < length; ++k) {
    const uint32_t byte = static_cast<unsigned char>(name[k]);
    accumulator ^= byte << (8 * (k % 4));
    if (k % 4 == 3) accumulator = ~accumulator;
  }
  return static_cast<uint32_t>(length) + accumulator;
}

// The array holds kAccountClasses + 1 records, and its last entry is the Unknown record.
KZ_FtpAccount::KZ_FtpAccount()
    : records_(new KZ_AccountRecord[kAccountClasses + 1]) {
  Reset();
  ready_ = true;
}

KZ_FtpAccount::~KZ_FtpAccount() = default;

void KZ_FtpAccount::Reset() {
  for (uint32_t i = 0; i <= kAccountClasses; ++i) InitRecord(records_[i], i);
}

// Load always returns true: a null or empty path, or a file that does not open, leaves every
// record reset and inactive. digest_mode_ is stored first so that Secret follows the mode either
// way.
bool KZ_FtpAccount::Load(const char* path, bool digest_mode) {
  Reset();
  digest_mode_ = digest_mode;
  if (path == nullptr || path[0] == '\0') return true;
  KZ_IniRW ini;
  ini.SetAutoSave(false);
  if (!ini.Open(path)) return true;
  for (uint32_t i = 0; i < kAccountClasses; ++i) {
    LoadSection(ini, kClassNames[i].section, digest_mode, records_[i]);
  }
  return true;
}

const KZ_AccountRecord& KZ_FtpAccount::Record(uint32_t index) const {
  return records_[index < kAccountClasses ? index : kUnknownAccountClass];
}

// Scanning starts at from and returns the first active match, so a name repeated in a later class
// is reached only by calling again with from past the earlier index. Temp classes are skipped
// unless temp_allowed is set.
int KZ_FtpAccount::FindLogin(const char* name, bool temp_allowed,
                             uint32_t from) const {
  if (name == nullptr) return -1;
  const size_t length = strlen(name);
  const uint32_t hash = AccountNameHash(name, length);
  for (uint32_t i = from; i < kAccountClasses; ++i) {
    const KZ_AccountRecord& r = records_[i];
    if (!r.active || (IsTempClass(i) && !temp_allowed)) continue;
    if (r.name_hash != hash || strlen(r.user_name) != length) continue;
    if (memcmp(r.user_name, name, length) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Which field is returned depends on the mode of the last Load, not on which fields happen to hold
// text.
const char* KZ_FtpAccount::Secret(uint32_t index) const {
  const KZ_AccountRecord& r = Record(index);
  return digest_mode_ ? r.password_digest : r.password;
}

// Out-of-range indexes are ignored, and a null address stores all zeros.
void KZ_FtpAccount::SetLastLogin(uint32_t index, int64_t when, bool ipv6,
                                 const uint8_t* address) {
  if (index >= kAccountClasses) return;
  KZ_AccountRecord& r = records_[index];
  r.last_login = when;
  r.last_family = ipv6 ? 1 : 0;
  if (address != nullptr) {
    memcpy(r.last_address, address, sizeof(r.last_address));
  } else {
    memset(r.last_address, 0, sizeof(r.last_address));
  }
}

// An overlong text is rejected and the old value is kept. The copy is made under the lock, so
// Bookmarks never reads a half-written string.
bool KZ_FtpAccount::SetSavedDir(uint32_t index, const char* dir) {
  if (index >= kAccountClasses || dir == nullptr) return false;
  const size_t length = strlen(dir);
  if (length > kAccountSavedTextMax) return false;
  KZ_LockGuard guard(bookmark_lock_);
  memcpy(records_[index].saved_dir, dir, length + 1);
  return true;
}

bool KZ_FtpAccount::SetSavedText(uint32_t index, const char* text) {
  if (index >= kAccountClasses || text == nullptr) return false;
  const size_t length = strlen(text);
  if (length > kAccountSavedTextMax) return false;
  KZ_LockGuard guard(bookmark_lock_);
  memcpy(records_[index].saved_text, text, length + 1);
  return true;
}

// For an out-of-range index this reads the Unknown record, whose bookmarks stay empty because both
// setters reject such indexes.
void KZ_FtpAccount::Bookmarks(uint32_t index, std::string* dir,
                              std::string* text) const {
  const KZ_AccountRecord& r = Record(index);
  KZ_LockGuard guard(bookmark_lock_);
  if (dir != nullptr) dir->assign(r.saved_dir);
  if (text != nullptr) text->assign(r.saved_text);
}

int KZ_FtpAccount::AccountLine(uint32_t index, char* buffer,
                               size_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (index >= kAccountClasses || !records_[index].active) return 0;
  const KZ_AccountRecord& r = records_[index];
  char address[kIPv6TextSize];
  // A family of 1 means all 16 bytes form an IPv6 address; otherwise the first 4 bytes are read as
  // a uint32 in native byte order.
  if (r.last_family == 1) {
    FormatIPv6(r.last_address, address, sizeof(address));
  } else {
    uint32_t v4;
    memcpy(&v4, r.last_address, sizeof(v4));
    FormatIPv4(v4, address, sizeof(address));
  }
  const std::string when = TimeText(r.last_login, 0);
  const int written = snprintf(
      buffer, size,
      "200-Account type=%s username=%s login ip:%s at %s ,backup mode=%s "
      "level=%d [%d]\r\n",
      r.label, r.user_name, address, when.c_str(),
      r.backup_dir[0] != '\0' ? "yes" : "no", r.level, r.out_level);
  return Finish(written, buffer, size);
}

// Unlike AccountLine, this reports backup mode as 1 or 0.
int KZ_FtpAccount::ReportLine(uint32_t index, char* buffer,
                              size_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (index >= kAccountClasses || !records_[index].active) return 0;
  const KZ_AccountRecord& r = records_[index];
  const int written =
      snprintf(buffer, size, "Account : %s level=%d net type=%d backup mode:%d\r\n",
               r.label, r.level, r.net_type, r.backup_dir[0] != '\0' ? 1 : 0);
  return Finish(written, buffer, size);
}
