// Control-connection commands that move no data: TLS negotiation, capability
// queries, transfer parameters, the session's modes, the health check and
// the refusal of commands the service does not offer.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tls_conn.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/virtual_path.h"
#include "service/z_ftp_svr.h"

namespace {

constexpr int kAuthHandshakeSeconds = 65;
constexpr char kAboutText[] =
    "Zorva file service: FTP and FTPS shares, HTTP(S) download links";

void UpperCase(char* text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

}  // namespace

bool KZ_ZFtpSvr::CmdRefuse(int slot, bool ipv6, char*) {
  return Reply(slot, ipv6, "550  unknown command\r\n");
}

bool KZ_ZFtpSvr::CmdAuth(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (s.logged_in) return Reply(slot, ipv6, "500 must use before login\r\n");
  if (s.tls_control) return Reply(slot, ipv6, "500 already in tls or ssl connect\r\n");
  if (argument[0] == '\0') return Reply(slot, ipv6, "550 bad parameters\r\n");
  SSL_CTX* context = tls_.ForFamily(ipv6);
  if (!Reply(slot, ipv6, "234 AUTH command OK, initializing SSL connection\r\n")) return false;
  s.tls_control = 1;
  if (context == nullptr) return false;
  return TlsServerHandshake(s.tls_control_conn, context, s.control_fd.load(), &s.closing,
                            nullptr, kAuthHandshakeSeconds);
}

bool KZ_ZFtpSvr::CmdPbsz(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (!s.tls_control) return Reply(slot, ipv6, "550 unkown command\r\n");
  char* end = nullptr;
  long value = strtol(argument, &end, 10);
  bool zero = end != argument && value == 0;
  return Reply(slot, ipv6, zero ? "200 PBSZ=0\r\n" : "450 parameter must be zero\r\n");
}

bool KZ_ZFtpSvr::CmdProt(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (!s.tls_control) return Reply(slot, ipv6, "550 need tls or ssl connect\r\n");
  switch (argument[0]) {
    case '\0':
      return Reply(slot, ipv6, "450 bad parameters\r\n");
    case 'C':
    case 'c':
      s.tls_data = 0;
      return Reply(slot, ipv6, "200 data protection level set to \"clear\"\r\n");
    case 'E':
    case 'e':
    case 'P':
    case 'p':
    case 'S':
    case 's':
      s.tls_data = 1;
      return Reply(slot, ipv6, "200 data protection level set to \"private\"\r\n");
    default:
      return Reply(slot, ipv6, "450 bad parameter\r\n");
  }
}

bool KZ_ZFtpSvr::CmdFeat(int slot, bool ipv6, char*) {
  bool tls = ipv6 ? config_.service_ipv6tls : config_.service_ipv4tls;
  std::string reply = "211-Extensions supported\r\n";
  if (tls) reply += " PROT\r\n";
  reply += " UTF8\r\n MDTM\r\n MLST size*;modify*;type*;\r\n";
  if (tls) reply += " AUTH\r\n";
  reply += " SIZE\r\n CONN\r\n RESP\r\n";
  if (ipv6) reply += " EPSV\r\n EPRT\r\n";
  reply += " REST STREAM\r\n MFMT\r\n";
  if (!config_.no_cmdextend) reply += " CLST\r\n";
  reply += "211 End\r\n";
  return Reply(slot, ipv6, reply.c_str());
}

bool KZ_ZFtpSvr::CmdSyst(int slot, bool ipv6, char*) {
  return Reply(slot, ipv6, "200 UNIX Type:L8\r\n");
}

bool KZ_ZFtpSvr::CmdAbou(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", kAboutText);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdType(int slot, bool ipv6, char* argument) {
  bool binary = argument[0] == 'I' || argument[0] == 'i';
  return Reply(slot, ipv6, binary ? "200 type set to I\r\n" : "200 type must be I\r\n");
}

bool KZ_ZFtpSvr::CmdMode(int slot, bool ipv6, char*) {
  return Reply(slot, ipv6, "200 command ok\r\n");
}

bool KZ_ZFtpSvr::CmdOpts(int slot, bool ipv6, char* argument) {
  if (argument[0] == '\0') return Reply(slot, ipv6, "450 bad parameters\r\n");
  UpperCase(argument);
  if (strstr(argument, "UTF8") != nullptr && strstr(argument, "ON") != nullptr) {
    return Reply(slot, ipv6, "200 UTF8 is ready\r\n");
  }
  if (strstr(argument, "MLST") != nullptr) {
    return Reply(slot, ipv6, "200 MLST OPTS size;modify;type;\r\n");
  }
  return Reply(slot, ipv6, "245 unknown command\r\n");
}

bool KZ_ZFtpSvr::CmdPwd(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "257 \"%s\" is current path\r\n",
           s.current_dir.c_str());
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdCdup(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  s.current_dir = ParentDirectory(s.current_dir);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "250 \"%s\" is current directory\r\n",
           s.current_dir.c_str());
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdSlst(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  char* end = nullptr;
  long value = strtol(argument, &end, 10);
  bool simple = argument[0] == '\0' || end == argument || value < 1;
  s.ftp_mode = simple ? 0 : 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "201 Simple list mode is %s\r\n",
           simple ? "on" : "off");
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdAccs(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 access level |%d %d\r\n",
           s.access_level.get(), s.backup_login.get());
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdVers(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  constexpr int kProtocolVersion = 400;
  constexpr unsigned kClientBuild = 1121;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %d %d %u %u\r\n", kProtocolVersion, 1,
           FixedDataPort(ipv6), kClientBuild);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdTest(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %d\r\n", HealthCode());
  return Reply(slot, ipv6, s.reply_buffer);
}

std::string ParentDirectory(const std::string& dir) {
  size_t last = dir.rfind('/');
  if (last == std::string::npos || last == 0) return "/";
  return dir.substr(0, last);
}

bool KZ_ZFtpSvr::CmdCwd(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  std::string path(argument);
  size_t first = path.find_first_not_of(' ');
  size_t last = path.find_last_not_of(' ');
  path = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  std::string next;
  if (path.empty()) return Reply(slot, ipv6, "450 bad parameter\r\n");
  if (path == "/") {
    next = "/";
  } else if (path == ".") {
    next = s.current_dir;
  } else if (path == "..") {
    next = ParentDirectory(s.current_dir);
  } else if (path.compare(0, 3, "../") == 0) {
    return Reply(slot, ipv6, "450 bad parameter\r\n");
  } else {
    std::string joined = path[0] == '/' ? path
                         : s.current_dir == "/" ? "/" + path
                                                : s.current_dir + "/" + path;
    if (!IsSafeRelativePath(joined.c_str())) return Reply(slot, ipv6, "450 unsafe parameter\r\n");
    int code = kPathRoot;
    if (!s.backup_login) {
      code = SplitSharePath(joined.c_str(), nullptr, nullptr);
      if (code < 0) return Reply(slot, ipv6, "450 unknown parameter\r\n");
    }
    next = code == kPathRoot && !s.backup_login ? "/" : CollapseSlashes(joined);
  }
  if (next != "/" || s.backup_login) {
    std::string real;
    KZ_PathScope scope = PathScope(s);
    if (!ResolveCurrentDir(scope, next.c_str(), &real) ||
        !DirectoryBeneath(ContainingRoot(scope, real.c_str()).c_str(), real.c_str())) {
      return Reply(slot, ipv6, "450 no such directory\r\n");
    }
    if (real.size() > KZ_FtpSession::kDirMax) {
      return Reply(slot, ipv6, s.backup_login ? "450 directory too long or unsafe\r\n"
                                              : "450 directory too long\r\n");
    }
  }
  s.current_dir = next;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer),
           "250 \"%s\" is current working directory\r\n", s.current_dir.c_str());
  return Reply(slot, ipv6, s.reply_buffer);
}

