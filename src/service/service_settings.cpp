/*
 * Reads a set.ini file into KZ_SvrConfig and its member settings, and bounds every value it reads.
 * LoadConfig opens the file and then calls one reader per section in a fixed order. Each numeric
 * key is described by a NumKey. ReadRaw reads that key in the width it calls for, and Clamp then
 * brings the result into range. Where a current key is absent, most readers fall back to an older
 * twin in [ZSvrSet], [ZSvrSetStr] or [ZTimerBackup]. Text paths pass through the Clean*Path
 * helpers, and Derive finally copies shared values into the HTTP, file map and mail settings.
 */
#include "service/service_settings.h"

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "base/ini_file.h"
#include "base/log_levels.h"
#include "base/password_cipher.h"
#include "fs/file_system.h"
#include "fs/path_rules.h"

namespace {

// Section names in set.ini; each Read* function below reads its values from one or two of them.
constexpr char kGlobal[] = "Zorva_global";
constexpr char kFtp[] = "Zorva_ftp";
constexpr char kExtend[] = "Zorva_extend";
constexpr char kOption[] = "Zorva_option";
constexpr char kHttp[] = "Zorva_http";
constexpr char kFileMap[] = "Zorva_filemap";
constexpr char kBackup[] = "Zorva_backup";
constexpr char kMemoryPool[] = "Zorva_memorypool";
constexpr char kThreadPool[] = "Zorva_threadpool";
constexpr char kIpWall[] = "Zorva_Ipwall";
// The IPv6 firewall switch has always lived in a section of its own.
constexpr char kIpWallV6[] = "Zorva_Ipwallt";
constexpr char kMail[] = "ZSvrMailSet";
constexpr char kTls[] = "Tls_config";
// Sections of older set.ini files, read only where a current key is absent.
constexpr char kOldSet[] = "ZSvrSet";
constexpr char kOldStrings[] = "ZSvrSetStr";
constexpr char kOldBackup[] = "ZTimerBackup";

// How a number is read and compared.
enum class Width {
  kFlag,         // "%d"; 1 when not 0
  kInt,          // "%d"
  // -1 read this way becomes 4294967295, so a negative value fails any range whose hi is small.
  kIntUnsigned,  // "%d", then compared as an unsigned 32-bit number
  kUInt,         // "%u"
  // 70000 read this way becomes 4464 (70000 - 65536).
  kLow16,        // "%d", then only its low 16 bits
  kInt64,        // "%lld"
};

// A value below lo becomes below; one above hi becomes above.
struct Range {
  // Both bounds are inclusive: lo and hi themselves pass through Clamp unchanged.
  int64_t lo;
  int64_t hi;
  int64_t below;
  int64_t above;
};

// No 64-bit value lies outside these bounds, so below and above are never returned.
constexpr Range kAny = {INT64_MIN, INT64_MAX, 0, 0};

// One numeric key: its name, how ReadRaw reads it and the Range that Clamp applies afterwards. The
// default is clamped too, since Clamp sees whatever ReadRaw returns.
struct NumKey {
  const char* key;
  Width width;
  int64_t def;  // per-key default: the key is absent or does not parse
  Range range;
};

// clang-format off
// [Zorva_global]
constexpr NumKey kDebugMode            = {"Debug_mode",            Width::kFlag,        0,    kAny};
// [Zorva_ftp]
constexpr NumKey kServiceEnableV4      = {"Service_enablev4",      Width::kFlag,        1,    kAny};
constexpr NumKey kServiceEnableV6      = {"Service_enablev6",      Width::kFlag,        1,    kAny};
constexpr NumKey kServiceIpv4Tls       = {"Service_ipv4tls",       Width::kFlag,        1,    kAny};
constexpr NumKey kServiceIpv6Tls       = {"Service_ipv6tls",       Width::kFlag,        1,    kAny};
constexpr NumKey kLoginV4MustTls       = {"Login_v4musttls",       Width::kFlag,        0,    kAny};
constexpr NumKey kLoginV6MustTls       = {"Login_v6musttls",       Width::kFlag,        0,    kAny};
// Any value outside 0..2 becomes 0, and thanks to the unsigned read that includes negatives.
constexpr NumKey kNetTypeV4            = {"Net_typev4",            Width::kIntUnsigned, 0,    {0, 2, 0, 0}};
constexpr NumKey kNetTypeV6            = {"Net_typev6",            Width::kIntUnsigned, 0,    {0, 2, 0, 0}};
constexpr NumKey kServicePortV4        = {"Service_portv4",        Width::kLow16,       21,   kAny};
constexpr NumKey kServicePortV6        = {"Service_portv6",        Width::kLow16,       21,   kAny};
constexpr NumKey kNoSysHiddenFile      = {"No_syshiddenfile",      Width::kFlag,        1,    kAny};
constexpr NumKey kExtendSecurity       = {"Extend_security",       Width::kFlag,        0,    kAny};
constexpr NumKey kNoCmdExtend          = {"No_cmdextend",          Width::kFlag,        1,    kAny};
constexpr NumKey kNoPortMode           = {"No_portmode",           Width::kFlag,        0,    kAny};
constexpr NumKey kBbsEnable            = {"Bbs_enable",            Width::kFlag,        1,    kAny};
constexpr NumKey kLoginFailBlackIp     = {"Loginfail_blackip",     Width::kFlag,        0,    kAny};
constexpr NumKey kNoFtpPlainPass       = {"No_ftpplainpass",       Width::kFlag,        0,    kAny};
constexpr NumKey kBasicDataPort        = {"Basic_dataport",        Width::kLow16,       0,    {2048, 63999, 0, 0}};
// Example: 1 becomes 20 and 100 becomes 63. The 16-bit read comes first, so 65538 becomes 2 and is
// then raised to 20.
constexpr NumKey kMaxUsers             = {"Max_users",             Width::kLow16,       32,   {2, 63, 20, 63}};
constexpr NumKey kMaxIpUsers           = {"Max_ipusers",           Width::kInt,         8,    {0, 63, 8, 63}};
// [Zorva_extend]
constexpr NumKey kEconPortV4           = {"Econ_portv4",           Width::kLow16,       2020, {1025, 65535, 2020, 2020}};
constexpr NumKey kEconPortV6           = {"Econ_portv6",           Width::kLow16,       2020, {1025, 65535, 2020, 2020}};
constexpr NumKey kEconnConnectTimeout  = {"Econn_connecttimeout",  Width::kInt64,       60,   {12, 120, 60, 120}};
constexpr NumKey kEconnDataWaitTimeout = {"Econn_datawaittimeout", Width::kInt64,       72,   {12, 128, 65, 128}};
constexpr NumKey kUseAccountSha        = {"Use_accountsha",        Width::kFlag,        0,    kAny};
constexpr NumKey kFileHashAdminOnly    = {"Filehash_adminonly",    Width::kFlag,        1,    kAny};
constexpr NumKey kFtpJointCrc          = {"Ftp_jointcrc",          Width::kFlag,        1,    kAny};
constexpr NumKey kListCompatible       = {"List_compatible",       Width::kFlag,        0,    kAny};
constexpr NumKey kNoInternetMap        = {"No_internetmap",        Width::kFlag,        0,    kAny};
constexpr NumKey kFtpAutoRemoveLastMap = {"Ftp_autoremovelastmap", Width::kFlag,        1,    kAny};
constexpr NumKey kLogLevel             = {"Log_level",             Width::kInt,         1,    {0, 5, 0, 5}};
// 2147483648 does not fit an int, which is why 64-bit keys are read with GetInt64 and get their
// default whole.
constexpr NumKey kLogMaxSize           = {"Log_maxsize",           Width::kInt64,       2147483648LL, kAny};
constexpr NumKey kSublogMaxSize        = {"Sublog_maxsize",        Width::kInt,         73728, {32768, 262144, 65536, 262144}};
constexpr NumKey kSublogFlushTime      = {"Sublog_flushtime",      Width::kInt64,       600,  {60, 1200, 300, 1200}};
// [Zorva_option]
constexpr NumKey kCommandProtect       = {"Command_protect",       Width::kInt,         0,    kAny};
constexpr NumKey kConnectTimeout       = {"Connect_timeout",       Width::kInt,         60,   {12, 120, 48, 120}};
constexpr NumKey kJointCmdTimeout      = {"Joint_cmdtimeout",      Width::kInt,         120,  {16, 300, 65, 300}};
constexpr NumKey kGip6All              = {"Gip6_all",              Width::kFlag,        1,    kAny};
constexpr NumKey kRemoveLongOnV6Change = {"Removelong_onipv6change", Width::kFlag,      0,    kAny};
// A negative shake code becomes 0.
constexpr NumKey kFtpShakeCode         = {"Ftp_shakecode",         Width::kInt64,       0,    {0, INT64_MAX, 0, 0}};
constexpr NumKey kFileTransferTimeout  = {"File_transfertimeout",  Width::kInt64,       300,  {60, 720, 120, 720}};
constexpr NumKey kNoopTimeout          = {"Noop_timeout",          Width::kInt64,       610,  {480, 1200, 600, 1200}};
constexpr NumKey kLoginTimeout         = {"Login_timeout",         Width::kInt64,       180,  {60, 600, 180, 600}};
constexpr NumKey kMakeReportFile       = {"Make_reportfile",       Width::kFlag,        1,    kAny};
constexpr NumKey kLimit4kBuff          = {"Limit_4kbuff",          Width::kFlag,        0,    kAny};
// [Zorva_http]
constexpr NumKey kMaxSession           = {"Max_session",           Width::kInt,         72,   {16, 180, 48, 180}};
constexpr NumKey kMaxIpSession         = {"Max_ipsession",         Width::kInt,         16,   {0, 180, 16, 180}};
constexpr NumKey kHttpPortV4           = {"Service_portv4",        Width::kLow16,       8080, {1, 65535, 8080, 8080}};
constexpr NumKey kHttpPortV6           = {"Service_portv6",        Width::kLow16,       8080, {1, 65535, 8080, 8080}};
constexpr NumKey kEnableHttpsV4        = {"Enable_httpsv4",        Width::kFlag,        0,    kAny};
constexpr NumKey kEnableHttpsV6        = {"Enable_httpsv6",        Width::kFlag,        0,    kAny};
constexpr NumKey kHttpsPortV4          = {"Service_sslv4port",     Width::kLow16,       8081, kAny};
constexpr NumKey kHttpsPortV6          = {"Service_sslv6port",     Width::kLow16,       8081, kAny};
constexpr NumKey kFileSendTimeout      = {"File_sendtimeout",      Width::kInt,         1200, {600, 2800, 1000, 2800}};
constexpr NumKey kGetTimeout           = {"Get_timeout",           Width::kInt,         55,   {12, 120, 48, 120}};
constexpr NumKey kHttpMimeType         = {"Http_mimetype",         Width::kIntUnsigned, 10,   {0, 10, 0, 10}};
constexpr NumKey kHttpProtectMode      = {"Http_protectmode",      Width::kFlag,        1,    kAny};
constexpr NumKey kHttpSend404          = {"Http_send404",          Width::kFlag,        1,    kAny};
constexpr NumKey kHttpBadHead404       = {"Http_badhead404",       Width::kFlag,        0,    kAny};
// [Zorva_filemap]
constexpr NumKey kMaxItems             = {"Max_items",             Width::kLow16,       280,  {72, 512, 72, 512}};
// The default 0 lies under lo, so an absent or unparsable key gives 129600; Timeout_media and
// Timeout_normal likewise give 480 and 300.
constexpr NumKey kTimeoutLongMap       = {"Timeout_longmap",       Width::kInt64,       0,    {3601, 432000, 129600, 432000}};
constexpr NumKey kTimeoutMedia         = {"Timeout_media",         Width::kInt64,       0,    {120, 1200, 480, 1200}};
constexpr NumKey kTimeoutNormal        = {"Timeout_normal",        Width::kInt64,       0,    {72, 1200, 300, 1200}};
// [Zorva_backup]
constexpr NumKey kEnableBackup         = {"Enable_backup",         Width::kFlag,        0,    kAny};
constexpr NumKey kBackupCheckTime      = {"Backup_checktime",      Width::kFlag,        1,    kAny};
constexpr NumKey kBackupNoSysHidden    = {"Backup_nosyshidden",    Width::kFlag,        1,    kAny};
constexpr NumKey kBackupSyncMode       = {"Backup_syncmode",       Width::kFlag,        0,    kAny};
// Hours under 24 become 24; hi is INT64_MAX, so above is never used.
constexpr NumKey kBackupGapHours       = {"Backup_gaphours",       Width::kInt,         168,  {24, INT64_MAX, 24, 0}};
constexpr NumKey kBackupExecTime       = {"Backup_exectime",       Width::kInt,         2,    {0, INT64_MAX, 0, 0}};
// [Zorva_memorypool]
constexpr NumKey kMpoolSmall           = {"Mpool_small",           Width::kInt,         16,   {5, 56, 22, 56}};
constexpr NumKey kMpoolMiddle          = {"Mpool_middle",          Width::kInt,         15,   {4, 56, 12, 56}};
constexpr NumKey kMpoolBig             = {"Mpool_big",             Width::kInt,         16,   {4, 36, 12, 36}};
constexpr NumKey kMpoolLarge           = {"Mpool_large",           Width::kInt,         28,   {8, 100, 20, 100}};
// [Zorva_threadpool]
constexpr NumKey kPoolLow              = {"Pool_low",              Width::kUInt,        5,    {2, 12, 4, 12}};
constexpr NumKey kPoolHigh             = {"Pool_high",             Width::kUInt,        16,   {8, 32, 12, 32}};
constexpr NumKey kPoolMaxThread        = {"Pool_maxthread",        Width::kUInt,        128,  {16, 256, 72, 256}};
// Firewall; the ranges are applied by KZ_IPWallSettings::ClampLoaded.
constexpr NumKey kIpv4IpWall           = {"Ipv4_ipwall",           Width::kFlag,        1,    kAny};
constexpr NumKey kIpv6IpWall           = {"Ipv6_ipwall",           Width::kFlag,        1,    kAny};
constexpr NumKey kMaxTryTimes          = {"Max_trytimes",          Width::kIntUnsigned, 10,   kAny};
constexpr NumKey kRecordSeconds        = {"Record_seconds",        Width::kInt64,       1200, kAny};
constexpr NumKey kLoopScanGapSec       = {"Loop_scangapsec",       Width::kInt64,       100,  kAny};
constexpr NumKey kIpWallListNum        = {"Ipwall_listnum",        Width::kUInt,        128,  kAny};
constexpr NumKey kIpWallPrefixBlock    = {"Ipwall_prefixpblock",   Width::kFlag,        0,    kAny};
// [ZSvrMailSet]
constexpr NumKey kProbeEnum            = {"Probe_Enum",            Width::kFlag,        1,    kAny};
constexpr NumKey kEnableSendMail       = {"Enable_Sendmail",       Width::kFlag,        0,    kAny};
constexpr NumKey kCertVerify           = {"Cert_Verify",           Width::kFlag,        0,    kAny};
constexpr NumKey kIpv6SendMail         = {"Ipv6_Sendmail",         Width::kFlag,        0,    kAny};
constexpr NumKey kTlsSendMail          = {"Tls_Sendmail",          Width::kFlag,        1,    kAny};
constexpr NumKey kServerPort           = {"Server_port",           Width::kLow16,       465,  kAny};
// The default 0 is under lo, so an absent key gives 270000 seconds.
constexpr NumKey kTimerSeconds         = {"Timer_Seconds",         Width::kInt64,       0,    {86400, 1382400, 270000, 1382400}};
// clang-format on

// Log_maxsize: a limit under kLogSizeFloor means no limit; one under
// kLogSizeMin is raised to it.
constexpr int64_t kLogSizeFloor = 3145728;
constexpr int64_t kLogSizeMin = 8388608;
// A legacy Log_Level above this is taken as the highest level.
constexpr int64_t kOldLogLevelCeiling = 99;
// Used to fold Backup_exectime into an hour of the day.
constexpr int32_t kHoursPerDay = 24;

// Returns the range's replacement values, not its bounds: with {2, 63, 20, 63} a 1 becomes 20, not
// 2.
int64_t Clamp(int64_t value, const Range& range) {
  if (value < range.lo) return range.below;
  if (value > range.hi) return range.above;
  return value;
}

// Reads key in the form that width calls for and widens the result to 64 bits, so Clamp can
// compare every width alike.
int64_t ReadRaw(const KZ_IniRW& ini, const char* section, const char* key,
                Width width, int64_t def) {
  // Every default but that of a 64-bit key fits the 32 bits it is read in.
  const int idef = width == Width::kInt64 ? 0 : static_cast<int>(def);
  switch (width) {
    case Width::kFlag:
      // Any nonzero value, negative ones included, counts as 1.
      return ini.GetInt(section, key, idef) != 0 ? 1 : 0;
    case Width::kInt:
      return ini.GetInt(section, key, idef);
    case Width::kIntUnsigned:
      // The cast goes through uint32_t, so a negative int comes back as a large positive value.
      return static_cast<uint32_t>(ini.GetInt(section, key, idef));
    case Width::kUInt:
      // GetUInt takes the default as an unsigned value.
      return ini.GetUInt(section, key, static_cast<unsigned int>(def));
    case Width::kLow16:
      return static_cast<uint16_t>(ini.GetInt(section, key, idef));
    case Width::kInt64:
      return ini.GetInt64(section, key, def);
  }
  // Reached only for a Width value outside the enum.
  return def;
}

// Reads k under the name key (k.key or a legacy name) and brings it into
// its range.
int64_t ReadAs(const KZ_IniRW& ini, const char* section, const char* key,
               const NumKey& k) {
  return Clamp(ReadRaw(ini, section, key, k.width, k.def), k.range);
}

int64_t Read(const KZ_IniRW& ini, const char* section, const NumKey& k) {
  return ReadAs(ini, section, k.key, k);
}

bool ReadFlag(const KZ_IniRW& ini, const char* section, const NumKey& k) {
  return Read(ini, section, k) != 0;
}

// True when the current key is absent and its older twin exists, so the
// twin is read instead.
bool UseLegacy(const KZ_IniRW& ini, const char* section, const char* key,
               const char* old_section, const char* old_key) {
  // Both checks test only whether a key is present. A current key that is present but does not
  // parse still wins, and it then yields its default.
  return !ini.KeyExists(section, key) && ini.KeyExists(old_section, old_key);
}

// Reads k, or its older twin when only that exists; *legacy (may be null)
// tells which.
int64_t ReadOrLegacy(const KZ_IniRW& ini, const char* section, const NumKey& k,
                     const char* old_section, const char* old_key,
                     bool* legacy = nullptr) {
  const bool old = UseLegacy(ini, section, k.key, old_section, old_key);
  if (legacy != nullptr) *legacy = old;
  // The legacy value goes through k's width and range, so an old key is bounded just like the
  // current one.
  return old ? ReadAs(ini, old_section, old_key, k) : Read(ini, section, k);
}

// A text of at most max_chars characters. False when the key is missing or
// the value is too long; out is then empty.
bool ReadText(const KZ_IniRW& ini, const char* section, const char* key,
              size_t max_chars, std::string* out) {
  // The extra byte holds the terminator. std::vector zero-fills the buffer, so a call that writes
  // nothing leaves an empty string.
  std::vector<char> buffer(max_chars + 1);
  const int got = ini.GetString(section, key, buffer.data(),
                                static_cast<int>(buffer.size()));
  // out takes whatever the buffer holds even when the call fails, so an earlier value in out never
  // survives.
  out->assign(buffer.data());
  // Only a return of 1 from GetString counts as success.
  return got == 1;
}

// Reads from old_section under the same key name when only that one exists; whether the text was
// found is not reported to the caller.
void ReadTextOrLegacy(const KZ_IniRW& ini, const char* section,
                      const char* key, const char* old_section,
                      size_t max_chars, std::string* out) {
  if (UseLegacy(ini, section, key, old_section, key)) {
    ReadText(ini, old_section, key, max_chars, out);
  } else {
    ReadText(ini, section, key, max_chars, out);
  }
}

// Printable means 0x20 to 0x7E. Tabs, line breaks and every byte of 0x80 or above count as
// unprintable; reading through unsigned char keeps those bytes from turning negative.
bool HasUnprintable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return true;
  }
  return false;
}

