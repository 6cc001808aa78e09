// The server's side of the services that command handlers reach through
// their context (KZ_FtpServices, KZ_ExtServices): each call touches only the
// table it names, under that table's own lock.
#include <string.h>

#include "base/clock.h"
#include "ftp/list_commands.h"
#include "service/z_ftp_svr.h"

int KZ_ZFtpSvr::HealthCode() {
  struct LockCheck {
    int code;
    KZ_Lock* lock;
  } locks[] = {{1001, &login_lock_}, {1002, &service_lock_}};
  for (const LockCheck& check : locks) {
    if (!check.lock->TryLock()) return check.code;
    check.lock->Unlock();
  }
  if (!thread_pool_.CheckTableLock()) return 2001;
  if (!thread_pool_.CheckLogLock()) return 2002;
  if (!map_files_.LockProbe()) return 3001;
  if (!web_.CheckLock()) return 4001;
  if (!econ_.CheckLock(false)) return 5001;
  if (!econ_.CheckLock(true)) return 5002;
  if (!pool_.IsIdle()) return 6001;
  if (!listen_thread_.running.load()) return 9001;
  if (!io_thread_.running.load()) return 9002;
  if (!timer_thread_.running.load()) return 9003;
  if (!web_.Running()) return 9004;
  if (!thread_pool_.ManagerRunning()) return 9005;
  if (!econ_.ThreadsRunning()) return 9006;
  return 0;
}

KZ_PathScope KZ_ZFtpSvr::PathScope(const KZ_FtpSession& s) const {
  KZ_PathScope scope;
  scope.backup_mode = s.backup_login != 0;
  scope.backup_dir = s.share_root.c_str();
  scope.level = s.access_level;
  scope.shares = &shares_;
  return scope;
}

void KZ_ZFtpSvr::RecordPeer(int record, const KZ_FtpSession& s) {
  if (record < 0 || record >= kRecordCount) return;
  if (s.family_v4) {
    uint32_t v4;
    memcpy(&v4, s.peer_address, sizeof(v4));
    records_[record].AddIPv4(v4, 0);
  } else {
    records_[record].AddIPv6(s.peer_address, 0);
  }
}

void KZ_ZFtpSvr::NoteLastLogin(uint32_t index, bool ipv6, const uint8_t* address) {
  KZ_LockGuard guard(login_lock_);
  accounts_.SetLastLogin(index, NowSeconds(), ipv6, address);
}

void KZ_ZFtpSvr::ForgiveHttpAddress(const uint8_t* address, bool ipv4) {
  web_.FireWall().Remove(address, ipv4);
}

void KZ_ZFtpSvr::LoginLogText(const char* text, int length) {
  char line[KZ_FtpSession::kLogMax + kStampMax];
  int used = KZ_MinMemLog::FormatStamp(NowSeconds(), line, kStampMax);
  if (used < 0) used = 0;
  const int room = static_cast<int>(sizeof(line)) - used - 1;
  if (length > room) length = room;
  if (length <= 0) return;
  memcpy(line + used, text, static_cast<size_t>(length));
  login_log_.Append(line, used + length);
}

// ---- paths and data connections ----

bool KZ_ZFtpSvr::ControlListing(int slot, bool ipv6, const char* real_dir) {
  KZ_CommandContext c{*this, this, config_, *Session(slot, ipv6), slot, ipv6};
  return ::ControlListing(c, real_dir);
}

// ---- login, transfers, digests ----

KZ_FtpServices::WebLink KZ_ZFtpSvr::WebLinkFor(bool ipv6, bool https_first) const {
  const KZ_HttpSettings& http = config_.http;
  WebLink link;
  link.https = https_first && (ipv6 ? http.enable_httpsv6 : http.enable_httpsv4);
  link.port = link.https ? (ipv6 ? http.service_sslv6port : http.service_sslv4port)
                         : (ipv6 ? http.service_portv6 : http.service_portv4);
  return link;
}

// ---- administration, backup, maps, connect mode ----

// ---- records and status ----
