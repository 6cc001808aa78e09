/*
 * Checks KZ_SvrConfig::LoadConfig and the path cleaners it uses by writing a set.ini into a
 * temporary program directory and reading back the fields. Fields() lists every number and flag
 * with its constructor value and the value an empty file yields. Whole-block tests loop over that
 * list, while the range cases look up single fields by name through FieldValue. Text settings such
 * as paths, TLS names and mail texts are checked one by one. Each Load builds and removes its own
 * file, so no test depends on another.
 */
#include "service/service_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/password_cipher.h"
#include "support/temp_dir.h"

namespace {

// Ends in a slash, so an empty file resolves the TLS defaults to "/opt/z/config/sslkey.pem" and
// "/opt/z/config/sslcert.pem".
constexpr char kProgramDir[] = "/opt/z/";

// Every number and flag of the block, with its built-in value and the value
// an empty set.ini gives (per-key default after its range).
struct Field {
  const char* name;
  // Widens to int64_t so that bools, 16-bit and unsigned members compare as one type. Values such
  // as 2147483648 and 81985529216486895 still fit.
  std::function<int64_t(const KZ_SvrConfig&)> get;
  int64_t builtin;
  // Where builtin and empty_file differ, as 64 against 60 for econn_connecttimeout, LoadConfig
  // replaces the constructor value even when no key names the field.
  int64_t empty_file;
};

// #expr gives the name string and the lambda reads c.expr, so the name and the reader can never
// disagree.
#define FIELD(expr, builtin, empty)                                              \
  Field {                                                                        \
    #expr, [](const KZ_SvrConfig& c) { return static_cast<int64_t>(c.expr); }, \
        builtin, empty                                                           \
  }

// Built once on first use and handed out by reference. The order only decides the order in which
// failures are reported.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      FIELD(debug_mode, 0, 0),
      FIELD(service_enablev4, 1, 1),
      FIELD(service_enablev6, 1, 1),
      FIELD(service_ipv4tls, 1, 1),
      FIELD(service_ipv6tls, 1, 1),
      FIELD(login_v4musttls, 0, 0),
      FIELD(login_v6musttls, 0, 0),
      FIELD(net_typev4, 0, 0),
      FIELD(net_typev6, 0, 0),
      FIELD(service_portv4, 21, 21),
      FIELD(service_portv6, 21, 21),
      FIELD(no_syshiddenfile, 1, 1),
      FIELD(extend_security, 0, 0),
      FIELD(no_cmdextend, 1, 1),
      FIELD(no_portmode, 0, 0),
      FIELD(bbs_enable, 1, 1),
      FIELD(loginfail_blackip, 0, 0),
      FIELD(no_ftpplainpass, 0, 0),
      FIELD(basic_dataport, 0, 0),
      FIELD(max_users, 32, 32),
      FIELD(max_ipusers, 8, 8),
      FIELD(econ_portv4, 2020, 2020),
      FIELD(econ_portv6, 2020, 2020),
      FIELD(econn_connecttimeout, 64, 60),
      FIELD(econn_datawaittimeout, 72, 72),
      FIELD(use_accountsha, 0, 0),
      FIELD(filehash_adminonly, 1, 1),
      FIELD(ftp_jointcrc, 1, 1),
      FIELD(list_compatible, 0, 0),
      FIELD(no_internetmap, 0, 0),
      FIELD(ftp_autoremovelastmap, 0, 1),
      FIELD(log_level, 0, 0),  // neither Log_level key: the held value stays
      FIELD(log_maxsize, 0, 2147483648LL),
      FIELD(sublog_maxsize, 73728, 73728),
      FIELD(sublog_flushtime, 600, 600),
      FIELD(command_protect, 0, 0),
      FIELD(connect_timeout, 60, 60),
      FIELD(joint_cmdtimeout, 120, 120),
      FIELD(gip6_all, 1, 1),
      FIELD(removelong_onipv6change, 0, 0),
      FIELD(ftp_shakecode, 0, 0),
      FIELD(file_transfertimeout, 350, 300),
      FIELD(noop_timeout, 610, 610),
      FIELD(login_timeout, 305, 180),
      FIELD(make_reportfile, 1, 1),
      FIELD(limit_4kbuff, 0, 0),
      FIELD(enable_backup, 0, 0),
      FIELD(backup_checktime, 0, 1),
      FIELD(backup_nosyshidden, 1, 1),
      FIELD(backup_syncmode, 0, 0),
      FIELD(backup_gaphours, 48, 168),
      FIELD(backup_exectime, 2, 2),
      FIELD(mpool_small, 22, 16),
      FIELD(mpool_middle, 18, 15),
      FIELD(mpool_big, 18, 16),
      FIELD(mpool_large, 32, 28),
      FIELD(pool_low, 6, 5),
      FIELD(pool_high, 16, 16),
      FIELD(pool_maxthread, 112, 128),
      FIELD(ftp_wall.ipv4_enabled, 1, 1),
      FIELD(ftp_wall.ipv6_enabled, 1, 1),
      FIELD(ftp_wall.max_tries, 8, 10),
      FIELD(ftp_wall.record_seconds, 3600, 1200),
      FIELD(ftp_wall.scan_gap, 120, 100),
      FIELD(ftp_wall.slots, 10, 128),
      FIELD(ftp_wall.prefix_block, 0, 0),
      FIELD(http_wall.ipv4_enabled, 1, 1),
      FIELD(http_wall.ipv6_enabled, 1, 1),
      FIELD(http_wall.max_tries, 8, 15),
      FIELD(http_wall.record_seconds, 3600, 1200),
      FIELD(http_wall.scan_gap, 120, 100),
      FIELD(http_wall.slots, 10, 128),
      FIELD(http_wall.prefix_block, 0, 0),
      FIELD(probe_enum, 1, 1),
      FIELD(http.max_session, 72, 72),
      FIELD(http.max_ipsession, 16, 16),
      FIELD(http.service_portv4, 80, 8080),
      FIELD(http.service_portv6, 8080, 8080),
      FIELD(http.enable_httpsv4, 0, 0),
      FIELD(http.enable_httpsv6, 0, 0),
      FIELD(http.service_sslv4port, 8081, 8081),
      FIELD(http.service_sslv6port, 8081, 8081),
      FIELD(http.file_sendtimeout, 1200, 1200),
      FIELD(http.get_timeout, 55, 55),
      FIELD(http.http_mimetype, 10, 10),
      FIELD(http.http_protectmode, 1, 1),
      FIELD(http.http_send404, 1, 1),
      FIELD(http.http_badhead404, 0, 0),
      FIELD(http.service_enablev4, 1, 1),
      FIELD(http.service_enablev6, 1, 1),
      FIELD(http.net_typev4, 0, 0),
      FIELD(http.net_typev6, 0, 0),
      FIELD(http.log_level, 0, 0),
      FIELD(filemap.max_items, 280, 280),
      FIELD(filemap.timeout_longmap, 129600, 129600),
      FIELD(filemap.timeout_media, 480, 480),
      FIELD(filemap.timeout_normal, 300, 300),
      FIELD(filemap.http_mimetype, 10, 10),
      FIELD(mail.probe_enum, 1, 1),
      FIELD(mail.enable_sendmail, 0, 0),
      FIELD(mail.cert_verify, 0, 0),
      FIELD(mail.ipv6_sendmail, 0, 0),
      FIELD(mail.tls_sendmail, 0, 1),
      FIELD(mail.server_port, 25, 465),
      FIELD(mail.timer_seconds, 0, 270000),
  };
  return fields;
}

