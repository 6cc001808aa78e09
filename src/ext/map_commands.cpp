// Map commands: publishing files of the user's shares as HTTP download
// links (ordinary maps that belong to the session's address, and long maps
// open to anyone), withdrawing them, the speed-test link, and telling the
// client which web and fixed data ports to use. The table of mapped files
// and the web server keep their own locks; the session's last-map fields
// belong to the session's worker.
//
// Runs on the session's worker thread only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fs/path_rules.h"
#include "ftp/virtual_path.h"
#include "http/map_files.h"
#include "service/z_ftp_svr.h"

namespace {

// Command-protection kind of the map commands.
constexpr int kProtectKindMap = 4;

// read_error codes of refused maps.
constexpr uint16_t kMapNotLocal = 2001;
constexpr uint16_t kMapProtectFailed = 2002;
constexpr uint16_t kMapBadPath = 2003;
constexpr uint16_t kMapAddFailed = 2004;

// HTTP and ROOT: the reply code when the client should use HTTPS, and the
// constant fields of the reply.
constexpr int kReplyHttps = 211;
constexpr int kReplyHttp = 200;

static_assert(KZ_FtpSession::kMapExtensionSize > kMapSubtitleExtensionMax,
              "the session keeps every extension the table hands out");

// Every map command refuses a peer outside the local net when
// No_internetmap is on.
bool RefusedOffNet(KZ_ZFtpSvr& server, const KZ_FtpSession& s) {
  return server.Config().no_internetmap && !s.local_net;
}

// What MAPF, MAPS and LMPF share once the command's own checks passed: the
// network rule, an argument for MAPF and MAPS (require_argument), the
// command protection and the real path. False after a refusal was replied.
bool MapArgumentPath(KZ_ZFtpSvr& server, int slot, bool ipv6, const char* argument,
                     bool require_argument, std::string* real) {
  KZ_FtpSession& s = *server.Session(slot, ipv6);
  if (RefusedOffNet(server, s)) {
    s.read_error = kMapNotLocal;
    server.Reply(slot, ipv6, "550 bad parameters or disabled\r\n");
    return false;
  }
  if (require_argument && argument[0] == '\0') {
    server.Reply(slot, ipv6, "550 bad parameters\r\n");
    return false;
  }
  if (server.ProtectRequired(s) && !server.ProtectCheck(s, argument, kProtectKindMap)) {
    s.read_error = kMapProtectFailed;
    server.Reply(slot, ipv6, "550 command protect fail\r\n");
    return false;
  }
  bool found = ResolveFileArgument(server.PathScope(s), s.current_dir.c_str(), argument, real);
  if (found && server.Config().extend_security &&
      !Covers(server.PathScope(s), s.logged_in != 0, real->c_str())) {
    server.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
    found = false;
  }
  if (!found || real->empty() || !IsSafeAbsolutePathEnd(real->c_str())) {
    s.read_error = kMapBadPath;
    server.Reply(slot, ipv6, "550 bad parameters found\r\n");
    return false;
  }
  return true;
}

// Sends the link of a new map, or the refusal of a failed one.
bool ReplyMapped(KZ_ZFtpSvr& server, int slot, bool ipv6, int added,
                 const KZ_MapAddResult& result) {
  KZ_FtpSession& s = *server.Session(slot, ipv6);
  if (added < 0) {
    s.read_error = kMapAddFailed;
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "450 failed to map file %d\r\n", added);
    return server.Reply(slot, ipv6, s.reply_buffer);
  }
  // A client the web firewall blocked may fetch what it just published.
  server.Web().FireWall().Remove(s.peer_address, !ipv6);
  char link[kMapLinkSize];
  char subtitle[kMapLinkSize];
  FormatMapLink(result.unicode, result.dir64, result.hash, result.extension, link, sizeof(link));
  if (result.subtitle_extension[0] != '\0') {
    FormatMapLink(result.unicode, result.dir64, result.hash, result.subtitle_extension, subtitle,
                  sizeof(subtitle));
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s|%s\r\n", link, subtitle);
  } else {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", link);
  }
  return server.Reply(slot, ipv6, s.reply_buffer);
}

// MAPF and MAPS: an ordinary map that replaces the session's previous one.
bool MapOrdinary(KZ_ZFtpSvr& server, int slot, bool ipv6, const char* argument,
                 bool subtitles) {
  KZ_FtpSession& s = *server.Session(slot, ipv6);
  std::string real;
  if (!MapArgumentPath(server, slot, ipv6, argument, true, &real)) return !s.closing.load();
  KZ_MapFiles& table = server.MapFiles();
  if (server.Config().ftp_autoremovelastmap && s.last_map_slot >= 0 &&
      s.last_map_unicode != 0) {
    table.RemoveByIds(s.last_map_slot, s.last_map_unicode, s.last_map_dir64, s.last_map_hash,
                      false);
  }
  s.last_map_slot = -1;
  s.last_map_unicode = 0;
  s.last_map_extension[0] = '\0';
  s.last_map_subtitle_extension[0] = '\0';

  KZ_MapAddResult result;
  const std::string root = ContainingRoot(server.PathScope(s), real.c_str());
  int added = table.Add(root.c_str(), real.c_str(), !ipv6, s.https_first != 0, false,
                        s.peer_address, subtitles, &result);
  if (added >= 0) {
    s.last_map_slot = added;
    s.last_map_unicode = result.unicode;
    s.last_map_dir64 = result.dir64;
    s.last_map_hash = result.hash;
    snprintf(s.last_map_extension, sizeof(s.last_map_extension), "%s", result.extension);
    snprintf(s.last_map_subtitle_extension, sizeof(s.last_map_subtitle_extension), "%s",
             result.subtitle_extension);
  }
  return ReplyMapped(server, slot, ipv6, added, result);
}