// Backslashes become '/', then trailing '/' and blanks go.
std::string SlashedAndCut(const std::string& text) {
  std::string path = text;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A path made only of slashes and blanks, such as "/", ends up empty.
  while (!path.empty() &&
         (path.back() == '/' || path.back() == ' ' || path.back() == '\t')) {
    path.pop_back();
  }
  return path;
}

// Removes one slash of each doubled pair until no "//" is left, so "a///b" becomes "a/b". A
// leading "//" is reduced as well.
void CollapseSlashRuns(std::string* path) {
  size_t at;
  while ((at = path->find("//")) != std::string::npos) path->erase(at, 1);
}

// An HTTPS port may not share its family's HTTP port: it moves one port up.
uint16_t SeparateHttpsPort(uint16_t https, uint16_t http) {
  // Example: HTTPS 8080 with HTTP 8080 becomes 8081, and 65535 with 65535 becomes 65534.
  if (https != http) return https;
  // The last port has none above it, and wrapping to 0 would bind whatever
  // port the system picks.
  return http == UINT16_MAX ? static_cast<uint16_t>(http - 1)
                            : static_cast<uint16_t>(http + 1);
}

// Must run before ReadExtend, which reads debug_mode to override the log level.
void ReadGlobalAndFtp(const KZ_IniRW& ini, KZ_SvrConfig& c) {
  c.debug_mode = ReadFlag(ini, kGlobal, kDebugMode);

  // An older file names both families' switches and ports in [ZSvrSet];
  // the IPv6 value follows wherever the IPv4 one came from.
  bool old_enable = false;
  c.service_enablev4 = ReadOrLegacy(ini, kFtp, kServiceEnableV4, kOldSet,
                                    "Ipv4_Enable", &old_enable) != 0;
  c.service_enablev6 = (old_enable ? ReadAs(ini, kOldSet, "Ipv6_Enable",
                                            kServiceEnableV6)
                                   : Read(ini, kFtp, kServiceEnableV6)) != 0;
  c.service_ipv4tls = ReadFlag(ini, kFtp, kServiceIpv4Tls);
  c.service_ipv6tls = ReadFlag(ini, kFtp, kServiceIpv6Tls);
  // The must-TLS key is read only when TLS is on for that family; otherwise the flag is false
  // whatever the file says.
  c.login_v4musttls = c.service_ipv4tls && ReadFlag(ini, kFtp, kLoginV4MustTls);
  c.login_v6musttls = c.service_ipv6tls && ReadFlag(ini, kFtp, kLoginV6MustTls);
  c.net_typev4 = static_cast<int32_t>(Read(ini, kFtp, kNetTypeV4));
  c.net_typev6 = static_cast<int32_t>(Read(ini, kFtp, kNetTypeV6));
  bool old_port = false;
  // The older Port_Serviceipv6 is used only when Port_Service was taken, so a file never mixes a
  // current IPv4 port with an old IPv6 one.
  c.service_portv4 = static_cast<uint16_t>(ReadOrLegacy(
      ini, kFtp, kServicePortV4, kOldSet, "Port_Service", &old_port));
  c.service_portv6 = static_cast<uint16_t>(
      old_port ? ReadAs(ini, kOldSet, "Port_Serviceipv6", kServicePortV6)
               : Read(ini, kFtp, kServicePortV6));
  c.no_syshiddenfile = ReadFlag(ini, kFtp, kNoSysHiddenFile);
  c.extend_security = ReadFlag(ini, kFtp, kExtendSecurity);
  c.no_cmdextend = ReadFlag(ini, kFtp, kNoCmdExtend);
  c.no_portmode = ReadFlag(ini, kFtp, kNoPortMode);
  c.bbs_enable = ReadFlag(ini, kFtp, kBbsEnable);
  c.loginfail_blackip = ReadFlag(ini, kFtp, kLoginFailBlackIp);
  c.no_ftpplainpass = ReadFlag(ini, kFtp, kNoFtpPlainPass);
  // Ports outside 2048..63999 become 0, also when they come from Port_DataBasic.
  c.basic_dataport = static_cast<uint16_t>(
      ReadOrLegacy(ini, kFtp, kBasicDataPort, kOldSet, "Port_DataBasic"));
  c.max_users = static_cast<uint16_t>(Read(ini, kFtp, kMaxUsers));
  c.max_ipusers = static_cast<uint16_t>(Read(ini, kFtp, kMaxIpUsers));
}