#undef FIELD

// Searches linearly by exact name. An unknown name records a non-fatal failure and returns -1,
// which no case expects, so a mistyped field in a case cannot pass.
int64_t FieldValue(const KZ_SvrConfig& c, const std::string& name) {
  for (const Field& f : Fields()) {
    if (name == f.name) return f.get(c);
  }
  ADD_FAILURE() << "no field " << name;
  return -1;
}

// A program directory with config/set.ini holding the given text.
class ConfigFile {
 public:
  // Creates config/ under a fresh temporary directory and writes the text. The temporary stream
  // closes at the end of the statement, so the file is complete before any load, and the directory
  // goes away with the object.
  explicit ConfigFile(const std::string& text) {
    mkdir(dir_.Sub("config").c_str(), 0755);
    std::ofstream(path()) << text;
  }
  std::string path() const { return dir_.Sub("config/set.ini"); }
  std::string dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The file lives only for this call, and the loaded block is returned by value. EXPECT rather than
// ASSERT lets a failed load still return, so the field checks that follow also report.
KZ_SvrConfig Load(const std::string& text, const std::string& program_dir = kProgramDir) {
  ConfigFile file(text);
  KZ_SvrConfig c;
  EXPECT_TRUE(c.LoadConfig(file.path().c_str(), program_dir)) << text;
  return c;
}

}  // namespace

// With no file loaded at all, each field must hold its builtin column.
TEST(SvrConfig, BuiltInValuesAreTheConstructorsOwn) {
  KZ_SvrConfig c;
  for (const Field& f : Fields()) EXPECT_EQ(f.get(c), f.builtin) << f.name;
  EXPECT_EQ(c.tls_privatekeypass, kBuiltinTlsPassPhrase);
  EXPECT_EQ(c.mail.encode_string, "qzv-harlomint-sx7k");
  EXPECT_TRUE(c.log_path.empty());
  EXPECT_TRUE(c.mail.mail_subject.empty());
}

// A failed load must leave the block as it was, including texts that an empty file would clear.
TEST(SvrConfig, MissingFileOrDirectoryChangesNothing) {
  TempDir dir;
  KZ_SvrConfig c;
  // Values unlike both the built-in and the per-key defaults.
  c.max_users = 7;
  c.log_level = 4;
  c.http.service_portv4 = 1234;
  c.log_path = "/kept";
  c.tls_privatekeyfile = "/kept.pem";
  // A copy of the block taken before any load, compared against the block after each attempt.
  const KZ_SvrConfig before = c;
  // A missing file, a path that is a directory, and the empty path: each one makes LoadConfig
  // return false.
  const std::string paths[] = {dir.Sub("set.ini"), dir.path(), ""};
  for (const std::string& path : paths) {
    EXPECT_FALSE(c.LoadConfig(path.c_str(), kProgramDir)) << path;
    for (const Field& f : Fields()) EXPECT_EQ(f.get(c), f.get(before)) << f.name;
    EXPECT_EQ(c.log_path, "/kept");
    EXPECT_EQ(c.tls_privatekeyfile, "/kept.pem");
  }
  // A null path is refused the same way and leaves max_users at 7.
  EXPECT_FALSE(c.LoadConfig(nullptr, kProgramDir));
  EXPECT_EQ(c.max_users, 7);
}

TEST(SvrConfig, EmptyFileGivesEveryPerKeyDefault) {
  // An empty file and one holding only a comment and an empty section load alike.
  const char* texts[] = {"", "; nothing but a comment\n[Zorva_ftp]\n"};
  for (const char* text : texts) {
    KZ_SvrConfig c = Load(text);
    for (const Field& f : Fields()) EXPECT_EQ(f.get(c), f.empty_file) << f.name;
    EXPECT_EQ(c.tls_privatekeypass, kBuiltinTlsPassPhrase);
    EXPECT_EQ(c.tls_privatekeyfile, "/opt/z/config/sslkey.pem");
    EXPECT_EQ(c.tls_certificatefile, "/opt/z/config/sslcert.pem");
    EXPECT_EQ(c.mail.mail_subject, "_Zorva_dnsmail_");
    EXPECT_EQ(c.mail.encode_string, "qzv-harlomint-sx7k");
    EXPECT_TRUE(c.log_path.empty());
    EXPECT_TRUE(c.mail.mail_password.empty());
  }
}

