// The server as the host of the FTP sessions: the pool's task entries, the
// loop of a slot over the service's parts, the control-connection calls the
// handlers make through the services, the end-of-session sums and the
// session status lines.
#include <stdio.h>

#include <string>

#include "base/net_address.h"
#include "base/time_text.h"
#include "service/server.h"

// Pool entry for an FTP task: the unnamed parameters are ignored, and null data does nothing.
void KZ_ZFtpSvr::FtpTaskEntry(int slot, bool ipv6, int, const std::atomic<bool>*,
                              void* data) {
  auto* server = static_cast<KZ_ZFtpSvr*>(data);
  if (server != nullptr) server->SessionTask(slot, ipv6);
}

// Runs for a task the pool hands back without running it: the slot is released and the lost
// handover is counted.
void KZ_ZFtpSvr::FtpReclaimEntry(int slot, bool ipv6, void* data) {
  auto* server = static_cast<KZ_ZFtpSvr*>(data);
  if (server == nullptr) return;
  KZ_FtpSession* session = server->Session(slot, ipv6);
  if (session == nullptr) return;
  // No worker ever ran this session: nothing but the accept's state to undo.
  session->Release();
  server->stats_.lost_handovers.fetch_add(1, std::memory_order_relaxed);
}

// Returns -2 and counts a fatal error when the slot names no session; otherwise returns 0 once the
// session loop has run to its end.
int KZ_ZFtpSvr::SessionTask(int slot, bool ipv6) {
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr) {
    stats_.fatal_errors.fetch_add(1, std::memory_order_relaxed);
    return -2;
  }
  LoopFor(slot, ipv6, *session).Run();
  return 0;
}

// Each call builds a new loop over the server's command table, config and the session's channel,
// so calls made from outside the running loop reach the same control connection.
KZ_SessionLoop KZ_ZFtpSvr::LoopFor(int slot, bool ipv6, KZ_FtpSession& s) {
  const KZ_SessionParts parts{*commands_, config_, *this, this, *this};
  return KZ_SessionLoop(parts, ChannelFor(s), slot, ipv6);
}

// False when the slot names no session; otherwise the send result of the loop itself.
bool KZ_ZFtpSvr::SendReply(int slot, bool ipv6, const char* text, int length,
                           int timeout_seconds, bool log) {
  KZ_FtpSession* s = Session(slot, ipv6);
  if (s == nullptr) return false;
  return LoopFor(slot, ipv6, *s).SendReply(text, length, timeout_seconds, log);
}

bool KZ_ZFtpSvr::Reply(int slot, bool ipv6, const char* text) {
  KZ_FtpSession* s = Session(slot, ipv6);
  if (s == nullptr) return false;
  return LoopFor(slot, ipv6, *s).Reply(text);
}

// Runs under service_lock_, and zero or negative amounts are skipped. A session's upload is added
// to bytes_down and its download to bytes_up.
void KZ_ZFtpSvr::AddEndedTraffic(int64_t upload, int64_t download) {
  KZ_LockGuard guard(service_lock_);
  if (upload > 0) stats_.bytes_down += upload;
  if (download > 0) stats_.bytes_up += download;
}

namespace {

// The texts a status line needs, built into local storage for one call.
struct StatusTexts {
  char peer[kIPv6TextSize];
  std::string started;
  std::string active;
};

void FillStatusTexts(KZ_FtpSession& s, StatusTexts* t) {
  // Local texts only: the session's own label buffer belongs to its thread.
  s.PeerText(t->peer, sizeof(t->peer));
  t->started = TimeText(s.start_time, 0);
  t->active = TimeText(s.last_activity.load(), 0);
}

}  // namespace