// The fixed data-connection ports follow the same pairing as the FTP ports: the IPv6 key comes
// from wherever the IPv4 key came from.
void ReadExtend(const KZ_IniRW& ini, KZ_SvrConfig& c) {
  bool old_port = false;
  c.econ_portv4 = static_cast<uint16_t>(ReadOrLegacy(
      ini, kExtend, kEconPortV4, kOldSet, "Port_FixDataConnect", &old_port));
  c.econ_portv6 = static_cast<uint16_t>(
      old_port ? ReadAs(ini, kOldSet, "Port_FixDataConnectIPV6", kEconPortV6)
               : Read(ini, kExtend, kEconPortV6));
  c.econn_connecttimeout = Read(ini, kExtend, kEconnConnectTimeout);
  c.econn_datawaittimeout = Read(ini, kExtend, kEconnDataWaitTimeout);
  c.use_accountsha = ReadFlag(ini, kExtend, kUseAccountSha);
  c.filehash_adminonly = ReadFlag(ini, kExtend, kFileHashAdminOnly);
  c.ftp_jointcrc = ReadFlag(ini, kExtend, kFtpJointCrc);
  c.list_compatible = ReadOrLegacy(ini, kExtend, kListCompatible, kOldSet,
                                   "Ftp_Listextendpara") != 0;
  c.no_internetmap = ReadFlag(ini, kExtend, kNoInternetMap);
  c.ftp_autoremovelastmap = ReadFlag(ini, kExtend, kFtpAutoRemoveLastMap);

  // With neither the current nor the older key the level already held
  // stays.
  if (ini.KeyExists(kExtend, kLogLevel.key)) {
    c.log_level = static_cast<int32_t>(Read(ini, kExtend, kLogLevel));
  } else if (ini.KeyExists(kOldSet, "Log_Level")) {
    // The older level is read raw and then adjusted. Example: 3 stays 3, 7 becomes 5 through the
    // range, and 150 becomes kLogAll before that same clamp.
    int64_t level =
        ReadRaw(ini, kOldSet, "Log_Level", kLogLevel.width, kLogLevel.def);
    if (level > kOldLogLevelCeiling) level = kLogAll;
    c.log_level = static_cast<int32_t>(Clamp(level, kLogLevel.range));
  }
  // Applied after both branches, so debug mode wins over any level in the file, and also when
  // neither key exists.
  if (c.debug_mode) c.log_level = kLogAll;

  // Example: 5000000 is raised to 8388608, 1000000 becomes 0 (no limit), and the default
  // 2147483648 stays as it is.
  int64_t size = Read(ini, kExtend, kLogMaxSize);
  if (size < kLogSizeFloor) {
    size = 0;
  } else if (size < kLogSizeMin) {
    size = kLogSizeMin;
  }
  c.log_maxsize = size;
  c.sublog_maxsize = static_cast<int32_t>(Read(ini, kExtend, kSublogMaxSize));
  c.sublog_flushtime = Read(ini, kExtend, kSublogFlushTime);
  std::string path;
  // A missing or too long value, a rejected path or a directory that does not exist gives an empty
  // log_path.
  ReadText(ini, kExtend, "Log_path", kMaxConfigPath, &path);
  c.log_path = CleanLogPath(path);
}