// Table-driven range checks: each case loads its own text and checks only the listed fields. For
// the older FTP port keys, both ports follow where the IPv4 port came from. Port_Service=2121 with
// Service_portv6=2300 gives 2121 and 21, because the new IPv6 key is then ignored.
// Service_portv4=2200 makes Port_Serviceipv6 ignored and leaves 21. The enable switches follow the
// same rule: Service_enablev4=1 makes Ipv6_Enable=0 ignored.
TEST(SvrConfig, RangesAndOlderKeys) {
  // Backup_gaphours=23 rises to 24 while 1000 is kept. Backup_exectime=-5 gives 0 and 25 gives 1.
  // [ZTimerBackup] is read only where [Zorva_backup] lacks the key. Thread-pool keys are unsigned,
  // so Pool_low=-1 counts as huge and is replaced by 12. In [ZSvrMailSet], Timer_Seconds=86399
  // gives 270000, 1382401 is capped at 1382400, and Probe_Enum sets both probe flags.
  struct Expect {
    // For the file map, Max_items below 72 rises to 72. Too-short timeouts such as
    // Timeout_longmap=3600 instead return to their defaults of 129600, 480 and 300. The upper
    // bounds of 512, 432000 and 1200 act as caps.
    const char* field;
    int64_t value;
  };
  // Max_users below 2 becomes 20 and above 63 becomes 63, compared as unsigned 16-bit. So -1
  // (65535) gives 63 and 65537 (wrapping to 1) gives 20. "abc" leaves 32, while " 40xyz" reads as
  // 40: leading blanks are skipped and trailing text is ignored. Max_ipusers and Max_ipsession
  // keep 0 as no cap, take -1 as the default 8 or 16, and stop at 63 or 180.
  struct Case {
    // Basic_dataport keeps 2048 to 63999 and turns 2047 or 64000 into 0. 67584 wraps to 2048 in 16
    // bits (67584 - 65536) and is kept. Net types 0 to 2 are kept and copied to the HTTP block,
    // while 3 and -1 become 0. Turning TLS off for one family drops only that family's login
    // requirement.
    const char* ini;
    // Econ_portv4=1024 becomes 2020 while Econ_portv6=1025 stands. 66560 wraps to 1024 and is
    // replaced too. The older IPv6 fixed port is used only when the IPv4 one also came from the
    // older key. Its 100 is out of range, and 3001 is ignored next to Econ_portv4=4000, so both
    // give 2020.
    std::vector<Expect> expect;
  } cases[] = {
      // Session count: 16-bit, compared unsigned.
      {"[Zorva_ftp]\nMax_users=1\n", {{"max_users", 20}}},
      {"[Zorva_ftp]\nMax_users=0\n", {{"max_users", 20}}},
      {"[Zorva_ftp]\nMax_users=-1\n", {{"max_users", 63}}},
      {"[Zorva_ftp]\nMax_users=2\n", {{"max_users", 2}}},
      {"[Zorva_ftp]\nMax_users=64\n", {{"max_users", 63}}},
      {"[Zorva_ftp]\nMax_users=65537\n", {{"max_users", 20}}},
      {"[Zorva_ftp]\nMax_users=abc\n", {{"max_users", 32}}},
      {"[Zorva_ftp]\nMax_users= 40xyz\n", {{"max_users", 40}}},
      // Sessions per client address: 0 is no cap.
      {"[Zorva_ftp]\nMax_ipusers=0\n[Zorva_http]\nMax_ipsession=0\n",
       {{"max_ipusers", 0}, {"http.max_ipsession", 0}}},
      {"[Zorva_ftp]\nMax_ipusers=-1\n[Zorva_http]\nMax_ipsession=-1\n",
       {{"max_ipusers", 8}, {"http.max_ipsession", 16}}},
      {"[Zorva_ftp]\nMax_ipusers=63\n[Zorva_http]\nMax_ipsession=180\n",
       {{"max_ipusers", 63}, {"http.max_ipsession", 180}}},
      {"[Zorva_ftp]\nMax_ipusers=64\n[Zorva_http]\nMax_ipsession=181\n",
       {{"max_ipusers", 63}, {"http.max_ipsession", 180}}},
      {"[Zorva_ftp]\nMax_ipusers=x\n[Zorva_http]\nMax_ipsession=1\n",
       {{"max_ipusers", 8}, {"http.max_ipsession", 1}}},
      // Passive data ports.
      {"[Zorva_ftp]\nBasic_dataport=2047\n", {{"basic_dataport", 0}}},
      {"[Zorva_ftp]\nBasic_dataport=2048\n", {{"basic_dataport", 2048}}},
      {"[Zorva_ftp]\nBasic_dataport=63999\n", {{"basic_dataport", 63999}}},
      {"[Zorva_ftp]\nBasic_dataport=64000\n", {{"basic_dataport", 0}}},
      {"[Zorva_ftp]\nBasic_dataport=67584\n", {{"basic_dataport", 2048}}},
      {"[ZSvrSet]\nPort_DataBasic=3000\n", {{"basic_dataport", 3000}}},
      // Network types, compared unsigned.
      {"[Zorva_ftp]\nNet_typev4=2\nNet_typev6=1\n",
       {{"net_typev4", 2}, {"net_typev6", 1}, {"http.net_typev4", 2}, {"http.net_typev6", 1}}},
      {"[Zorva_ftp]\nNet_typev4=3\nNet_typev6=-1\n", {{"net_typev4", 0}, {"net_typev6", 0}}},
      // A TLS requirement without TLS offered is dropped.
      {"[Zorva_ftp]\nService_ipv4tls=0\nLogin_v4musttls=1\nLogin_v6musttls=1\n",
       {{"service_ipv4tls", 0}, {"login_v4musttls", 0}, {"login_v6musttls", 1}}},
      {"[Zorva_ftp]\nService_ipv6tls=0\nLogin_v6musttls=5\n",
       {{"login_v6musttls", 0}, {"service_ipv6tls", 0}}},
      // Older FTP keys: both ports follow where the IPv4 one came from.
      {"[ZSvrSet]\nPort_Service=2121\nPort_Serviceipv6=2122\n",
       {{"service_portv4", 2121}, {"service_portv6", 2122}}},
      {"[ZSvrSet]\nPort_Service=2121\n[Zorva_ftp]\nService_portv6=2300\n",
       {{"service_portv4", 2121}, {"service_portv6", 21}}},
      {"[Zorva_ftp]\nService_portv4=2200\n[ZSvrSet]\nPort_Service=2121\nPort_Serviceipv6=2122\n",
       {{"service_portv4", 2200}, {"service_portv6", 21}}},
      {"[ZSvrSet]\nIpv4_Enable=0\nIpv6_Enable=0\n",
       {{"service_enablev4", 0}, {"service_enablev6", 0}, {"http.service_enablev4", 0},
        {"http.service_enablev6", 0}}},
      {"[Zorva_ftp]\nService_enablev4=1\n[ZSvrSet]\nIpv6_Enable=0\n",
       {{"service_enablev4", 1}, {"service_enablev6", 1}}},
      {"[Zorva_extend]\nList_compatible=1\n[ZSvrSet]\nFtp_Listextendpara=0\n",
       {{"list_compatible", 1}}},
      {"[ZSvrSet]\nFtp_Listextendpara=1\n", {{"list_compatible", 1}}},
      // Fixed data-connection ports.
      {"[Zorva_extend]\nEcon_portv4=1024\nEcon_portv6=1025\n",
       {{"econ_portv4", 2020}, {"econ_portv6", 1025}}},
      {"[Zorva_extend]\nEcon_portv4=66560\n", {{"econ_portv4", 2020}}},
      {"[ZSvrSet]\nPort_FixDataConnect=3000\nPort_FixDataConnectIPV6=100\n",
       {{"econ_portv4", 3000}, {"econ_portv6", 2020}}},
      {"[Zorva_extend]\nEcon_portv4=4000\n[ZSvrSet]\nPort_FixDataConnectIPV6=3001\n",
       {{"econ_portv4", 4000}, {"econ_portv6", 2020}}},
      // Asymmetric replacements below and above the range.
      {"[Zorva_extend]\nEconn_connecttimeout=11\nEconn_datawaittimeout=11\n",
       {{"econn_connecttimeout", 60}, {"econn_datawaittimeout", 65}}},
      {"[Zorva_extend]\nEconn_connecttimeout=121\nEconn_datawaittimeout=129\n",
       {{"econn_connecttimeout", 120}, {"econn_datawaittimeout", 128}}},
      {"[Zorva_extend]\nEconn_connecttimeout=12\nEconn_datawaittimeout=128\n",
       {{"econn_connecttimeout", 12}, {"econn_datawaittimeout", 128}}},
      {"[Zorva_extend]\nSublog_maxsize=32767\nSublog_flushtime=59\n",
       {{"sublog_maxsize", 65536}, {"sublog_flushtime", 300}}},
      {"[Zorva_extend]\nSublog_maxsize=262145\nSublog_flushtime=1201\n",
       {{"sublog_maxsize", 262144}, {"sublog_flushtime", 1200}}},
      // Log size: a small limit is raised, a tiny one means none.
      {"[Zorva_extend]\nLog_maxsize=3145728\n", {{"log_maxsize", 8388608}}},
      {"[Zorva_extend]\nLog_maxsize=8388607\n", {{"log_maxsize", 8388608}}},
      {"[Zorva_extend]\nLog_maxsize=3145727\n", {{"log_maxsize", 0}}},
      {"[Zorva_extend]\nLog_maxsize=-1\n", {{"log_maxsize", 0}}},
      {"[Zorva_extend]\nLog_maxsize=8388608\n", {{"log_maxsize", 8388608}}},
      {"[Zorva_extend]\nLog_maxsize=9999999999\n", {{"log_maxsize", 9999999999LL}}},
      // Log level, its older key and the debug switch.
      {"[Zorva_extend]\nLog_level=9\n", {{"log_level", 5}, {"http.log_level", 5}}},
      {"[Zorva_extend]\nLog_level=-3\n", {{"log_level", 0}}},
      {"[Zorva_extend]\nLog_level=3\n", {{"log_level", 3}, {"http.log_level", 3}}},
      {"[Zorva_extend]\nLog_level=x\n", {{"log_level", 1}}},
      {"[Zorva_global]\nDebug_mode=1\n[Zorva_extend]\nLog_level=1\n",
       {{"debug_mode", 1}, {"log_level", 5}, {"http.log_level", 5}}},
      {"[Zorva_global]\nDebug_mode=1\n", {{"log_level", 5}}},
      {"[ZSvrSet]\nLog_Level=100\n", {{"log_level", 5}}},
      {"[ZSvrSet]\nLog_Level=3\n", {{"log_level", 3}}},
      {"[ZSvrSet]\nLog_Level=-1\n", {{"log_level", 0}}},
      {"[ZSvrSet]\nLog_Level=\n", {{"log_level", 1}}},
      {"[Zorva_extend]\nLog_level=2\n[ZSvrSet]\nLog_Level=4\n", {{"log_level", 2}}},
      // [Zorva_option]
      {"[Zorva_option]\nConnect_timeout=11\nJoint_cmdtimeout=15\nLogin_timeout=59\n"
       "Noop_timeout=479\nFile_transfertimeout=59\n",
       {{"connect_timeout", 48}, {"joint_cmdtimeout", 65}, {"login_timeout", 180},
        {"noop_timeout", 600}, {"file_transfertimeout", 120}}},
      {"[Zorva_option]\nConnect_timeout=121\nJoint_cmdtimeout=301\nLogin_timeout=601\n"
       "Noop_timeout=1201\nFile_transfertimeout=721\n",
       {{"connect_timeout", 120}, {"joint_cmdtimeout", 300}, {"login_timeout", 600},
        {"noop_timeout", 1200}, {"file_transfertimeout", 720}}},
      {"[Zorva_option]\nCommand_protect=-7\n", {{"command_protect", -7}}},
      {"[Zorva_option]\nMake_reportfile=0\nLimit_4kbuff=1\n",
       {{"make_reportfile", 0}, {"limit_4kbuff", 1}}},
      {"[Zorva_option]\nMake_reportfile=7\nLimit_4kbuff=x\n",
       {{"make_reportfile", 1}, {"limit_4kbuff", 0}}},
      {"[Zorva_option]\nFtp_shakecode=-5\n", {{"ftp_shakecode", 0}}},
      {"[Zorva_option]\nFtp_shakecode=81985529216486895\n",
       {{"ftp_shakecode", 81985529216486895LL}}},
      {"[ZSvrSet]\nCode_Shake=255\n", {{"ftp_shakecode", 255}}},
      // HTTP ports: 0 is replaced, an HTTPS port never shares the HTTP one.
      {"[Zorva_http]\nService_portv4=0\nService_portv6=0\n",
       {{"http.service_portv4", 8080}, {"http.service_portv6", 8080},
        {"http.service_sslv4port", 8081}, {"http.service_sslv6port", 8081}}},
      {"[Zorva_http]\nService_portv4=8000\nService_sslv4port=8000\n"
       "Service_portv6=8081\n",
       {{"http.service_sslv4port", 8001}, {"http.service_sslv6port", 8082}}},
      {"[Zorva_http]\nService_portv4=65535\nService_sslv4port=65535\n",
       {{"http.service_portv4", 65535}, {"http.service_sslv4port", 65534}}},
      {"[ZSvrSet]\nHttp_serviceport=81\n", {{"http.service_portv4", 81}}},
      {"[Zorva_http]\nService_portv4=82\n[ZSvrSet]\nHttp_serviceport=81\n",
       {{"http.service_portv4", 82}}},
      {"[Zorva_http]\nMax_session=15\nGet_timeout=11\nFile_sendtimeout=599\n",
       {{"http.max_session", 48}, {"http.get_timeout", 48}, {"http.file_sendtimeout", 1000}}},
      {"[Zorva_http]\nMax_session=181\nGet_timeout=121\nFile_sendtimeout=2801\n",
       {{"http.max_session", 180}, {"http.get_timeout", 120}, {"http.file_sendtimeout", 2800}}},
      {"[Zorva_http]\nHttp_mimetype=-1\n", {{"http.http_mimetype", 10}, {"filemap.http_mimetype", 10}}},
      {"[Zorva_http]\nHttp_mimetype=2\n", {{"http.http_mimetype", 2}, {"filemap.http_mimetype", 2}}},
      {"[Zorva_http]\nHttp_mimetype=11\n", {{"http.http_mimetype", 10}}},
      // Mapped files.
      {"[Zorva_filemap]\nMax_items=71\nTimeout_longmap=3600\nTimeout_media=119\n"
       "Timeout_normal=71\n",
       {{"filemap.max_items", 72}, {"filemap.timeout_longmap", 129600},
        {"filemap.timeout_media", 480}, {"filemap.timeout_normal", 300}}},
      {"[Zorva_filemap]\nMax_items=513\nTimeout_longmap=432001\nTimeout_media=1201\n"
       "Timeout_normal=1201\n",
       {{"filemap.max_items", 512}, {"filemap.timeout_longmap", 432000},
        {"filemap.timeout_media", 1200}, {"filemap.timeout_normal", 1200}}},
      // Backup timing and its older section.
      {"[Zorva_backup]\nBackup_gaphours=23\nBackup_exectime=-5\n",
       {{"backup_gaphours", 24}, {"backup_exectime", 0}}},
      {"[Zorva_backup]\nBackup_gaphours=1000\nBackup_exectime=25\n",
       {{"backup_gaphours", 1000}, {"backup_exectime", 1}}},
      {"[ZTimerBackup]\nEnable_backup=1\nBackup_gaphours=30\nBackup_exectime=4\n",
       {{"enable_backup", 1}, {"backup_gaphours", 30}, {"backup_exectime", 4}}},
      {"[Zorva_backup]\nEnable_backup=0\n[ZTimerBackup]\nEnable_backup=1\n",
       {{"enable_backup", 0}}},
      // Pools; the thread-pool keys are unsigned.
      {"[Zorva_memorypool]\nMpool_small=4\nMpool_middle=3\nMpool_big=3\nMpool_large=7\n",
       {{"mpool_small", 22}, {"mpool_middle", 12}, {"mpool_big", 12}, {"mpool_large", 20}}},
      {"[Zorva_memorypool]\nMpool_small=57\nMpool_middle=57\nMpool_big=37\nMpool_large=101\n",
       {{"mpool_small", 56}, {"mpool_middle", 56}, {"mpool_big", 36}, {"mpool_large", 100}}},
      {"[Zorva_threadpool]\nPool_low=1\nPool_high=7\nPool_maxthread=15\n",
       {{"pool_low", 4}, {"pool_high", 12}, {"pool_maxthread", 72}}},
      {"[Zorva_threadpool]\nPool_low=-1\nPool_high=33\nPool_maxthread=257\n",
       {{"pool_low", 12}, {"pool_high", 32}, {"pool_maxthread", 256}}},
      // Firewalls: the IPv6 switch lives in [Zorva_Ipwallt] only.
      {"[Zorva_Ipwall]\nIpv6_ipwall=0\nIpv4_ipwall=0\n",
       {{"ftp_wall.ipv6_enabled", 1}, {"ftp_wall.ipv4_enabled", 0},
        {"http_wall.ipv4_enabled", 0}}},
      {"[Zorva_Ipwallt]\nIpv6_ipwall=0\n",
       {{"ftp_wall.ipv6_enabled", 0}, {"http_wall.ipv6_enabled", 0}}},
      {"[Zorva_Ipwall]\nMax_trytimes=-1\nRecord_seconds=299\nLoop_scangapsec=59\n"
       "Ipwall_listnum=63\n",
       {{"ftp_wall.max_tries", 72}, {"http_wall.max_tries", 77},
        {"ftp_wall.record_seconds", 600}, {"ftp_wall.scan_gap", 72},
        {"ftp_wall.slots", 64}, {"http_wall.slots", 64}}},
      {"[Zorva_Ipwall]\nMax_trytimes=4\nRecord_seconds=86401\nLoop_scangapsec=301\n"
       "Ipwall_listnum=5000\n",
       {{"ftp_wall.max_tries", 8}, {"http_wall.max_tries", 13},
        {"ftp_wall.record_seconds", 86400}, {"http_wall.record_seconds", 86400},
        {"ftp_wall.scan_gap", 300}, {"ftp_wall.slots", 1024}}},
      {"[Zorva_Ipwall]\nMax_trytimes=20\nIpwall_prefixpblock=1\n",
       {{"ftp_wall.max_tries", 20}, {"http_wall.max_tries", 25},
        {"ftp_wall.prefix_block", 0}}},
      {"[ZSvrSet]\nIpwall_prefixpblock=1\n",
       {{"ftp_wall.prefix_block", 1}, {"http_wall.prefix_block", 1}}},
      // Mail client numbers.
      {"[ZSvrMailSet]\nTimer_Seconds=86399\nServer_port=587\nTls_Sendmail=0\n"
       "Probe_Enum=0\n",
       {{"mail.timer_seconds", 270000}, {"mail.server_port", 587},
        {"mail.tls_sendmail", 0}, {"probe_enum", 0}, {"mail.probe_enum", 0}}},
      {"[ZSvrMailSet]\nTimer_Seconds=1382401\nCert_Verify=1\n",
       {{"mail.timer_seconds", 1382400}, {"mail.cert_verify", 1}}},
      // Names and sections ignore case; a blank before '=' makes another key.
      {"[zorva_FTP]\nmax_USERS=40\n", {{"max_users", 40}}},
      {"[Zorva_ftp]\nMax_users =40\n", {{"max_users", 32}}},
  };
  // Replacements are not always the nearest bound. Econn_connecttimeout=11 becomes 60 though 12 is
  // kept, Econn_datawaittimeout=11 becomes 65, and Sublog_flushtime=59 becomes 300. Log_maxsize
  // from 0 to 3145727 means no limit (0), 3145728 to 8388607 is raised to 8388608, and larger
  // values are kept even past 32 bits, as with 9999999999.
  for (const Case& c : cases) {
    KZ_SvrConfig config = Load(c.ini);
    // Log_level is held to 0 to 5 and copied to http.log_level. An unreadable value gives 1, and
    // Debug_mode=1 forces 5. The older Log_Level counts only when Log_level is absent, and an
    // empty older value also gives 1. In [Zorva_option], Command_protect keeps a negative value as
    // given. Make_reportfile=7 falls back to 1, and Limit_4kbuff=x to 0.
    for (const Expect& e : c.expect) {
      // HTTP port 0 becomes 8080. An HTTPS port equal to its HTTP port moves up one, as 8000 to
      // 8001, or down one at 65535. Http_mimetype outside 0 to 10 becomes 10 and is copied to the
      // file map. The HTTP wall's try limit is the FTP one plus 5, so 4 gives 8 and 13.
      // Ipv6_ipwall is read only from [Zorva_Ipwallt], and Ipwall_prefixpblock only from
      // [ZSvrSet]. Names ignore case, but a blank before '=' names another key and leaves 32.
      EXPECT_EQ(FieldValue(config, e.field), e.value) << c.ini << "field " << e.field;
    }
  }
}