// Returns 0 for an unused slot or a missing buffer, so a listing can skip it. Otherwise it returns
// the count from snprintf, which exceeds size - 1 when the line was cut. The "200-" prefix marks a
// continuation line, and the socket field shows only -1 or 1.
int KZ_ZFtpSvr::SessionListLine(int slot, bool ipv6, char* buffer, size_t size) {
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr || session->in_use.load() == 0 || buffer == nullptr || size == 0) {
    return 0;
  }
  KZ_FtpSession& s = *session;
  StatusTexts t;
  FillStatusTexts(s, &t);
  return snprintf(
      buffer, size,
      "200-%d[%x] login:%s login type:%d socket:%d admin:%d mlsd:%d backup mode:%d cmd ssl:%d "
      "data ssl:%d cmd protect:%d ftp mode:%d con_res:%d local:%d https first:%d http_ext:%d "
      "joint_crc:%d level:%d download:%lld: upload:%lld bad cmd times:%lld(%lld) debug "
      "code:%u %u-%u xptr:%d time:%s cmd time:%s from:%s wait_times:%lld (ext:%hu cmd:%d)\r\n",
      slot, s.session_id.get(), s.logged_in.get() ? "Yes" : "No", s.login_type.get(),
      s.control_fd.load() == -1 ? -1 : 1, s.admin.get(), s.mlsd.get(), s.backup_login.get(), s.tls_control.get(),
      s.tls_data.get(), 0, s.ftp_mode.get(), s.con_res.get(), s.local_net.get(), s.https_first.get(), s.http_ext.get(),
      s.joint_crc.get(), s.access_level.get(), static_cast<long long>(s.download.get()),
      static_cast<long long>(s.upload.get()), static_cast<long long>(s.bad_cmd_times.get()), 0LL,
      s.io_marker.get(), s.read_error.get(), s.io_error.get(), s.HoldsTransferBuffer() ? 1 : 0,
      t.started.c_str(), t.active.c_str(), t.peer, static_cast<long long>(s.wait_times.get()),
      static_cast<unsigned short>(s.loop_state.load()), s.command_code.load());
}

// Unlike the list line, this answers every request: 450 when the family has no array or the slot
// is idle. A "200 " line adds both descriptors, the configured transfer timeout and the input
// length.
int KZ_ZFtpSvr::SessionStatusLine(int slot, bool ipv6, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  KZ_FtpSession* array = ipv6 ? sessions_v6_.get() : sessions_v4_.get();
  if (array == nullptr) return snprintf(buffer, size, "450 not ready\r\n");
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr || session->in_use.load() == 0) {
    return snprintf(buffer, size, "450 session not active\r\n");
  }
  KZ_FtpSession& s = *session;
  StatusTexts t;
  FillStatusTexts(s, &t);
  return snprintf(
      buffer, size,
      "200 %d[%x] login:%s login type:%d admin:%d mlsd:%d backup mode:%d cmd ssl:%d data ssl:%d "
      "cmd protect:%d ftp mode:%d con_res:%d local:%d https first:%d http_ext:%d joint_crc:%d "
      "level:%d download:%lld: upload:%lld bad cmd times:%lld(%lld) debug code:%u %u-%u "
      "xptr:%d time:%s cmd time:%s from:%s wait_times:%lld (ext:%hu cmd:%d) socket=%d:%d max "
      "seconds=%lld wait_size=%d\r\n",
      slot, s.session_id.get(), s.logged_in.get() ? "Yes" : "No", s.login_type.get(), s.admin.get(), s.mlsd.get(),
      s.backup_login.get(), s.tls_control.get(), s.tls_data.get(), 0, s.ftp_mode.get(), s.con_res.get(), s.local_net.get(),
      s.https_first.get(), s.http_ext.get(), s.joint_crc.get(), s.access_level.get(),
      static_cast<long long>(s.download.get()), static_cast<long long>(s.upload.get()),
      static_cast<long long>(s.bad_cmd_times.get()), 0LL, s.io_marker.get(), s.read_error.get(), s.io_error.get(),
      s.HoldsTransferBuffer() ? 1 : 0, t.started.c_str(), t.active.c_str(), t.peer,
      static_cast<long long>(s.wait_times.get()), static_cast<unsigned short>(s.loop_state.load()),
      s.command_code.load(), s.control_fd.load(), s.data_fd.load(),
      static_cast<long long>(config_.file_transfertimeout), s.input_length.get());
}