void ReadOption(const KZ_IniRW& ini, KZ_SvrConfig& c) {
  c.command_protect = static_cast<int32_t>(Read(ini, kOption, kCommandProtect));
  c.connect_timeout = static_cast<int32_t>(Read(ini, kOption, kConnectTimeout));
  c.joint_cmdtimeout =
      static_cast<int32_t>(Read(ini, kOption, kJointCmdTimeout));
  c.gip6_all = ReadFlag(ini, kOption, kGip6All);
  c.removelong_onipv6change = ReadFlag(ini, kOption, kRemoveLongOnV6Change);
  // Code_Shake in [ZSvrSet] is used only when Ftp_shakecode is absent.
  c.ftp_shakecode =
      ReadOrLegacy(ini, kOption, kFtpShakeCode, kOldSet, "Code_Shake");
  c.file_transfertimeout = Read(ini, kOption, kFileTransferTimeout);
  c.noop_timeout = Read(ini, kOption, kNoopTimeout);
  c.login_timeout = Read(ini, kOption, kLoginTimeout);
  c.make_reportfile = ReadFlag(ini, kOption, kMakeReportFile);
  c.limit_4kbuff = ReadFlag(ini, kOption, kLimit4kBuff);
}

// Only the IPv4 HTTP port has an older key; the IPv6 port is always read from [Zorva_http].
void ReadHttp(const KZ_IniRW& ini, KZ_HttpSettings& h) {
  h.max_session = static_cast<int32_t>(Read(ini, kHttp, kMaxSession));
  h.max_ipsession = static_cast<int32_t>(Read(ini, kHttp, kMaxIpSession));
  h.service_portv4 = static_cast<uint16_t>(
      ReadOrLegacy(ini, kHttp, kHttpPortV4, kOldSet, "Http_serviceport"));
  h.service_portv6 = static_cast<uint16_t>(Read(ini, kHttp, kHttpPortV6));
  h.enable_httpsv4 = ReadFlag(ini, kHttp, kEnableHttpsV4);
  h.enable_httpsv6 = ReadFlag(ini, kHttp, kEnableHttpsV6);
  // The HTTP ports must be read first. Each HTTPS port is compared only with the HTTP port of its
  // own family.
  h.service_sslv4port = SeparateHttpsPort(
      static_cast<uint16_t>(Read(ini, kHttp, kHttpsPortV4)), h.service_portv4);
  h.service_sslv6port = SeparateHttpsPort(
      static_cast<uint16_t>(Read(ini, kHttp, kHttpsPortV6)), h.service_portv6);
  h.file_sendtimeout = static_cast<int32_t>(Read(ini, kHttp, kFileSendTimeout));
  h.get_timeout = static_cast<int32_t>(Read(ini, kHttp, kGetTimeout));
  h.http_mimetype = static_cast<int32_t>(Read(ini, kHttp, kHttpMimeType));
  h.http_protectmode = ReadFlag(ini, kHttp, kHttpProtectMode);
  h.http_send404 = ReadFlag(ini, kHttp, kHttpSend404);
  h.http_badhead404 = ReadFlag(ini, kHttp, kHttpBadHead404);
}