// Neither Log_level key is present, so the value set before loading stays and is also copied to
// http.log_level.
TEST(SvrConfig, LogLevelHeldWhenNoKeyNamesIt) {
  ConfigFile file("[Zorva_extend]\nLog_maxsize=0\n");
  KZ_SvrConfig c;
  c.log_level = 3;
  ASSERT_TRUE(c.LoadConfig(file.path().c_str(), kProgramDir));
  EXPECT_EQ(c.log_level, 3);
  EXPECT_EQ(c.http.log_level, 3);
}

// Log_path is kept only as an absolute, existing directory. Leading blanks and trailing slashes or
// blanks are trimmed, and backslashes become slashes. "..", "." as a component, a doubled slash,
// "/" itself, a relative or missing path and a 1280-character value all give an empty path.
TEST(SvrConfig, LogPathMustBeAnExistingSafeDirectory) {
  TempDir logs;
  // The sub directory must exist for the backslash and leading-blank cases to be kept.
  mkdir(logs.Sub("sub").c_str(), 0755);
  struct Case {
    std::string value;
    std::string expect;
  } cases[] = {
      {logs.path(), logs.path()},
      {logs.path() + "/", logs.path()},
      {logs.path() + "///  ", logs.path()},
      {logs.path() + "\\sub\\", logs.path() + "/sub"},
      {"  " + logs.path() + "/sub", logs.path() + "/sub"},
      {logs.path() + "/missing", ""},
      {logs.path() + "/sub/..", ""},
      {logs.path() + "//sub", ""},
      {logs.path() + "/.", ""},
      {"relative/logs", ""},
      {"/", ""},
      {"", ""},
      {std::string(1280, 'a'), ""},
  };
  for (const Case& c : cases) {
    // Each case writes its own file, so a rejected value cannot inherit an earlier case's path.
    KZ_SvrConfig config = Load("[Zorva_extend]\nLog_path=" + c.value + "\n");
    EXPECT_EQ(config.log_path, c.expect) << c.value;
  }
}

