// The configuration report file (config/zreport.txt) the listener writes
// when it starts: what the service runs with, for the administrator. Runs on
// the listener thread before it accepts connections.
#include <stdio.h>

#include <string>

#include "base/stdio_file.h"
#include "base/time_text.h"
#include "ext/status_report.h"
#include "ftp/virtual_path.h"
#include "service/server.h"

namespace {

// Scratch space for the lines that econ_ and accounts_ write themselves; the length kept comes
// from FittedLength of the returned count and this size.
constexpr size_t kLineBufferSize = 4000;
constexpr char kReportName[] = "config/zreport.txt";

// Makes every int64_t field match %lld whether int64_t is long or long long on the platform.
long long Ll(int64_t value) { return static_cast<long long>(value); }

}  // namespace

bool KZ_ZFtpSvr::WriteReportFile() {
  std::string r;
  // Every line ends in CRLF, whatever the host's own convention is.
  auto line = [&](const std::string& text) {
    r += text;
    r += "\r\n";
  };
  // The report begins and ends with an empty line.
  line("");
  line(FormatText("Zorva service report :%s", TimeTextNow(0).c_str()));
  line(FormatText("Version:%d.%02d  release:%d-%02d build:%d inner code:%u",
                  static_cast<int>(kVersionMajor), static_cast<int>(kVersionMinor), kReleaseYear,
                  kReleaseMonth, kReleaseBuild, kInnerCode));
  const KZ_SvrConfig& c = config_;
  line(FormatText("Ftp service: ipv4=%d ipv6=%d ipv4 ssl=%d ipv6 ssl=%d ssl only ipv4=%d ipv6=%d",
                  c.service_enablev4, c.service_enablev6, c.service_ipv4tls, c.service_ipv6tls,
                  c.login_v4musttls, c.login_v6musttls));
  line(FormatText("Ftp service: ipv4 service port=%u ipv6 service port=%u ipv4 net type=%d ipv6 "
                  "net type=%d",
                  static_cast<unsigned>(c.service_portv4), static_cast<unsigned>(c.service_portv6),
                  c.net_typev4, c.net_typev6));
  line(FormatText("Ftp service: joint crc=%d ftp extend list:%d no port mode=%d encrypt account "
                  "mode=%d command protect=%d extend security=%d",
                  c.ftp_jointcrc, c.list_compatible, c.no_portmode, c.use_accountsha,
                  c.command_protect, c.extend_security));
  line(FormatText("Web service: ipv4 service=%d ipv6 service=%d ipv4 ssl service=%d ipv6 ssl "
                  "service=%d",
                  web_.EnabledV4(), web_.EnabledV6(), web_.HttpsV4(), web_.HttpsV6()));
  line(FormatText("Web service: ipv4 service port=%u ipv6 service port=%u ipv4 ssl service "
                  "port=%u ipv6 ssl service port=%u",
                  static_cast<unsigned>(web_.PortV4()), static_cast<unsigned>(web_.PortV6()),
                  static_cast<unsigned>(web_.TlsPortV4()), static_cast<unsigned>(web_.TlsPortV6())));
  char buffer[kLineBufferSize];
  int n = econ_.ReportLine(buffer, sizeof(buffer));
  line(std::string(buffer, static_cast<size_t>(FittedLength(n, sizeof(buffer)))));
  const KZ_FileMapSettings& map = map_files_.Settings();
  line(FormatText("File map: max item:%u mime:%d timeout:%lld %lld %lld",
                  static_cast<unsigned>(map.max_items), map.http_mimetype,
                  Ll(map.timeout_longmap), Ll(map.timeout_media), Ll(map.timeout_normal)));
  // An empty mail subject is shown as a single space, so the field is never blank.
  line(FormatText("Mail dns :%d title=%s mail port=%u ssl=%d ", c.mail.enable_sendmail,
                  c.mail.mail_subject.empty() ? " " : c.mail.mail_subject.c_str(),
                  static_cast<unsigned>(c.mail.server_port), c.mail.tls_sendmail));
  line(FormatText("Memory pool: large:%d big:%d middle:%d small:%d", c.mpool_large, c.mpool_big,
                  c.mpool_middle, c.mpool_small));
  line(FormatText("Thread pool: max %u low %u full %u", thread_pool_.Max(), thread_pool_.Low(),
                  thread_pool_.High()));
  line(FormatText("Log : level %d limit size %lld bytes", c.log_level, Ll(c.log_maxsize)));
  line(FormatText("Tcp parameters: login time out %lld file timeout %lld cmd timeout %lld joint "
                  "cmd timeout %d tcp connect timeout %d",
                  Ll(c.login_timeout), Ll(c.file_transfertimeout), Ll(c.noop_timeout),
                  c.joint_cmdtimeout, c.connect_timeout));
  // The certificate and key paths appear only when set. The key password is never written, only a
  // warning when it is empty.
  if (!c.tls_certificatefile.empty()) {
    line(FormatText("SSL cert file : %s", c.tls_certificatefile.c_str()));
  }
  if (!c.tls_privatekeyfile.empty()) {
    line(FormatText("SSL key file : %s", c.tls_privatekeyfile.c_str()));
  }
  if (c.tls_privatekeypass.empty()) line("Warning: SSL key password is empty");
  line(FormatText("Account mode: %s", c.use_accountsha ? "Encrypt" : "Normal"));
  // Account lines are appended raw, one per class from 0 to kAccountClasses − 1, since each brings
  // its own CRLF.
  for (uint32_t index = 0; index < kAccountClasses; ++index) {
    // The account's line carries its own line end.
    n = accounts_.ReportLine(index, buffer, sizeof(buffer));
    r.append(buffer, static_cast<size_t>(FittedLength(n, sizeof(buffer))));
  }
  for (size_t i = 0; i < shares_.Count(); ++i) {
    line(FormatText("Ftp resource :leve %d -> %s : %s ", shares_.Level(i), shares_.Name(i).c_str(),
                    shares_.Path(i).c_str()));
  }
  line("-------End of report------");
  line("");

  // program_dir_ normally ends in a slash, so "/opt/z/" + "/" + "config/zreport.txt" gives
  // "/opt/z//config/zreport.txt", which is collapsed to "/opt/z/config/zreport.txt".
  const std::string path = CollapseSlashes(program_dir_ + "/" + kReportName);
  // The whole report is built in memory first, so a failed open writes nothing. "wb" replaces any
  // earlier report and writes the CRLFs unchanged.
  FILE* file = OpenOwnerOnly(path.c_str(), "wb");
  if (file == nullptr) return false;
  // A short write or a failing fclose, which may flush buffered data, both make the result false.
  bool ok = fwrite(r.data(), 1, r.size(), file) == r.size();
  if (fclose(file) != 0) ok = false;
  return ok;
}
