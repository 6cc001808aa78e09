// KZ_SvrConfig: every setting of config/set.ini, with the built-in values
// that apply when the file is missing. Read once at start by the start
// thread, before any other service thread exists; afterwards every thread
// only reads it, and nothing re-reads the file while the service runs.
//
// The settings that belong to member objects of the server (HTTP server,
// mapped-file table, firewalls, mail client) are kept in their own blocks
// below, each with that owner's built-in values, and are handed over by the
// start sequence.
#ifndef ZORVA_SERVICE_SERVICE_SETTINGS_H
#define ZORVA_SERVICE_SERVICE_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ext/backup_runner.h"
#include "ftp/ftp_settings.h"
#include "guard/firewall.h"
#include "http/file_map_settings.h"
#include "http/http_settings.h"
#include "mail/mail_settings.h"

// Pass phrase of the TLS private key when set.ini names none; the key that a
// ready instance is given is encrypted with it.
constexpr char kBuiltinTlsPassPhrase[] = "z27182818";

// Stands for the program directory in the TLS file names.
constexpr char kInstallDirMark[] = "?InstallDir?";
constexpr char kDefaultTlsKeyFile[] = "?InstallDir?config/sslkey.pem";
constexpr char kDefaultTlsCertFile[] = "?InstallDir?config/sslcert.pem";

// Longest texts the settings keep; a longer value in set.ini is not taken.
constexpr size_t kMaxConfigPath = 1279;
constexpr size_t kMaxTlsPassPhrase = 128;
// A TLS file name after the program directory was put in.
constexpr size_t kMaxTlsFilePath = 1280;
constexpr size_t kMaxMailName = 129;
constexpr size_t kMaxMailAddress = 254;
constexpr size_t kMaxMailServer = 499;
constexpr size_t kMaxStoredMailPassword = 499;
// A shorter Encode_string is replaced by the default.
constexpr size_t kMinEncodeString = 2;
// A shorter Mail_spassword is not deciphered.
constexpr size_t kMinStoredMailPassword = 8;

struct KZ_SvrConfig : KZ_FtpSettings {
  // The HTTP server builds its firewall lenient.
  static constexpr bool kHttpWallLenient = true;

  // [Zorva_backup]
  bool enable_backup = false;
  bool backup_checktime = false;
  bool backup_nosyshidden = true;
  bool backup_syncmode = false;
  int32_t backup_gaphours = 48;
  int32_t backup_exectime = 2;
  std::string backup_source_1;
  std::string backup_source_2;
  std::string backup_dest_1;
  std::string backup_dest_2;

  // [Zorva_memorypool]
  int32_t mpool_small = 22;
  int32_t mpool_middle = 18;
  int32_t mpool_big = 18;
  int32_t mpool_large = 32;

  // [Zorva_threadpool]
  uint32_t pool_low = 6;
  uint32_t pool_high = 16;
  uint32_t pool_maxthread = 112;

  // [Zorva_Ipwall], [Zorva_Ipwallt] and Ipwall_prefixpblock of [ZSvrSet].
  KZ_IPWallSettings ftp_wall;
  // The FTP values with more tries allowed (ForHttp).
  KZ_IPWallSettings http_wall;

  // Address probing for the report mail, also handed to the mail client.
  bool probe_enum = true;

  KZ_HttpSettings http;
  KZ_FileMapSettings filemap;
  KZ_MailSettings mail;

  // [Tls_config]. The file names hold kInstallDirMark until
  // ResolveTlsFiles (or a successful LoadConfig) puts the program
  // directory in.
  std::string tls_privatekeypass = kBuiltinTlsPassPhrase;
  std::string tls_privatekeyfile = kDefaultTlsKeyFile;
  std::string tls_certificatefile = kDefaultTlsCertFile;

  // Reads the settings file at path. False, with nothing changed, when path
  // is not a regular file or cannot be read. Otherwise every setting is
  // taken from the file, or from its per-key default when the key is absent
  // or does not parse, and brought into its range; true. program_dir
  // replaces kInstallDirMark in the TLS file names.
  bool LoadConfig(const char* path, const std::string& program_dir);

  // Puts program_dir in place of kInstallDirMark in both TLS file names and
  // empties a name that is then not a safe absolute path. For the built-in
  // names when set.ini could not be read; a resolved name stays as it is.
  void ResolveTlsFiles(const std::string& program_dir);
};

// The rules set.ini paths must pass; each returns the path to keep, or an
// empty text. Backslashes become '/', trailing '/' and blanks are cut.
// Log_path must also name an existing directory; backup paths need not.
std::string CleanLogPath(const std::string& text);
std::string CleanBackupPath(const std::string& text);
// The TLS file rule: backslashes become '/', the first kInstallDirMark
// becomes program_dir + "/", slash runs collapse; the result must be a safe
// absolute path of at most kMaxTlsFilePath characters. Empty stays empty.
std::string CleanTlsFilePath(const std::string& text,
                             const std::string& program_dir);

// The backup runner's settings out of the loaded configuration.
KZ_BackupSettings BackupSettingsFrom(const KZ_SvrConfig& config);

#endif