// Unlike Log_path, backup paths are not checked on disk. CleanBackupPath only converts backslashes
// and drops trailing separators. It gives an empty string for relative, drive-letter, ".." and
// doubled-slash paths.
TEST(SvrConfig, BackupPathsNeedOnlyBeSafe) {
  struct Case {
    const char* value;
    const char* expect;
  } cases[] = {
      {"/srv/backup/", "/srv/backup"},
      {"\\srv\\backup\\", "/srv/backup"},
      {"/srv/../etc", ""},
      {"/srv//backup", ""},
      {"C:\\backup", ""},
      {"backup", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanBackupPath(c.value), c.expect) << c.value;
  }
  // Each backup key comes from [Zorva_backup] when present there and from [ZTimerBackup]
  // otherwise. source_1 takes the new value and the next two fall back to the older section.
  // dest_2 ends empty because "rel" is relative.
  KZ_SvrConfig config = Load(
      "[Zorva_backup]\nBackup_source_1=/data/a/\nBackup_dest_2=rel\n"
      "[ZTimerBackup]\nBackup_source_1=/old/a\nBackup_source_2=/old/b\n"
      "Backup_dest_1=/old/c\n");
  EXPECT_EQ(config.backup_source_1, "/data/a");
  EXPECT_EQ(config.backup_source_2, "/old/b");
  EXPECT_EQ(config.backup_dest_1, "/old/c");
  EXPECT_EQ(config.backup_dest_2, "");
}

