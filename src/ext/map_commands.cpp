// Map commands: publishing files of the user's shares as HTTP download
// links (ordinary maps that belong to the session's address, and long maps
// open to anyone), withdrawing them, the speed-test link, and telling the
// client which web and fixed data ports to use. The table of mapped files
// and the web server keep their own locks; the session's last-map fields
// belong to the session's worker.
//
// Runs on the session's worker thread only.
#include "ext/map_commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ext/ext_services.h"
#include "fs/path_rules.h"
#include "ftp/command_protection.h"
#include "ftp/virtual_path.h"
#include "http/http_settings.h"
#include "http/map_table.h"
#include "http/web_server.h"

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
bool RefusedOffNet(const KZ_CommandContext& c) {
  return c.settings.no_internetmap && !c.session.local_net;
}

// What MAPF, MAPS and LMPF share once the command's own checks passed: the
// network rule, an argument for MAPF and MAPS (require_argument), the
// command protection and the real path. False after a refusal was replied.
bool MapArgumentPath(KZ_CommandContext& c, const char* argument, bool require_argument,
                     std::string* real) {
  KZ_FtpSession& s = c.session;
  if (RefusedOffNet(c)) {
    s.read_error = kMapNotLocal;
    c.Reply("550 bad parameters or disabled\r\n");
    return false;
  }
  if (require_argument && argument[0] == '\0') {
    c.Reply("550 bad parameters\r\n");
    return false;
  }
  if (ProtectRequired(c.settings, s) && !ProtectCheck(s, argument, kProtectKindMap)) {
    s.read_error = kMapProtectFailed;
    c.Reply("550 command protect fail\r\n");
    return false;
  }
  bool found = ResolveFileArgument(c.ftp.PathScope(s), s.current_dir.c_str(), argument, real);
  if (found && c.settings.extend_security &&
      !Covers(c.ftp.PathScope(s), s.logged_in != 0, real->c_str())) {
    c.ftp.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
    found = false;
  }
  if (!found || real->empty() || !IsSafeAbsolutePathEnd(real->c_str())) {
    s.read_error = kMapBadPath;
    c.Reply("550 bad parameters found\r\n");
    return false;
  }
  return true;
}

// Sends the link of a new map, or the refusal of a failed one.
bool ReplyMapped(KZ_CommandContext& c, int added, const KZ_MapAddResult& result) {
  KZ_FtpSession& s = c.session;
  if (added < 0) {
    s.read_error = kMapAddFailed;
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "450 failed to map file %d\r\n", added);
    return c.Reply(s.reply_buffer);
  }
  // A client the web firewall blocked may fetch what it just published.
  c.ftp.ForgiveHttpAddress(s.peer_address, !c.ipv6);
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
  return c.Reply(s.reply_buffer);
}

// MAPF and MAPS: an ordinary map that replaces the session's previous one.
bool MapOrdinary(KZ_CommandContext& c, const char* argument, bool subtitles) {
  KZ_FtpSession& s = c.session;
  std::string real;
  if (!MapArgumentPath(c, argument, true, &real)) return !s.closing.load();
  KZ_MapFiles& table = c.ext->MapFiles();
  if (c.settings.ftp_autoremovelastmap && s.last_map_slot >= 0 && s.last_map_unicode != 0) {
    table.RemoveByIds(s.last_map_slot, s.last_map_unicode, s.last_map_dir64, s.last_map_hash,
                      false);
  }
  s.last_map_slot = -1;
  s.last_map_unicode = 0;
  s.last_map_extension[0] = '\0';
  s.last_map_subtitle_extension[0] = '\0';

  KZ_MapAddResult result;
  const std::string root = ContainingRoot(c.ftp.PathScope(s), real.c_str());
  int added = table.Add(root.c_str(), real.c_str(), !c.ipv6, s.https_first != 0, false,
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
  return ReplyMapped(c, added, result);
}

// The account may publish files, or the session is an administrator's.
bool MayShare(const KZ_CommandContext& c) {
  return c.session.admin || c.ftp.Accounts().Record(c.session.account_class).share != 0;
}

}  // namespace

bool CmdMapf(KZ_CommandContext& c, char* argument) {
  return MapOrdinary(c, argument, false);
}

bool CmdMaps(KZ_CommandContext& c, char* argument) {
  return MapOrdinary(c, argument, true);
}