void ReadFileMap(const KZ_IniRW& ini, KZ_FileMapSettings& m) {
  m.max_items = static_cast<uint16_t>(Read(ini, kFileMap, kMaxItems));
  m.timeout_longmap = Read(ini, kFileMap, kTimeoutLongMap);
  m.timeout_media = Read(ini, kFileMap, kTimeoutMedia);
  m.timeout_normal = Read(ini, kFileMap, kTimeoutNormal);
}

void ReadBackup(const KZ_IniRW& ini, KZ_SvrConfig& c) {
  // In older files the backup keys sit in [ZTimerBackup] under the same names.
  c.enable_backup = ReadOrLegacy(ini, kBackup, kEnableBackup, kOldBackup,
                                 kEnableBackup.key) != 0;
  c.backup_checktime = ReadFlag(ini, kBackup, kBackupCheckTime);
  c.backup_nosyshidden = ReadFlag(ini, kBackup, kBackupNoSysHidden);
  c.backup_syncmode = ReadFlag(ini, kBackup, kBackupSyncMode);
  c.backup_gaphours = static_cast<int32_t>(ReadOrLegacy(
      ini, kBackup, kBackupGapHours, kOldBackup, kBackupGapHours.key));
  // The range turns negatives into 0 before the modulo, so the hour is 0 to 23; for example, 26
  // becomes 2.
  c.backup_exectime = static_cast<int32_t>(
      ReadOrLegacy(ini, kBackup, kBackupExecTime, kOldBackup,
                   kBackupExecTime.key) %
      kHoursPerDay);
  // Ties each path key to its field, so the four paths share one read-and-clean step.
  struct PathKey {
    const char* key;
    std::string* field;
  } paths[] = {
      {"Backup_source_1", &c.backup_source_1},
      {"Backup_source_2", &c.backup_source_2},
      {"Backup_dest_1", &c.backup_dest_1},
      {"Backup_dest_2", &c.backup_dest_2},
  };
  for (const PathKey& p : paths) {
    std::string text;
    // Each path is looked up on its own, so one may come from the current section and another from
    // the older one.
    ReadTextOrLegacy(ini, kBackup, p.key, kOldBackup, kMaxConfigPath, &text);
    *p.field = CleanBackupPath(text);
  }
}

