// Control-connection commands that move no data: TLS negotiation, capability
// queries, transfer parameters, the session's modes, the health check and
// the refusal of commands the service does not offer.
//
// Runs on the session's worker thread only.
#include "ftp/basic_commands.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tls_conn.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/virtual_path.h"

namespace {

// Time limit, in seconds, that CmdAuth hands to TlsServerHandshake.
constexpr int kAuthHandshakeSeconds = 65;
constexpr char kAboutText[] =
    "Zorva file service: FTP and FTPS shares, HTTP(S) download links";

void UpperCase(char* text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

}  // namespace

// Replies 550 and returns the Reply result, so the session stays open unless the reply cannot be
// sent.
bool CmdRefuse(KZ_CommandContext& c, char*) {
  return c.Reply("550  unknown command\r\n");
}

bool CmdAuth(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  // AUTH is accepted only before login and only once per control connection. An empty argument is
  // refused before any TLS state changes.
  if (s.logged_in) return c.Reply("500 must use before login\r\n");
  if (s.tls_control) return c.Reply("500 already in tls or ssl connect\r\n");
  if (argument[0] == '\0') return c.Reply("550 bad parameters\r\n");
  SSL_CTX* context = c.ftp.TlsContexts().ForFamily(c.ipv6);
  // The 234 goes out in clear text before the handshake. tls_control is set before the context is
  // checked, so a missing context for this family ends the session by returning false.
  if (!c.Reply("234 AUTH command OK, initializing SSL connection\r\n")) return false;
  s.tls_control = 1;
  if (context == nullptr) return false;
  // The handshake runs on the control socket and watches s.closing. Its result decides whether the
  // session goes on.
  return TlsServerHandshake(s.tls_control_conn, context, s.control_fd.load(), &s.closing,
                            nullptr, kAuthHandshakeSeconds);
}

bool CmdPbsz(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!s.tls_control) return c.Reply("550 unkown command\r\n");
  char* end = nullptr;
  // Only a numeric zero gets 200: "0" passes, while "abc" (no digits, so end == argument) and "16"
  // get 450.
  long value = strtol(argument, &end, 10);
  bool zero = end != argument && value == 0;
  return c.Reply(zero ? "200 PBSZ=0\r\n" : "450 parameter must be zero\r\n");
}

bool CmdProt(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!s.tls_control) return c.Reply("550 need tls or ssl connect\r\n");
  // Only the first character counts. C clears data protection; E, P and S in either case all turn
  // it on.
  switch (argument[0]) {
    case '\0':
      return c.Reply("450 bad parameters\r\n");
    case 'C':
    case 'c':
      s.tls_data = 0;
      return c.Reply("200 data protection level set to \"clear\"\r\n");
    case 'E':
    case 'e':
    case 'P':
    case 'p':
    case 'S':
    case 's':
      s.tls_data = 1;
      return c.Reply("200 data protection level set to \"private\"\r\n");
    default:
      return c.Reply("450 bad parameter\r\n");
  }
}

bool CmdFeat(KZ_CommandContext& c, char*) {
  // The list depends on the connection's family. PROT and AUTH appear only when TLS is enabled for
  // that family, EPSV and EPRT only on IPv6, and CLST unless no_cmdextend is set.
  bool tls = c.ipv6 ? c.settings.service_ipv6tls : c.settings.service_ipv4tls;
  std::string reply = "211-Extensions supported\r\n";
  if (tls) reply += " PROT\r\n";
  reply += " UTF8\r\n MDTM\r\n MLST size*;modify*;type*;\r\n";
  if (tls) reply += " AUTH\r\n";
  reply += " SIZE\r\n CONN\r\n RESP\r\n";
  if (c.ipv6) reply += " EPSV\r\n EPRT\r\n";
  reply += " REST STREAM\r\n MFMT\r\n";
  if (!c.settings.no_cmdextend) reply += " CLST\r\n";
  reply += "211 End\r\n";
  return c.Reply(reply.c_str());
}

bool CmdSyst(KZ_CommandContext& c, char*) {
  return c.Reply("200 UNIX Type:L8\r\n");
}

bool CmdAbou(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", kAboutText);
  return c.Reply(s.reply_buffer);
}

bool CmdType(KZ_CommandContext& c, char* argument) {
  bool binary = argument[0] == 'I' || argument[0] == 'i';
  return c.Reply(binary ? "200 type set to I\r\n" : "200 type must be I\r\n");
}

bool CmdMode(KZ_CommandContext& c, char*) {
  return c.Reply("200 command ok\r\n");
}