// CleanTlsFilePath replaces one "?InstallDir?" marker, leading or inner, with the program
// directory, joined by exactly one slash, and turns backslashes into slashes. A program directory
// of ".", a ".." step, a doubled slash, two markers and a relative name all give "". An absolute
// name without the marker is kept.
TEST(SvrConfig, TlsFileNamesTakeTheProgramDirectory) {
  struct Case {
    const char* value;
    const char* program_dir;
    const char* expect;
  } cases[] = {
      {"?InstallDir?/config/k.pem", "/opt/z/", "/opt/z/config/k.pem"},
      {"?InstallDir?config/k.pem", "/opt/z", "/opt/z/config/k.pem"},
      {"?InstallDir?\\config\\k.pem", "/opt/z/", "/opt/z/config/k.pem"},
      {"?InstallDir?config/k.pem", "/", "/config/k.pem"},
      {"?InstallDir?config/k.pem", ".", ""},
      {"?InstallDir?../k.pem", "/opt/z/", ""},
      {"/etc/ssl/k.pem", "/opt/z/", "/etc/ssl/k.pem"},
      {"/etc/ssl//k.pem", "/opt/z/", ""},
      {"/etc/?InstallDir?k.pem", "/opt/z/", "/etc/opt/z/k.pem"},
      {"?InstallDir??InstallDir?k", "/opt/z/", ""},
      {"k.pem", "/opt/z/", ""},
      {"", "/opt/z/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanTlsFilePath(c.value, c.program_dir), c.expect) << c.value;
  }
  // The result may be one character longer than a value set.ini holds.
  const std::string dir = "/" + std::string(1266, 'd');
  // "/" plus 1266 characters is a 1267-character directory. Adding "/" and "config/k.pem" (12
  // characters) makes 1280, which is allowed; one more character gives "".
  EXPECT_EQ(CleanTlsFilePath("?InstallDir?config/k.pem", dir).size(), 1280u);
  EXPECT_EQ(CleanTlsFilePath("?InstallDir?config/k.pem", dir + "d"), "");

  // Through LoadConfig, the key file takes the marker path while the certificate, which is not
  // named, keeps its default.
  KZ_SvrConfig c = Load("[Tls_config]\nTls_privatekeyfile=?InstallDir?/config/k.pem\n",
                        "/opt/z/");
  EXPECT_EQ(c.tls_privatekeyfile, "/opt/z/config/k.pem");
  EXPECT_EQ(c.tls_certificatefile, "/opt/z/config/sslcert.pem");
}

// Covers the pass phrase and file names together with their older [ZSvrSetStr] section. An empty
// pass phrase gives the built-in one.
TEST(SvrConfig, TlsOlderSectionAndDefaults) {
  // The older section is read only when [Tls_config] has no Tls_privatekeypass key, and then key
  // by key, so a new key file with an older certificate gives both. A present but blank file key
  // means no file, and so does a relative name; neither falls back to the default.
  struct Case {
    const char* ini;
    const char* pass;
    const char* key_file;
    const char* cert_file;
  } cases[] = {
      {"[Tls_config]\nTls_privatekeypass=secret\n", "secret",
       "/opt/z/config/sslkey.pem", "/opt/z/config/sslcert.pem"},
      {"[Tls_config]\nTls_privatekeypass=\n", kBuiltinTlsPassPhrase,
       "/opt/z/config/sslkey.pem", "/opt/z/config/sslcert.pem"},
      // Present but empty: no file, and the older key is not consulted.
      {"[Tls_config]\nTls_privatekeyfile=\nTLS_certificatefile=  \n"
       "[ZSvrSetStr]\nTls_privatekeyfile=/old/k.pem\n",
       kBuiltinTlsPassPhrase, "", ""},
      // Without a Tls_privatekeypass key the older section is consulted.
      {"[ZSvrSetStr]\nTLS_privatekeypass=oldpass\nTls_privatekeyfile=/old/k.pem\n"
       "TLS_certificatefile=/old/c.pem\n",
       "oldpass", "/old/k.pem", "/old/c.pem"},
      {"[Tls_config]\nTls_privatekeyfile=/new/k.pem\n"
       "[ZSvrSetStr]\nTls_privatekeyfile=/old/k.pem\nTLS_certificatefile=/old/c.pem\n",
       kBuiltinTlsPassPhrase, "/new/k.pem", "/old/c.pem"},
      // With it, the older names are ignored and the defaults apply.
      {"[Tls_config]\nTls_privatekeypass=p\n"
       "[ZSvrSetStr]\nTLS_privatekeypass=oldpass\nTls_privatekeyfile=/old/k.pem\n",
       "p", "/opt/z/config/sslkey.pem", "/opt/z/config/sslcert.pem"},
      {"[ZSvrSetStr]\nTls_privatekeyfile=\n", kBuiltinTlsPassPhrase, "",
       "/opt/z/config/sslcert.pem"},
      {"[Tls_config]\nTls_privatekeyfile=relative.pem\n", kBuiltinTlsPassPhrase, "",
       "/opt/z/config/sslcert.pem"},
  };
  for (const Case& c : cases) {
    KZ_SvrConfig config = Load(c.ini);
    EXPECT_EQ(config.tls_privatekeypass, c.pass) << c.ini;
    EXPECT_EQ(config.tls_privatekeyfile, c.key_file) << c.ini;
    EXPECT_EQ(config.tls_certificatefile, c.cert_file) << c.ini;
  }
  // Too long for the field: read as absent, so the default applies.
  KZ_SvrConfig config = Load("[Tls_config]\nTls_privatekeypass=" + std::string(129, 'p') +
                             "\nTls_privatekeyfile=/" + std::string(1279, 'k') + "\n");
  // The 129-character pass phrase and the 1280-character key path exceed their fields and are read
  // as absent. 128 characters are kept whole.
  EXPECT_EQ(config.tls_privatekeypass, kBuiltinTlsPassPhrase);
  EXPECT_EQ(config.tls_privatekeyfile, "/opt/z/config/sslkey.pem");
  config = Load("[Tls_config]\nTls_privatekeypass=" + std::string(128, 'p') + "\n");
  EXPECT_EQ(config.tls_privatekeypass, std::string(128, 'p'));
}

// ResolveTlsFiles fills the built-in file names from the program directory only once. A later call
// with another directory leaves them as they are.
TEST(SvrConfig, BuiltInTlsFilesResolveOnce) {
  KZ_SvrConfig c;
  c.ResolveTlsFiles("/opt/z/");
  EXPECT_EQ(c.tls_privatekeyfile, "/opt/z/config/sslkey.pem");
  EXPECT_EQ(c.tls_certificatefile, "/opt/z/config/sslcert.pem");
  c.ResolveTlsFiles("/elsewhere/");
  EXPECT_EQ(c.tls_privatekeyfile, "/opt/z/config/sslkey.pem");
}

// Mail_subject falls back to the default for a lone ".", control characters including tab, bytes
// above 127, an empty value or 255 characters. 254 characters and ".." are kept.
TEST(SvrConfig, MailTexts) {
  struct Case {
    std::string value;
    std::string expect;
  } subjects[] = {
      {".", "_Zorva_dnsmail_"},
      {"a\x01" "b", "_Zorva_dnsmail_"},
      {"tab\there", "_Zorva_dnsmail_"},
      {"caf\xc3\xa9", "_Zorva_dnsmail_"},
      {"", "_Zorva_dnsmail_"},
      {std::string(255, 's'), "_Zorva_dnsmail_"},
      {std::string(254, 's'), std::string(254, 's')},
      {"..", ".."},
      {"Host report", "Host report"},
  };
  for (const Case& c : subjects) {
    KZ_SvrConfig config = Load("[ZSvrMailSet]\nMail_subject=" + c.value + "\n");
    EXPECT_EQ(config.mail.mail_subject, c.expect) << c.value;
  }
  // A one-character or a 130-character Encode_string leaves the built-in string, while "ab" is
  // taken.
  KZ_SvrConfig config = Load("[ZSvrMailSet]\nEncode_string=a\n");
  EXPECT_EQ(config.mail.encode_string, "qzv-harlomint-sx7k");
  config = Load("[ZSvrMailSet]\nEncode_string=" + std::string(130, 'e') + "\n");
  EXPECT_EQ(config.mail.encode_string, "qzv-harlomint-sx7k");
  // An over-long Mail_username becomes empty, which is its default. Mail_cc2 takes 254 characters
  // whole.
  config = Load(
      "[ZSvrMailSet]\nEncode_string=ab\nServer_addr=smtp.example.org\nMail_username=" +
      std::string(130, 'u') + "\nMail_from=a@b\nMail_sendto=c@d\nMail_cc=e@f\n"
      "Mail_cc1=g@h\nMail_cc2=" + std::string(254, 'i') + "\n");
  EXPECT_EQ(config.mail.encode_string, "ab");
  EXPECT_EQ(config.mail.server_addr, "smtp.example.org");
  EXPECT_EQ(config.mail.mail_username, "");
  EXPECT_EQ(config.mail.mail_from, "a@b");
  EXPECT_EQ(config.mail.mail_sendto, "c@d");
  EXPECT_EQ(config.mail.mail_cc, "e@f");
  EXPECT_EQ(config.mail.mail_cc1, "g@h");
  EXPECT_EQ(config.mail.mail_cc2, std::string(254, 'i'));
}

// Mail_spassword holds a sealed password in hexadecimal and wins over Mail_password when it
// deciphers. Any flaw in it falls back to the plain key.
TEST(SvrConfig, EncipheredMailPasswordAndItsFallBack) {
  std::string sealed;
  ASSERT_TRUE(SealPasswordToHex("s3cret pass", &sealed));
  std::string long_sealed;  // deciphers, but its block exceeds 128 bytes
  ASSERT_TRUE(SealPasswordToHex(std::string(120, 'x'), &long_sealed));
  // More than 256 hex digits means a block of over 128 bytes.
  ASSERT_GT(long_sealed.size(), 256u);
  struct Case {
    std::string stored;
    const char* expect;
  } cases[] = {
      {sealed, "s3cret pass"},
      {long_sealed, "plain"},
      {"abcdef12", "plain"},          // 4 bytes: too short a block
      {"abcdef1", "plain"},           // under 8 digits
      {"zzzzzzzzzzzzzzzz", "plain"},  // not hexadecimal
      {"", "plain"},
      {sealed + "0", "plain"},        // odd length
  };
  // Each stored form is paired with Mail_password=plain, so a rejected sealed value shows up as
  // "plain".
  for (const Case& c : cases) {
    KZ_SvrConfig config =
        Load("[ZSvrMailSet]\nMail_spassword=" + c.stored + "\nMail_password=plain\n");
    EXPECT_EQ(config.mail.mail_password, c.expect) << c.stored;
  }
  // Without a plain key, the sealed one alone gives the password.
  KZ_SvrConfig config = Load("[ZSvrMailSet]\nMail_spassword=" + sealed + "\n");
  EXPECT_EQ(config.mail.mail_password, "s3cret pass");
  // An over-long plain password is dropped to empty.
  config = Load("[ZSvrMailSet]\nMail_password=" + std::string(130, 'p') + "\n");
  EXPECT_EQ(config.mail.mail_password, "");
}

// Text settings are rebuilt on each load. A second load of an empty file clears the log path and
// mail texts the first one set, unlike log_level, which is held when absent.
TEST(SvrConfig, ReloadReplacesEveryText) {
  TempDir logs;
  ConfigFile first("[Zorva_extend]\nLog_path=" + logs.path() +
                   "\n[ZSvrMailSet]\nMail_password=one\nMail_from=a@b\n");
  ConfigFile second("");
  KZ_SvrConfig c;
  ASSERT_TRUE(c.LoadConfig(first.path().c_str(), kProgramDir));
  EXPECT_EQ(c.log_path, logs.path());
  EXPECT_EQ(c.mail.mail_password, "one");
  ASSERT_TRUE(c.LoadConfig(second.path().c_str(), kProgramDir));
  EXPECT_EQ(c.log_path, "");
  EXPECT_EQ(c.mail.mail_password, "");
  EXPECT_EQ(c.mail.mail_from, "");
}