// The account may publish files, or the session is an administrator's.
bool MayShare(KZ_ZFtpSvr& server, const KZ_FtpSession& s) {
  return s.admin || server.Accounts().Record(s.account_class).share != 0;
}

}  // namespace

bool KZ_ZFtpSvr::CmdMapf(int slot, bool ipv6, char* argument) {
  return MapOrdinary(*this, slot, ipv6, argument, false);
}

bool KZ_ZFtpSvr::CmdMaps(int slot, bool ipv6, char* argument) {
  return MapOrdinary(*this, slot, ipv6, argument, true);
}

bool KZ_ZFtpSvr::CmdLmpf(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (!MayShare(*this, s)) return Reply(slot, ipv6, "550 access denied\r\n");
  RecordPeer(kRecordLongMap, s);
  std::string real;
  if (!MapArgumentPath(*this, slot, ipv6, argument, false, &real)) return !s.closing.load();
  KZ_MapAddResult result;
  const std::string root = ContainingRoot(PathScope(s), real.c_str());
  int added = map_files_.Add(root.c_str(), real.c_str(), !ipv6, s.https_first != 0, true,
                             s.peer_address, false, &result);
  return ReplyMapped(*this, slot, ipv6, added, result);
}

bool KZ_ZFtpSvr::CmdUmap(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (argument[0] == '\0') return Reply(slot, ipv6, "450 bad parameters\r\n");
  const bool all = strchr(argument, '*') != nullptr;
  int removed = 0;
  if (s.admin && all) {
    removed = map_files_.RemoveAllLong();
  } else {
    if (!s.admin) {
      if (!MayShare(*this, s)) return Reply(slot, ipv6, "550 limited by account\r\n");
      if (all) return Reply(slot, ipv6, "550 need administrator account\r\n");
    }
    std::string real;
    if (!IsSafeRelativePath(argument) ||
        !ResolveFileArgument(PathScope(s), s.current_dir.c_str(), argument, &real) ||
        real.empty()) {
      return Reply(slot, ipv6, "550 bad path file\r\n");
    }
    removed = map_files_.RemoveLongByPath(real.c_str()) ? 1 : 0;
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 command ok [%d]\r\n", removed);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdRmap(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (argument[0] == '\0') return Reply(slot, ipv6, "450 bad parameters\r\n");
  int result = map_files_.RemoveByUrl(argument, !ipv6, false, nullptr);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 remove map file %d\r\n", result);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdGlmp(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (config_.no_internetmap) return Reply(slot, ipv6, "550 no internet map\r\n");
  // Only a long map of a file the caller could map itself: one in a share
  // the session's level reaches (or its backup directory in backup mode),
  // or in the account's own backup directory. Any other answers as if no
  // long map existed.
  const KZ_PathScope scope = PathScope(s);
  const bool logged_in = s.logged_in != 0;
  const std::string own_backup = logged_in ? accounts_.Record(s.account_class).backup_dir : "";
  KZ_PathScope own_scope;
  own_scope.backup_mode = true;
  own_scope.backup_dir = own_backup.c_str();
  char link[kMapLinkSize];
  if (map_files_.FirstLongUrlSeen(link, sizeof(link), [&](const char* path) {
        return Covers(scope, logged_in, path) || Covers(own_scope, logged_in, path);
      }) <= 0) {
    return Reply(slot, ipv6, "450 no long time map found\r\n");
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", link);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdSnmf(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  const uint64_t dir64 = s.random.Next();
  const uint64_t hash = s.random.Next();
  web_.ArmSpeedTest(!ipv6, s.peer_address, dir64, hash);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %llx/fx_%llx_%llx.%s\r\n",
           static_cast<unsigned long long>(KZ_WebSvr::kSpeedTestUnicode),
           static_cast<unsigned long long>(dir64), static_cast<unsigned long long>(hash),
           KZ_WebSvr::kSpeedTestExtension);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdHttp(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  char* end = nullptr;
  long wanted = strtol(argument, &end, 10);
  if (end != argument) s.http_ext = wanted > 0 && s.web_token[0] != '\0' ? 1 : 0;

  const bool https = s.https_first && (ipv6 ? web_.HttpsV6() : web_.HttpsV4());
  const unsigned port = https ? (ipv6 ? web_.TlsPortV6() : web_.TlsPortV4())
                              : (ipv6 ? web_.PortV6() : web_.PortV4());
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "%d %u %d 0 %u 0 501\r\n",
           https ? kReplyHttps : kReplyHttp, port, https ? 1 : 0, FixedDataPort(ipv6));
  return Reply(slot, ipv6, s.reply_buffer);
}
