// Administrative commands: the host's power (SHUT), the temporary-accounts
// switch (TEMP), file times in the backup area (SETT) and the hot and top
// resources that users announce to each other (AHOT, ATOP, GHOT, GTOP).
// Handlers run on their session's worker; the resources are shared between
// sessions under service_lock_.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/clock.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/virtual_path.h"
#include "service/z_ftp_svr.h"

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

}  // namespace

bool KZ_ZFtpSvr::CmdShut(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (!ProtectGate(slot, ipv6, argument, kProtectKindPower)) return !s.closing.load();
  if (power_callback_ == nullptr || owner_ == nullptr) {
    return Reply(slot, ipv6, "500 no system call found\r\n");
  }
  const bool reboot = argument[0] != '\0';
  power_request_.store(reboot ? 1 : 2);
  StageLine(s, 1, "%s <power request: %s>\r\n", s.Label(), reboot ? "reboot" : "halt");
  // The power thread stops the service at once; the stop waits (bounded)
  // for this count so that the administrator still reads the answer.
  power_replies_.fetch_add(1);
  // The owner refuses when a stop or another power action is already under
  // way; the host then does not follow this request.
  const bool accepted = power_callback_(owner_, reboot) >= 0;
  const bool sent = Reply(slot, ipv6, accepted ? "200 system command ok\r\n"
                                               : "500 system command failed\r\n");
  power_replies_.fetch_sub(1);
  return sent;
}

bool KZ_ZFtpSvr::CmdTemp(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (argument[0] == '\0') {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 Temp account status:%d\r\n",
             temp_accounts_allowed_.load() ? 1 : 0);
    return Reply(slot, ipv6, s.reply_buffer);
  }
  char* end = nullptr;
  const long long value = strtoll(argument, &end, 10);
  const bool allowed = end != argument && value != 0;
  temp_accounts_allowed_.store(allowed);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 Temp account status changed to:%d\r\n",
           allowed ? 1 : 0);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdSett(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  const char* star = strchr(argument, '*');
  if (star == nullptr) return Reply(slot, ipv6, "450 bad parameters\r\n");
  int64_t t1 = 0;
  int64_t t2 = 0;
  const char* path = SkipBlanks(star + 1);
  if (!ParseTimePair(argument, star, &t1, &t2) || path[0] == '\0') {
    return Reply(slot, ipv6, "450 bad parameters [2]\r\n");
  }

  KZ_PathScope scope = PathScope(s);
  std::string real;
  if (!ResolveFileArgument(scope, s.current_dir.c_str(), path, &real)) {
    return Reply(slot, ipv6, "450 bad parameters\r\n");
  }
  if (config_.extend_security && !Covers(scope, s.logged_in != 0, real.c_str())) {
    stats_.security_errors.fetch_add(1, std::memory_order_relaxed);
    s.read_error = kSettOutsideBackup;
    return Reply(slot, ipv6, "450 bad parameters\r\n");
  }
  if (real.empty() || !IsSafeAbsolutePathEnd(real.c_str())) {
    return Reply(slot, ipv6, "450 bad parameters\r\n");
  }

  // Both times at 0 or below leave the file alone; otherwise t2 is the new
  // modification time (now when it is not given) and the access time is now.
  bool done = true;
  if (t1 > 0 || t2 > 0) {
    done = SetTimesBeneath(ContainingRoot(scope, real.c_str()).c_str(), real.c_str(),
                           t2 > 0 ? t2 : NowSeconds(), 0);
  }
  if (!done) return Reply(slot, ipv6, "500 reset file time failed\r\n");
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %lld %lld \r\n",
           static_cast<long long>(t1), static_cast<long long>(t2));
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::AnnounceResource(int slot, bool ipv6, char* argument,
                                  KZ_SharedResource& resource, const char* cleared_reply) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (argument[0] == '\0') {
    {
      KZ_LockGuard guard(service_lock_);
      resource.set = false;
      resource.path.clear();
    }
    return Reply(slot, ipv6, cleared_reply);
  }
  if (!IsValidFileName(argument, false) || s.current_dir.empty() || s.current_dir == "/") {
    return Reply(slot, ipv6, "500 bad parameter\r\n");
  }
  std::string path = CollapseSlashes(s.current_dir + "/" + argument);
  // A path too long to keep is refused rather than acknowledged, so that the
  // client does not believe it was announced.
  if (path.size() > KZ_SharedResource::kPathMax) {
    return Reply(slot, ipv6, "500 bad parameter\r\n");
  }
  {
    KZ_LockGuard guard(service_lock_);
    resource.path.swap(path);
    resource.set = true;
  }
  return Reply(slot, ipv6, "200 command ok\r\n");
}

bool KZ_ZFtpSvr::ShowResource(int slot, bool ipv6, const KZ_SharedResource& resource) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  bool found = false;
  {
    KZ_LockGuard guard(service_lock_);
    if (resource.set && !resource.path.empty()) {
      snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", resource.path.c_str());
      found = true;
    }
  }
  return Reply(slot, ipv6, found ? s.reply_buffer : "500 no resource\r\n");
}

bool KZ_ZFtpSvr::CmdAhot(int slot, bool ipv6, char* argument) {
  return AnnounceResource(slot, ipv6, argument, hot_resource_, "200 clear hot resource\r\n");
}

bool KZ_ZFtpSvr::CmdAtop(int slot, bool ipv6, char* argument) {
  return AnnounceResource(slot, ipv6, argument, top_resource_, "200 clear top resource\r\n");
}

bool KZ_ZFtpSvr::CmdGhot(int slot, bool ipv6, char*) {
  return ShowResource(slot, ipv6, hot_resource_);
}

bool KZ_ZFtpSvr::CmdGtop(int slot, bool ipv6, char*) {
  return ShowResource(slot, ipv6, top_resource_);
}
