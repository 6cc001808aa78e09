// Administrative commands: the host's power (SHUT), the temporary-accounts
// switch (TEMP), file times in the backup area (SETT) and the hot and top
// resources that users announce to each other (AHOT, ATOP, GHOT, GTOP).
// Handlers run on their session's worker; the power, the switch and the
// resources are reached only through the administration interface.
#include "ext/admin_commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/clock.h"
#include "base/log_levels.h"
#include "ext/admin_control.h"
#include "ext/ext_services.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/command_protection.h"
#include "ftp/virtual_path.h"

namespace {

// Protection kind of the power command.
constexpr int kProtectKindPower = 10;
// Security refusal left in the session when SETT names a path outside the
// backup area.
constexpr uint16_t kSettOutsideBackup = 4971;

const char* SkipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// One decimal 64-bit number at *text, blanks around it skipped; *text moves
// past it. False when there is no number or it does not fit.
bool ReadNumber(const char** text, const char* end, int64_t* value) {
  const char* p = SkipBlanks(*text);
  if (p >= end) return false;
  char* stop = nullptr;
  errno = 0;
  long long number = strtoll(p, &stop, 10);
  if (stop == p || stop > end || errno == ERANGE) return false;
  *value = number;
  *text = SkipBlanks(stop);
  return true;
}

// The two times in front of SETT's "*": exactly two numbers, nothing else.
bool ParseTimePair(const char* text, const char* end, int64_t* t1, int64_t* t2) {
  return ReadNumber(&text, end, t1) && ReadNumber(&text, end, t2) && text == end;
}

// AHOT and ATOP: an empty argument clears the resource, a file name in the
// current (non-root) directory announces it.
bool AnnounceResource(KZ_CommandContext& c, char* argument, KZ_AdminControl::Resource which,
                      const char* cleared_reply) {
  KZ_FtpSession& s = c.session;
  if (argument[0] == '\0') {
    c.ext->Admin().AnnounceResource(which, std::string());
    return c.Reply(cleared_reply);
  }
  if (!IsValidFileName(argument, false) || s.current_dir.empty() || s.current_dir == "/") {
    return c.Reply("500 bad parameter\r\n");
  }
  const std::string path = CollapseSlashes(s.current_dir + "/" + argument);
  // A path too long to keep is refused rather than acknowledged, so that the
  // client does not believe it was announced.
  if (path.size() > KZ_SharedResource::kPathMax) return c.Reply("500 bad parameter\r\n");
  c.ext->Admin().AnnounceResource(which, path);
  return c.Reply("200 command ok\r\n");
}

bool ShowResource(KZ_CommandContext& c, KZ_AdminControl::Resource which) {
  KZ_FtpSession& s = c.session;
  std::string path;
  if (!c.ext->Admin().ReadResource(which, &path)) return c.Reply("500 no resource\r\n");
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", path.c_str());
  return c.Reply(s.reply_buffer);
}

}  // namespace

bool CmdShut(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!ProtectGate(c, argument, kProtectKindPower)) return !s.closing.load();
  KZ_AdminControl& admin = c.ext->Admin();
  if (!admin.PowerEntrySet()) return c.Reply("500 no system call found\r\n");
  const bool reboot = argument[0] != '\0';
  StageLine(c, kLogBasic, "%s <power request: %s>\r\n", s.Label(), reboot ? "reboot" : "halt");
  const KZ_AdminControl::PowerResult result = admin.RequestPower(reboot);
  if (result == KZ_AdminControl::kPowerNoEntry) return c.Reply("500 no system call found\r\n");
  // The owner refuses when a stop or another power action is already under
  // way; the host then does not follow this request.
  const bool sent = c.Reply(result == KZ_AdminControl::kPowerAccepted
                                ? "200 system command ok\r\n"
                                : "500 system command failed\r\n");
  admin.PowerReplyDone();
  return sent;
}

bool CmdTemp(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (argument[0] == '\0') {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 Temp account status:%d\r\n",
             c.ftp.TempAccountsAllowed() ? 1 : 0);
    return c.Reply(s.reply_buffer);
  }
  char* end = nullptr;
  const long long value = strtoll(argument, &end, 10);
  const bool allowed = end != argument && value != 0;
  c.ext->Admin().SetTempAccountsAllowed(allowed);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 Temp account status changed to:%d\r\n",
           allowed ? 1 : 0);
  return c.Reply(s.reply_buffer);
}

bool CmdSett(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  const char* star = strchr(argument, '*');
  if (star == nullptr) return c.Reply("450 bad parameters\r\n");
  int64_t t1 = 0;
  int64_t t2 = 0;
  const char* path = SkipBlanks(star + 1);
  if (!ParseTimePair(argument, star, &t1, &t2) || path[0] == '\0') {
    return c.Reply("450 bad parameters [2]\r\n");
  }

  KZ_PathScope scope = c.ftp.PathScope(s);
  std::string real;
  if (!ResolveFileArgument(scope, s.current_dir.c_str(), path, &real)) {
    return c.Reply("450 bad parameters\r\n");
  }
  if (c.settings.extend_security && !Covers(scope, s.logged_in != 0, real.c_str())) {
    c.ftp.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
    s.read_error = kSettOutsideBackup;
    return c.Reply("450 bad parameters\r\n");
  }
  if (real.empty() || !IsSafeAbsolutePathEnd(real.c_str())) {
    return c.Reply("450 bad parameters\r\n");
  }

  // Both times at 0 or below leave the file alone; otherwise t2 is the new
  // modification time (now when it is not given) and the access time is now.
  bool done = true;
  if (t1 > 0 || t2 > 0) {
    done = SetTimesBeneath(ContainingRoot(scope, real.c_str()).c_str(), real.c_str(),
                           t2 > 0 ? t2 : NowSeconds(), 0);
  }
  if (!done) return c.Reply("500 reset file time failed\r\n");
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %lld %lld \r\n",
           static_cast<long long>(t1), static_cast<long long>(t2));
  return c.Reply(s.reply_buffer);
}

bool CmdAhot(KZ_CommandContext& c, char* argument) {
  return AnnounceResource(c, argument, KZ_AdminControl::kHotResource,
                          "200 clear hot resource\r\n");
}

bool CmdAtop(KZ_CommandContext& c, char* argument) {
  return AnnounceResource(c, argument, KZ_AdminControl::kTopResource,
                          "200 clear top resource\r\n");
}

bool CmdGhot(KZ_CommandContext& c, char*) { return ShowResource(c, KZ_AdminControl::kHotResource); }

bool CmdGtop(KZ_CommandContext& c, char*) { return ShowResource(c, KZ_AdminControl::kTopResource); }