// Example: Pool_low 1 becomes 4, and Pool_maxthread 300 becomes 256.
void ReadPools(const KZ_IniRW& ini, KZ_SvrConfig& c) {
  c.mpool_small = static_cast<int32_t>(Read(ini, kMemoryPool, kMpoolSmall));
  c.mpool_middle = static_cast<int32_t>(Read(ini, kMemoryPool, kMpoolMiddle));
  c.mpool_big = static_cast<int32_t>(Read(ini, kMemoryPool, kMpoolBig));
  c.mpool_large = static_cast<int32_t>(Read(ini, kMemoryPool, kMpoolLarge));
  c.pool_low = static_cast<uint32_t>(Read(ini, kThreadPool, kPoolLow));
  c.pool_high = static_cast<uint32_t>(Read(ini, kThreadPool, kPoolHigh));
  c.pool_maxthread =
      static_cast<uint32_t>(Read(ini, kThreadPool, kPoolMaxThread));
}

// Every firewall key uses kAny, so the values stay as read until ClampLoaded bounds them.
// ClampLoaded must run before ForHttp so that the HTTP copy gets the bounded values.
void ReadFireWall(const KZ_IniRW& ini, KZ_SvrConfig& c) {
  KZ_IPWallSettings& w = c.ftp_wall;
  w.ipv4_enabled = ReadFlag(ini, kIpWall, kIpv4IpWall);
  w.ipv6_enabled = ReadFlag(ini, kIpWallV6, kIpv6IpWall);
  w.max_tries = static_cast<uint32_t>(Read(ini, kIpWall, kMaxTryTimes));
  w.record_seconds = Read(ini, kIpWall, kRecordSeconds);
  w.scan_gap = Read(ini, kIpWall, kLoopScanGapSec);
  w.slots = static_cast<uint32_t>(Read(ini, kIpWall, kIpWallListNum));
  // Ipwall_prefixpblock is read from [ZSvrSet], not from the firewall section.
  w.prefix_block = ReadFlag(ini, kOldSet, kIpWallPrefixBlock);
  w.ClampLoaded();
  c.http_wall = w.ForHttp();
}

