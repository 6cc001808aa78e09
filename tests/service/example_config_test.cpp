// The example set.ini shipped with the package (packaging/examples/set.ini):
// it names every key the loader reads, each under a comment line of its
// own, mentions the older keys only in comments, and loads to the same
// settings as a set.ini without any key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/service_settings.h"
#include "support/temp_dir.h"

namespace {

// Climbs three levels from this file's own path: "<root>/tests/service/example_config_test.cpp"
// loses the file name, then "service", then "tests", leaving "<root>". A path with no '/' stays
// whole, since rfind gives npos and substr(0, npos) keeps everything.
std::string SourceRoot() {
  std::string here = __FILE__;  // <root>/tests/service/example_config_test.cpp
  for (int i = 0; i < 3; ++i) here = here.substr(0, here.rfind('/'));
  return here;
}

// Reads the whole file in one go. A path that cannot be opened gives an empty string rather than
// an error, which is why the tests assert that the text is not empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Located from the source tree rather than the build directory, so the test reads the very file
// the package ships.
std::string Example() { return ReadFile(SourceRoot() + "/packaging/examples/set.ini"); }

// Older keys: read only when the current key is absent.
const std::set<std::string> kOlderKeys = {
    "Ipv4_Enable",         "Ipv6_Enable",    "Port_Service",
    "Port_Serviceipv6",    "Port_DataBasic", "Port_FixDataConnect",
    "Port_FixDataConnectIPV6", "Ftp_Listextendpara", "Log_Level",
    "Code_Shake",          "Http_serviceport", "TLS_privatekeypass"};

// Every key name the loader's source mentions: quoted Capital_words that
// are not section names.
std::set<std::string> LoaderKeys() {
  // Scans the loader's own source text, so a key added to the loader is demanded from the example
  // without a list kept by hand.
  const std::string source = ReadFile(SourceRoot() + "/src/service/service_settings.cpp");
  std::set<std::string> sections;
  // Each constexpr char array declared in the loader is taken to be a section name, and its quoted
  // text is captured.
  const std::regex section_re(R"re(constexpr char k\w+\[\] = "(\w+)")re");
  for (std::sregex_iterator it(source.begin(), source.end(), section_re), end; it != end; ++it) {
    sections.insert((*it)[1]);
  }
  std::set<std::string> keys;
  // Matches a quoted word that starts with a capital and holds an underscore, such as "Max_users".
  // Section names such as "Zorva_ftp" match too, hence the filter below.
  const std::regex key_re(R"re("([A-Z][A-Za-z0-9]*_[A-Za-z0-9_]+)")re");
  for (std::sregex_iterator it(source.begin(), source.end(), key_re), end; it != end; ++it) {
    if (sections.count((*it)[1]) == 0) keys.insert((*it)[1]);
  }
  return keys;
}

// One parsed line of the example. section is the section in force at that line, and it is set for
// comments and blank lines as well.
struct Line {
  std::string section;
  std::string key;    // empty for comments, sections and blank lines
  std::string value;
  bool comment;
};

// A minimal INI reader. '#' or ';' in the first column marks a comment, '[' starts a section, and
// otherwise the first '=' splits key from value with no trimming. Lines before any section carry
// an empty section. A blank line, or one with no '=', has an empty key and is not a comment.
std::vector<Line> ParseExample(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw, section;
  while (std::getline(in, raw)) {
    Line line{section, "", "", false};
    if (!raw.empty() && (raw[0] == '#' || raw[0] == ';')) {
      line.comment = true;
    } else if (!raw.empty() && raw[0] == '[') {
      // For "[Zorva_ftp]" find gives 10, so 9 characters from index 1 give "Zorva_ftp". A line
      // with no ']' makes the length npos - 1 and keeps the rest of the line.
      section = raw.substr(1, raw.find(']') - 1);
      line.section = section;
    } else if (raw.find('=') != std::string::npos) {
      // The key is not trimmed, so "Max_users =40" yields the key "Max_users ", which the loader
      // lookup below will not find.
      line.key = raw.substr(0, raw.find('='));
      line.value = raw.substr(raw.find('=') + 1);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

TEST(ExampleConfig, NamesEveryKeyOnceUnderItsComment) {
  const std::string text = Example();
  ASSERT_FALSE(text.empty());
  const std::vector<Line> lines = ParseExample(text);
  const std::set<std::string> loader = LoaderKeys();
  // Guards against the regex finding nothing, which would let every per-key check below pass
  // vacuously.
  ASSERT_GT(loader.size(), 100u) << "the loader's keys were not found";

  // Keyed by section and key, so the same key in two sections counts as two separate entries.
  std::map<std::string, int> written;  // "section/key" -> count
  std::set<std::string> names;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.key.empty()) continue;
    ++written[l.section + "/" + l.key];
    names.insert(l.key);
    EXPECT_TRUE(loader.count(l.key)) << l.key << " is not read by the service";
    EXPECT_EQ(kOlderKeys.count(l.key), 0u) << l.key << " is an older key";
    // A comment behind a value would become part of a text value.
    EXPECT_EQ(l.value.find_first_of("#;"), std::string::npos) << l.key;
    // Rejecting '\r' here also catches a file saved with CRLF line ends.
    EXPECT_EQ(l.value.find_first_of(" \t\r"), std::string::npos) << l.key;
    // The nearest line above that is not a key is a comment.
    size_t j = i;
    while (j > 0 && !lines[j - 1].key.empty()) --j;
    // A run of key lines shares the comment above the run. A blank line between the comment and a
    // key breaks this, since a blank line is neither a key nor a comment.
    EXPECT_TRUE(j > 0 && lines[j - 1].comment) << l.key << " has no comment above it";
  }
  for (const auto& [where, count] : written) EXPECT_EQ(count, 1) << where;
  for (const std::string& key : loader) {
    // Older keys may not appear as key lines, as checked above, so a mention preceded by a space
    // can only sit inside comment text.
    if (kOlderKeys.count(key)) {
      EXPECT_NE(text.find(" " + key), std::string::npos) << key << " is not mentioned";
    } else {
      EXPECT_TRUE(names.count(key)) << key << " is missing from the example";
    }
  }
  // The two sections of older keys stay out; [ZSvrSet] holds the one key
  // that still lives there.
  for (const Line& l : lines) {
    if (l.key.empty()) continue;
    EXPECT_NE(l.section, "ZSvrSetStr") << l.key;
    EXPECT_NE(l.section, "ZTimerBackup") << l.key;
    if (l.section == "ZSvrSet") {
      EXPECT_EQ(l.key, "Ipwall_prefixpblock");
    }
    // An empty TLS file key means "no file".
    if (l.key == "Tls_privatekeyfile" || l.key == "TLS_certificatefile") {
      // An empty value here would load as "no file" instead of the built-in path. The second test
      // checks the resolved paths.
      EXPECT_FALSE(l.value.empty()) << l.key;
    }
  }
}

// Loads the example and an empty file under the same program directory and requires equal results
// field by field, with the log level as the only exception.
TEST(ExampleConfig, LoadsToTheValuesOfAnEmptySetIni) {
  TempDir dir;
  // LoadConfig takes the config file path and the program directory separately. The TLS defaults
  // are resolved under program_dir + "config/".
  mkdir(dir.Sub("config").c_str(), 0755);
  const std::string program_dir = dir.path() + "/";
  const std::string example_path = dir.Sub("config/set.ini");
  const std::string empty_path = dir.Sub("config/empty.ini");
  // The temporary stream is flushed and closed at the end of the statement, so both files are
  // complete before they are loaded.
  std::ofstream(example_path) << Example();
  std::ofstream(empty_path) << "";

  KZ_SvrConfig example, empty;
  ASSERT_TRUE(example.LoadConfig(example_path.c_str(), program_dir));
  ASSERT_TRUE(empty.LoadConfig(empty_path.c_str(), program_dir));
  // The one deliberate difference: session and login lines are logged.
  EXPECT_EQ(example.log_level, 1);
  EXPECT_EQ(example.http.log_level, 1);
  // Copies the empty file's values over the example's, so the SAME checks below ignore the one
  // intended difference.
  example.log_level = empty.log_level;
  example.http.log_level = empty.http.log_level;

// Streams the field's spelling with any failure, so the message names the field.
#define SAME(field) EXPECT_EQ(example.field, empty.field) << #field
  SAME(debug_mode); SAME(service_enablev4); SAME(service_enablev6);
  SAME(service_ipv4tls); SAME(service_ipv6tls); SAME(login_v4musttls);
  SAME(login_v6musttls); SAME(net_typev4); SAME(net_typev6);
  SAME(service_portv4); SAME(service_portv6); SAME(no_syshiddenfile);
  SAME(extend_security); SAME(no_cmdextend); SAME(no_portmode);
  SAME(bbs_enable); SAME(loginfail_blackip); SAME(no_ftpplainpass);
  SAME(basic_dataport); SAME(max_users); SAME(max_ipusers);
  SAME(econ_portv4); SAME(econ_portv6); SAME(econn_connecttimeout);
  SAME(econn_datawaittimeout); SAME(use_accountsha); SAME(filehash_adminonly);
  SAME(ftp_jointcrc); SAME(list_compatible); SAME(no_internetmap);
  SAME(ftp_autoremovelastmap); SAME(log_maxsize); SAME(sublog_maxsize);
  SAME(sublog_flushtime); SAME(log_path);
  SAME(command_protect); SAME(connect_timeout); SAME(joint_cmdtimeout);
  SAME(gip6_all); SAME(removelong_onipv6change); SAME(ftp_shakecode);
  SAME(file_transfertimeout); SAME(noop_timeout); SAME(login_timeout);
  SAME(make_reportfile); SAME(limit_4kbuff);
  SAME(enable_backup); SAME(backup_checktime); SAME(backup_nosyshidden);
  SAME(backup_syncmode); SAME(backup_gaphours); SAME(backup_exectime);
  SAME(backup_source_1); SAME(backup_source_2); SAME(backup_dest_1);
  SAME(backup_dest_2);
  SAME(mpool_small); SAME(mpool_middle); SAME(mpool_big); SAME(mpool_large);
  SAME(pool_low); SAME(pool_high); SAME(pool_maxthread);
  // Compares both firewall blocks, FTP and HTTP, member by member through pairs of pointers.
  for (auto [a, b] : {std::make_pair(&example.ftp_wall, &empty.ftp_wall),
                      std::make_pair(&example.http_wall, &empty.http_wall)}) {
    EXPECT_EQ(a->ipv4_enabled, b->ipv4_enabled);
    EXPECT_EQ(a->ipv6_enabled, b->ipv6_enabled);
    EXPECT_EQ(a->max_tries, b->max_tries);
    EXPECT_EQ(a->record_seconds, b->record_seconds);
    EXPECT_EQ(a->scan_gap, b->scan_gap);
    EXPECT_EQ(a->slots, b->slots);
    EXPECT_EQ(a->prefix_block, b->prefix_block);
  }
  SAME(probe_enum);
  SAME(http.max_session); SAME(http.max_ipsession); SAME(http.service_portv4); SAME(http.service_portv6);
  SAME(http.enable_httpsv4); SAME(http.enable_httpsv6);
  SAME(http.service_sslv4port); SAME(http.service_sslv6port);
  SAME(http.file_sendtimeout); SAME(http.get_timeout); SAME(http.http_mimetype);
  SAME(http.http_protectmode); SAME(http.http_send404); SAME(http.http_badhead404);
  SAME(http.service_enablev4); SAME(http.service_enablev6);
  SAME(http.net_typev4); SAME(http.net_typev6);
  SAME(filemap.max_items); SAME(filemap.timeout_longmap);
  SAME(filemap.timeout_media); SAME(filemap.timeout_normal);
  SAME(filemap.http_mimetype);
  SAME(mail.probe_enum); SAME(mail.enable_sendmail); SAME(mail.cert_verify);
  SAME(mail.ipv6_sendmail); SAME(mail.tls_sendmail); SAME(mail.server_port);
  SAME(mail.timer_seconds); SAME(mail.encode_string); SAME(mail.server_addr);
  SAME(mail.mail_username); SAME(mail.mail_password); SAME(mail.mail_from);
  SAME(mail.mail_sendto); SAME(mail.mail_cc); SAME(mail.mail_cc1);
  SAME(mail.mail_cc2); SAME(mail.mail_subject);
  SAME(tls_privatekeypass); SAME(tls_privatekeyfile); SAME(tls_certificatefile);
#undef SAME
  // Pins the example's TLS files to the built-in names beside the copy of set.ini, not only to
  // equality with the empty load.
  EXPECT_EQ(example.tls_privatekeyfile, dir.path() + "/config/sslkey.pem");
  EXPECT_EQ(example.tls_certificatefile, dir.path() + "/config/sslcert.pem");
  EXPECT_EQ(example.tls_privatekeypass, kBuiltinTlsPassPhrase);
}
