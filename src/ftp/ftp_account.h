// KZ_FtpAccount: the sixteen accounts of the service, one per user class,
// and the "Unknown" record that stands in for any class index above 15.
//
// Owns the 17 account records (one block, allocated by the constructor).
// Threads: the listener thread loads the table before any session runs;
// afterwards session workers read it without a lock. The login bookkeeping
// (last login time, family and address) is written by the login code under
// the server's login_lock, and AccountLine reads those fields, so its callers
// hold the same lock. The bookmarks (saved directory and file name) may be
// written by several sessions of one account at once; the table guards them
// with its own bookmark lock, held only while a text is copied.
#ifndef ZORVA_FTP_FTP_ACCOUNT_H
#define ZORVA_FTP_FTP_ACCOUNT_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/lock.h"

// Accounts 0..15 are real; index 16 is the "Unknown" record.
constexpr uint32_t kAccountClasses = 16;
constexpr uint32_t kUnknownAccountClass = 16;

// Class roles.
constexpr uint32_t kAdminAccountClass = 0;
constexpr uint32_t kTempAccountClass = 2;
constexpr uint32_t kProxyAccountClass = 7;
// Sessions of this class get the administrator flag.
inline bool IsAdminClass(uint32_t account_class) {
  return account_class == kAdminAccountClass;
}
// Cannot log in while temporary accounts are disabled.
inline bool IsTempClass(uint32_t account_class) {
  return account_class == kTempAccountClass;
}
// Commands closed to proxies answer this class as if they were unknown.
inline bool IsProxyClass(uint32_t account_class) {
  return account_class == kProxyAccountClass;
}

// Longest texts of an account (buffers hold one more byte for the NUL).
constexpr size_t kAccountNameMax = 128;
constexpr size_t kAccountPasswordMax = 128;
constexpr size_t kAccountDigestLength = 64;
constexpr size_t kAccountRespcodeMax = 128;
constexpr size_t kAccountBackupDirMax = 354;
constexpr size_t kAccountSavedTextMax = 1000;
// Longest enciphered password text read from the file.
constexpr size_t kAccountSealedMax = 299;
// A stored speed limit above this is taken as no limit (0).
constexpr int32_t kAccountSpeedLimitMax = 104857599;

struct KZ_AccountRecord {
  uint8_t last_family;  // 0 IPv4, 1 IPv6
  uint8_t active;
  uint8_t spare;
  uint8_t share;  // may publish files for download
  uint32_t class_index;
  int32_t level;
  int32_t out_level;  // level for peers outside the local net; -1 none
  int32_t upload;
  int32_t speed_limit;
  int32_t net_type;
  int32_t no_web;
  uint32_t name_hash;
  int64_t last_login;
  // IPv4: the host-order 32-bit number in the first four bytes, as the
  // session keeps its peer address.
  uint8_t last_address[16];
  char user_name[kAccountNameMax + 1];
  char password[kAccountPasswordMax + 1];
  char password_digest[kAccountDigestLength + 1];
  char response_code[kAccountRespcodeMax + 1];
  char backup_dir[kAccountBackupDirMax + 1];
  const char* label;
  char saved_dir[kAccountSavedTextMax + 1];
  char saved_text[kAccountSavedTextMax + 1];
};

// Hash of a user name used as the first filter of a name look-up.
uint32_t AccountNameHash(const char* name, size_t length);

class KZ_FtpAccount {
 public:
  KZ_FtpAccount();
  virtual ~KZ_FtpAccount();
  KZ_FtpAccount(const KZ_FtpAccount&) = delete;
  KZ_FtpAccount& operator=(const KZ_FtpAccount&) = delete;

  // Resets the table and reads the sixteen sections of the account file.
  // A missing or unreadable file leaves every account inactive. Always true.
  bool Load(const char* path, bool digest_mode);

  bool Ready() const { return ready_; }
  bool DigestMode() const { return digest_mode_; }

  // The record of the class index; the "Unknown" record above 15.
  const KZ_AccountRecord& Record(uint32_t index) const;

  // The first account at index `from` or later that may try a login under
  // `name`: active, not temporary while temporary accounts are disallowed,
  // and with exactly this user name (bytes, case-sensitive). -1 when none.
  // A login walks the candidates with from = previous match + 1.
  int FindLogin(const char* name, bool temp_allowed, uint32_t from) const;

  // The secret the login digests are made of: the stored digest in digest
  // mode, else the plain password. Empty for the "Unknown" record.
  const char* Secret(uint32_t index) const;

  // Login bookkeeping; the caller holds the server's login_lock. address
  // holds 16 bytes laid out as the session's peer address.
  void SetLastLogin(uint32_t index, int64_t when, bool ipv6,
                    const uint8_t* address);

  // Bookmarks of the backup directory commands; the last writer wins. The
  // setters refuse an index above 15 or a text longer than the field.
  // Read them here, not through Record().
  bool SetSavedDir(uint32_t index, const char* dir);
  bool SetSavedText(uint32_t index, const char* text);
  void Bookmarks(uint32_t index, std::string* dir, std::string* text) const;

  // "200-Account type=..." line of an active account 0..15 (DUMP). Returns
  // the text length, or 0 for an inactive or unknown account or a buffer
  // too small (then empty).
  int AccountLine(uint32_t index, char* buffer, size_t size) const;
  // "Account : ..." line of the configuration report, same conventions.
  int ReportLine(uint32_t index, char* buffer, size_t size) const;

 private:
  void Reset();

  bool ready_ = false;
  bool digest_mode_ = false;
  std::unique_ptr<KZ_AccountRecord[]> records_;
  mutable KZ_Lock bookmark_lock_;
};

#endif