void ReadMail(const KZ_IniRW& ini, KZ_SvrConfig& c) {
  KZ_MailSettings& m = c.mail;
  // probe_enum is stored on the config itself; Derive copies it into mail later.
  c.probe_enum = ReadFlag(ini, kMail, kProbeEnum);
  m.enable_sendmail = ReadFlag(ini, kMail, kEnableSendMail);
  m.cert_verify = ReadFlag(ini, kMail, kCertVerify);
  m.ipv6_sendmail = ReadFlag(ini, kMail, kIpv6SendMail);
  m.tls_sendmail = ReadFlag(ini, kMail, kTlsSendMail);
  m.server_port = static_cast<uint16_t>(Read(ini, kMail, kServerPort));
  m.timer_seconds = Read(ini, kMail, kTimerSeconds);

  // The encode string falls back to its default when it is missing, longer than kMaxMailName or
  // shorter than kMinEncodeString.
  if (!ReadText(ini, kMail, "Encode_string", kMaxMailName,
                &m.encode_string) ||
      m.encode_string.size() < kMinEncodeString) {
    m.encode_string = kDefaultEncodeString;
  }
  ReadText(ini, kMail, "Server_addr", kMaxMailServer, &m.server_addr);
  ReadText(ini, kMail, "Mail_username", kMaxMailName, &m.mail_username);

  std::string stored;
  bool deciphered = false;
  // A ciphered password in Mail_spassword is preferred. The plain Mail_password is read only when
  // that key is missing, too long or too short, or fails to decipher.
  if (ReadText(ini, kMail, "Mail_spassword", kMaxStoredMailPassword,
               &stored) &&
      stored.size() >= kMinStoredMailPassword) {
    deciphered = ReadStoredMailPassword(stored.c_str(), &m.mail_password);
  }
  if (!deciphered) {
    // ReadText overwrites whatever a failed decipher left in mail_password.
    ReadText(ini, kMail, "Mail_password", kMaxMailName, &m.mail_password);
  }

  ReadText(ini, kMail, "Mail_from", kMaxMailAddress, &m.mail_from);
  ReadText(ini, kMail, "Mail_sendto", kMaxMailAddress, &m.mail_sendto);
  ReadText(ini, kMail, "Mail_cc", kMaxMailAddress, &m.mail_cc);
  ReadText(ini, kMail, "Mail_cc1", kMaxMailAddress, &m.mail_cc1);
  ReadText(ini, kMail, "Mail_cc2", kMaxMailAddress, &m.mail_cc2);
  ReadText(ini, kMail, "Mail_subject", kMaxMailAddress, &m.mail_subject);
  // The subject goes into a mail header line as it is.
  if (m.mail_subject.empty() || m.mail_subject == "." ||
      HasUnprintable(m.mail_subject)) {
    m.mail_subject = kDefaultMailSubject;
  }
}

// One TLS file name. The older [ZSvrSetStr] twin counts only in files
// without a Tls_privatekeypass key; a name given empty means no file.
std::string ReadTlsFile(const KZ_IniRW& ini, const char* key,
                        const char* old_key, bool has_pass_key,
                        const char* def, const std::string& program_dir) {
  std::string name;
  // A name too long for kMaxConfigPath reads as not found, so it falls through to the older key or
  // to def.
  bool got = ReadText(ini, kTls, key, kMaxConfigPath, &name);
  if (!got && !has_pass_key) {
    got = ReadText(ini, kOldStrings, old_key, kMaxConfigPath, &name);
  }
  if (!got) name = def;
  // def goes through the same cleaning, including expansion of the install-directory mark.
  return CleanTlsFilePath(name, program_dir);
}