bool CmdLmpf(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!MayShare(c)) return c.Reply("550 access denied\r\n");
  c.ftp.RecordPeer(KZ_FtpServices::kRecordLongMap, s);
  std::string real;
  if (!MapArgumentPath(c, argument, false, &real)) return !s.closing.load();
  KZ_MapAddResult result;
  const std::string root = ContainingRoot(c.ftp.PathScope(s), real.c_str());
  int added = c.ext->MapFiles().Add(root.c_str(), real.c_str(), !c.ipv6, s.https_first != 0, true,
                             s.peer_address, false, &result);
  return ReplyMapped(c, added, result);
}

bool CmdUmap(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (argument[0] == '\0') return c.Reply("450 bad parameters\r\n");
  const bool all = strchr(argument, '*') != nullptr;
  int removed = 0;
  if (s.admin && all) {
    removed = c.ext->MapFiles().RemoveAllLong();
  } else {
    if (!s.admin) {
      if (!MayShare(c)) return c.Reply("550 limited by account\r\n");
      if (all) return c.Reply("550 need administrator account\r\n");
    }
    std::string real;
    if (!IsSafeRelativePath(argument) ||
        !ResolveFileArgument(c.ftp.PathScope(s), s.current_dir.c_str(), argument, &real) ||
        real.empty()) {
      return c.Reply("550 bad path file\r\n");
    }
    removed = c.ext->MapFiles().RemoveLongByPath(real.c_str()) ? 1 : 0;
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 command ok [%d]\r\n", removed);
  return c.Reply(s.reply_buffer);
}

bool CmdRmap(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (argument[0] == '\0') return c.Reply("450 bad parameters\r\n");
  int result = c.ext->MapFiles().RemoveByUrl(argument, !c.ipv6, false, nullptr);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 remove map file %d\r\n", result);
  return c.Reply(s.reply_buffer);
}

bool CmdGlmp(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  if (c.settings.no_internetmap) return c.Reply("550 no internet map\r\n");
  // Only a long map of a file the caller could map itself: one in a share
  // the session's level reaches (or its backup directory in backup mode),
  // or in the account's own backup directory. Any other answers as if no
  // long map existed.
  const KZ_PathScope scope = c.ftp.PathScope(s);
  const bool logged_in = s.logged_in != 0;
  const std::string own_backup =
      logged_in ? c.ftp.Accounts().Record(s.account_class).backup_dir : "";
  KZ_PathScope own_scope;
  own_scope.backup_mode = true;
  own_scope.backup_dir = own_backup.c_str();
  char link[kMapLinkSize];
  if (c.ext->MapFiles().FirstLongUrlSeen(link, sizeof(link), [&](const char* path) {
        return Covers(scope, logged_in, path) || Covers(own_scope, logged_in, path);
      }) <= 0) {
    return c.Reply("450 no long time map found\r\n");
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", link);
  return c.Reply(s.reply_buffer);
}

bool CmdSnmf(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  const uint64_t dir64 = s.random.Next();
  const uint64_t hash = s.random.Next();
  c.ext->ArmSpeedTest(!c.ipv6, s.peer_address, dir64, hash);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %llx/fx_%llx_%llx.%s\r\n",
           static_cast<unsigned long long>(KZ_WebSvr::kSpeedTestUnicode),
           static_cast<unsigned long long>(dir64), static_cast<unsigned long long>(hash),
           KZ_WebSvr::kSpeedTestExtension);
  return c.Reply(s.reply_buffer);
}

bool CmdHttp(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  char* end = nullptr;
  long wanted = strtol(argument, &end, 10);
  if (end != argument) s.http_ext = wanted > 0 && s.web_token[0] != '\0' ? 1 : 0;

  const KZ_HttpSettings& web = c.ext->HttpSettings();
  const bool https = s.https_first && (c.ipv6 ? web.enable_httpsv6 : web.enable_httpsv4);
  const unsigned port = https ? (c.ipv6 ? web.service_sslv6port : web.service_sslv4port)
                              : (c.ipv6 ? web.service_portv6 : web.service_portv4);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "%d %u %d 0 %u 0 501\r\n",
           https ? kReplyHttps : kReplyHttp, port, https ? 1 : 0, c.ftp.FixedDataPort(c.ipv6));
  return c.Reply(s.reply_buffer);
}