bool CmdOpts(KZ_CommandContext& c, char* argument) {
  if (argument[0] == '\0') return c.Reply("450 bad parameters\r\n");
  UpperCase(argument);
  // The argument was upper-cased in place, so "utf8 on" matches. Any argument containing both UTF8
  // and ON succeeds.
  if (strstr(argument, "UTF8") != nullptr && strstr(argument, "ON") != nullptr) {
    return c.Reply("200 UTF8 is ready\r\n");
  }
  if (strstr(argument, "MLST") != nullptr) {
    return c.Reply("200 MLST OPTS size;modify;type;\r\n");
  }
  return c.Reply("245 unknown command\r\n");
}

bool CmdPwd(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "257 \"%s\" is current path\r\n",
           s.current_dir.c_str());
  return c.Reply(s.reply_buffer);
}

bool CmdCdup(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  // Moves up one virtual level without touching the disk: "/a/b" becomes "/a", and both "/a" and
  // "/" become "/".
  s.current_dir = ParentDirectory(s.current_dir);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "250 \"%s\" is current directory\r\n",
           s.current_dir.c_str());
  return c.Reply(s.reply_buffer);
}

bool CmdSlst(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  char* end = nullptr;
  long value = strtol(argument, &end, 10);
  // A positive number sets ftp_mode to 1 (simple list off). An empty, non-numeric, zero or
  // negative argument sets ftp_mode to 0.
  bool simple = argument[0] == '\0' || end == argument || value < 1;
  s.ftp_mode = simple ? 0 : 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "201 Simple list mode is %s\r\n",
           simple ? "on" : "off");
  return c.Reply(s.reply_buffer);
}

bool CmdAccs(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 access level |%d %d\r\n",
           s.access_level.get(), s.backup_login.get());
  return c.Reply(s.reply_buffer);
}

bool CmdVers(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  constexpr int kProtocolVersion = 400;
  // The reply carries the protocol version, a fixed 1, this family's fixed data port and the
  // client build number.
  constexpr unsigned kClientBuild = 1121;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %d %d %u %u\r\n", kProtocolVersion, 1,
           c.ftp.FixedDataPort(c.ipv6), kClientBuild);
  return c.Reply(s.reply_buffer);
}

bool CmdTest(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %d\r\n", c.ftp.HealthCode());
  return c.Reply(s.reply_buffer);
}

// Works on the text alone by cutting at the last '/'. "/a/b" gives "/a"; a path with no '/' or
// only the leading one gives "/".
std::string ParentDirectory(const std::string& dir) {
  size_t last = dir.rfind('/');
  if (last == std::string::npos || last == 0) return "/";
  return dir.substr(0, last);
}

bool CmdCwd(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  std::string path(argument);
  // Surrounding blanks are stripped and trailing slashes dropped, so " /a/b// " becomes "/a/b",
  // while "/" itself is kept.
  size_t first = path.find_first_not_of(' ');
  size_t last = path.find_last_not_of(' ');
  path = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  std::string next;
  if (path.empty()) return c.Reply("450 bad parameter\r\n");
  if (path == "/") {
    next = "/";
  } else if (path == ".") {
    next = s.current_dir;
  } else if (path == "..") {
    next = ParentDirectory(s.current_dir);
  } else if (path.compare(0, 3, "../") == 0) {
    return c.Reply("450 bad parameter\r\n");
  } else {
    // Joins a relative name without doubling the root slash: current "/" with "a" gives "/a", and
    // current "/a" with "b" gives "/a/b".
    std::string joined = path[0] == '/' ? path
                         : s.current_dir == "/" ? "/" + path
                                                : s.current_dir + "/" + path;
    if (!IsSafeRelativePath(joined.c_str())) return c.Reply("450 unsafe parameter\r\n");
    int code = kPathRoot;
    // Backup logins skip the share split. For other logins a negative code refuses the path, and a
    // kPathRoot result sends them to "/".
    if (!s.backup_login) {
      code = SplitSharePath(joined.c_str(), nullptr, nullptr);
      if (code < 0) return c.Reply("450 unknown parameter\r\n");
    }
    next = code == kPathRoot && !s.backup_login ? "/" : CollapseSlashes(joined);
  }
  // Only a target other than "/", or any target on a backup login, is checked on disk. It must
  // resolve, lie beneath its containing root and fit kDirMax.
  if (next != "/" || s.backup_login) {
    std::string real;
    KZ_PathScope scope = c.ftp.PathScope(s);
    if (!ResolveCurrentDir(scope, next.c_str(), &real) ||
        !DirectoryBeneath(ContainingRoot(scope, real.c_str()).c_str(), real.c_str())) {
      return c.Reply("450 no such directory\r\n");
    }
    if (real.size() > KZ_FtpSession::kDirMax) {
      return c.Reply(s.backup_login ? "450 directory too long or unsafe\r\n"
                                    : "450 directory too long\r\n");
    }
  }
  // current_dir changes only after every check has passed, so any refusal above leaves the session
  // where it was.
  s.current_dir = next;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer),
           "250 \"%s\" is current working directory\r\n", s.current_dir.c_str());
  return c.Reply(s.reply_buffer);
}