void ReadTlsConfig(const KZ_IniRW& ini, KZ_SvrConfig& c,
                   const std::string& program_dir) {
  // The presence of Tls_privatekeypass decides two things: which section the pass phrase comes
  // from, and whether the file names may come from [ZSvrSetStr].
  const bool has_pass_key = ini.KeyExists(kTls, "Tls_privatekeypass");
  std::string pass;
  if (has_pass_key) {
    ReadText(ini, kTls, "Tls_privatekeypass", kMaxTlsPassPhrase, &pass);
  } else {
    ReadText(ini, kOldStrings, "TLS_privatekeypass", kMaxTlsPassPhrase, &pass);
  }
  // An empty or missing pass phrase becomes kBuiltinTlsPassPhrase.
  c.tls_privatekeypass = pass.empty() ? kBuiltinTlsPassPhrase : pass;
  c.tls_privatekeyfile =
      ReadTlsFile(ini, "Tls_privatekeyfile", "Tls_privatekeyfile",
                  has_pass_key, kDefaultTlsKeyFile, program_dir);
  c.tls_certificatefile =
      ReadTlsFile(ini, "TLS_certificatefile", "TLS_certificatefile",
                  has_pass_key, kDefaultTlsCertFile, program_dir);
}

// The copies the member objects work with.
void Derive(KZ_SvrConfig& c) {
  // Runs last in LoadConfig, after every section it copies from has been read.
  KZ_HttpSettings& h = c.http;
  h.service_enablev4 = c.service_enablev4;
  h.service_enablev6 = c.service_enablev6;
  h.net_typev4 = c.net_typev4;
  h.net_typev6 = c.net_typev6;
  h.log_level = c.log_level;
  c.filemap.http_mimetype = h.http_mimetype;
  c.mail.probe_enum = c.probe_enum;
}

bool IsRegularFile(const char* path) {
  struct stat st;
  // False for a null path, a missing file, a directory or any other file that is not regular.
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string CleanLogPath(const std::string& text) {
  // Cleans the text as a backup path and then also requires the directory to exist; anything else
  // yields an empty string.
  std::string path = CleanBackupPath(text);
  if (path.empty() || !DirectoryExists(path.c_str())) return std::string();
  return path;
}

std::string CleanBackupPath(const std::string& text) {
  std::string path = SlashedAndCut(text);
  // Empty when IsSafeAbsolutePathEnd rejects the slashed and trimmed text.
  if (!IsSafeAbsolutePathEnd(path.c_str())) return std::string();
  return path;
}

std::string CleanTlsFilePath(const std::string& text,
                             const std::string& program_dir) {
  // An empty name means no file and stays empty.
  if (text.empty()) return std::string();
  std::string path = text;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Only the first occurrence of kInstallDirMark is replaced.
  const size_t mark = path.find(kInstallDirMark);
  if (mark != std::string::npos) {
    // sizeof minus 1 is the mark's length without its terminator, which holds only while
    // kInstallDirMark is a char array.
    path.replace(mark, sizeof(kInstallDirMark) - 1, program_dir + "/");
    // Example: with program_dir "/opt/z/", a mark followed by "/key.pem" first becomes
    // "/opt/z///key.pem" and then "/opt/z/key.pem".
    CollapseSlashRuns(&path);
  }
  // The length limit is checked after expansion, so a long program_dir can push a short name over
  // kMaxTlsFilePath.
  if (path.size() > kMaxTlsFilePath || !IsSafeAbsolutePathEnd(path.c_str())) {
    return std::string();
  }
  return path;
}

bool KZ_SvrConfig::LoadConfig(const char* path,
                              const std::string& program_dir) {
  // Returns false, with every field untouched, when path is not a regular file or cannot be
  // opened; otherwise it returns true.
  if (!IsRegularFile(path)) return false;
  KZ_IniRW ini;
  ini.SetAutoSave(false);
  if (!ini.Open(path)) return false;

  // Order matters: debug_mode is read before ReadExtend uses it, and Derive runs after the HTTP
  // and mail values exist. A log level found in neither key keeps the value the object already
  // held.
  ReadGlobalAndFtp(ini, *this);
  ReadExtend(ini, *this);
  ReadOption(ini, *this);
  ReadHttp(ini, http);
  ReadFileMap(ini, filemap);
  ReadBackup(ini, *this);
  ReadPools(ini, *this);
  ReadFireWall(ini, *this);
  ReadMail(ini, *this);
  ReadTlsConfig(ini, *this, program_dir);
  Derive(*this);
  return true;
}

void KZ_SvrConfig::ResolveTlsFiles(const std::string& program_dir) {
  // Cleans the stored names again against program_dir; a name that cleaning rejects becomes empty.
  tls_privatekeyfile = CleanTlsFilePath(tls_privatekeyfile, program_dir);
  tls_certificatefile = CleanTlsFilePath(tls_certificatefile, program_dir);
}

KZ_BackupSettings BackupSettingsFrom(const KZ_SvrConfig& config) {
  // Copies the backup fields into the settings the backup code takes; backup_nosyshidden lands in
  // hide_dot_names.
  KZ_BackupSettings s;
  s.enabled = config.enable_backup;
  s.check_time = config.backup_checktime;
  s.hide_dot_names = config.backup_nosyshidden;
  s.sync_mode = config.backup_syncmode;
  s.gap_hours = config.backup_gaphours;
  s.exec_hour = config.backup_exectime;
  s.source1 = config.backup_source_1;
  s.dest1 = config.backup_dest_1;
  s.source2 = config.backup_source_2;
  s.dest2 = config.backup_dest_2;
  return s;
}
