// The FTP session task: admission, greeting, the command loop with its
// timeouts and line rules, the reply and line-reading primitives, the access
// gate and the session status lines.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/clock.h"
#include "base/net_address.h"
#include "base/socket_io.h"
#include "base/time_text.h"
#include "ftp/command_line.h"
#include "ftp/command_table.h"
#include "service/z_ftp_svr.h"

namespace {

// Read failures (read_error).
constexpr uint16_t kReadTimeout = 6201;
constexpr uint16_t kReadClosingAfter = 6202;
constexpr uint16_t kReadFullNoLineEnd = 6204;
constexpr uint16_t kReadBufferFull = 6206;
constexpr uint16_t kReadRecvError = 6207;
constexpr uint16_t kReadWaitFailed = 6208;
constexpr uint16_t kReadClosingBefore = 6210;
// Send failures (io_error).
constexpr uint16_t kSendError = 7001;
constexpr uint16_t kSendTimeout = 7002;
constexpr uint16_t kSendWaitFailed = 7003;

// Passes of the send and read loops between two timeout checks.
constexpr int kPassesPerTimeCheck = 4;
// Longest single wait of a read before login: the login deadline is kept in
// whole seconds of the session clock, which a wait must not overshoot.
constexpr int kLoginReadWaitMs = 1000;
constexpr int kMsPerSecond = 1000;
constexpr int kUniqueNameMax = 127;

bool HasElapsed(int64_t start, int64_t now, int64_t limit) {
  return now < start || now - start >= limit;
}

}  // namespace

void KZ_ZFtpSvr::StageLine(KZ_FtpSession& s, int min_level, const char* format, ...) {
  if (config_.log_level < min_level) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(s.log_buffer, sizeof(s.log_buffer), format, args);
  va_end(args);
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof(s.log_buffer))) n = sizeof(s.log_buffer) - 1;
  s.stage.Write(s.log_buffer, n, true, false);
}

void KZ_ZFtpSvr::LoginLogLine(const char* format, ...) {
  char line[KZ_FtpSession::kLogMax + KZ_ZFtpSvr::kStampMax];
  int used = KZ_MinMemLog::FormatStamp(NowSeconds(), line, kStampMax);
  if (used < 0) used = 0;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + used, sizeof(line) - used, format, args);
  va_end(args);
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof(line)) - used) n = static_cast<int>(sizeof(line)) - used - 1;
  login_log_.Append(line, used + n);
}

void KZ_ZFtpSvr::FtpTaskEntry(int slot, bool ipv6, int, const std::atomic<bool>*,
                              void* data) {
  auto* server = static_cast<KZ_ZFtpSvr*>(data);
  if (server != nullptr) server->SessionTask(slot, ipv6);
}

void KZ_ZFtpSvr::FtpReclaimEntry(int slot, bool ipv6, void* data) {
  auto* server = static_cast<KZ_ZFtpSvr*>(data);
  if (server == nullptr) return;
  KZ_FtpSession* session = server->Session(slot, ipv6);
  if (session == nullptr) return;
  // No worker ever ran this session: nothing but the accept's state to undo.
  session->Release();
  server->stats_.lost_handovers.fetch_add(1, std::memory_order_relaxed);
}

int KZ_ZFtpSvr::SessionTask(int slot, bool ipv6) {
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr) {
    stats_.fatal_errors.fetch_add(1, std::memory_order_relaxed);
    return -2;
  }
  KZ_FtpSession& s = *session;
  if (config_.log_level > 0) s.stage.Start();
  StageLine(s, 4, "%s <ftp session start>\r\n", s.Label());
  SetBlocking(s.control_fd.load(), false);

  s.loop_state.store(KZ_FtpSession::kStateFirewall);
  if (!firewall_.Check(s.peer_address, !ipv6)) {
    if (config_.log_level > 0) LoginLogLine("%s <ip deny> kicked by ipwall\r\n", s.FailText());
    EndSession(slot, ipv6, s);
    return 0;
  }

  s.loop_state.store(KZ_FtpSession::kStateGreeting);
  int net_type = ipv6 ? config_.net_typev6 : config_.net_typev4;
  bool admitted = net_type == 1 ? s.local_net != 0 : net_type == 2 ? s.local_net == 0 : true;
  if (!admitted) {
    EndSession(slot, ipv6, s);
    return 0;
  }

  s.tls_control = 0;
  if (SendReply(slot, ipv6, banner_, static_cast<int>(strlen(banner_)), kReplyTimeout, true)) {
    s.input_length = 0;
    // start_time stays the accept time the listener set: the login time
    // runs from the connection, not from whenever the greeting went out.
    s.last_activity.store(Now());
    s.loop_state.store(KZ_FtpSession::kStateGreeted);
    if (!s.closing.load()) SessionLoop(slot, ipv6, s);
  }
  EndSession(slot, ipv6, s);
  return 0;
}

void KZ_ZFtpSvr::SessionLoop(int slot, bool ipv6, KZ_FtpSession& s) {
  while (SessionStep(slot, ipv6, s)) {
  }
}

bool KZ_ZFtpSvr::SessionStep(int slot, bool ipv6, KZ_FtpSession& s) {
  s.io_marker = 0;
  int line_end = FindLineEnd(s.input_buffer, s.input_length);
  if (line_end < 0) {
    s.loop_state.store(KZ_FtpSession::kStateReading);
    // Before login the read ends with the login time, counted from the
    // accept: a client that connects and sends nothing must not keep its
    // slot until the idle time-out.
    int64_t timeout = config_.noop_timeout;
    const bool before_login = !s.logged_in;
    if (before_login) {
      const int64_t left = config_.login_timeout - (Now() - s.start_time);
      if (left < timeout) timeout = left > 0 ? left : 0;
    }
    if (!ReadLine(slot, ipv6, timeout, before_login ? kLoginReadWaitMs : kReadWaitMs)) {
      if (before_login && HasElapsed(s.start_time, Now(), config_.login_timeout)) {
        if (config_.log_level > 0) LoginLogLine("%s <Login fail> timeout\r\n", s.FailText());
        StageLine(s, 4, "%s <exit 2> login timeout\r\n", s.Label());
      } else {
        StageLine(s, 4, "%s <exit 0> receive command failed or timeout\r\n", s.Label());
      }
      return false;
    }
    line_end = FindLineEnd(s.input_buffer, s.input_length);
    if (line_end < 0) {
      StageLine(s, 4, "%s <exit 1> receive command failed\r\n", s.Label());
      s.closing.store(true);
      return false;
    }
  }
  s.loop_state.store(KZ_FtpSession::kStateLineFound);

  int64_t now = Now();
  s.last_activity.store(now);
  if (!s.logged_in && HasElapsed(s.start_time, now, config_.login_timeout)) {
    if (config_.log_level > 0) LoginLogLine("%s <Login fail> timeout\r\n", s.FailText());
    StageLine(s, 4, "%s <exit 2> login timeout\r\n", s.Label());
    s.closing.store(true);
    return false;
  }

  s.loop_state.store(KZ_FtpSession::kStateLengthCheck);
  int pipelined = s.input_length - line_end - 1;
  if (line_end == 0 || line_end > kMaxCommandLine) {
    StageLine(s, 4, "%s <exit 3> bad command length or attack\r\n", s.Label());
    s.closing.store(true);
    return false;
  }

  s.loop_state.store(KZ_FtpSession::kStateTrimming);
  s.input_buffer[line_end] = '\0';
  char* line = TrimCommandLine(s.input_buffer);
  if (line == nullptr) {
    StageLine(s, 4, "%s <exit 4> bad command length\r\n", s.Label());
    s.closing.store(true);
    return false;
  }
  if (config_.log_level > 1) {
    // Password arguments never reach a log.
    if (IsPasswordCommand(line)) {
      StageLine(s, 2, "%s <recv :%d> %.4s ****\r\n", s.Label(), pipelined, line);
    } else {
      StageLine(s, 2, "%s <recv :%d> %s\r\n", s.Label(), pipelined, line);
    }
  }
  KZ_CommandParts parts;
  SplitCommandLine(line, &parts);

  s.loop_state.store(KZ_FtpSession::kStateDispatching);
  bool keep = true;
  if (parts.word_length == 3 || parts.word_length == 4) {
    int code = commands_->Dispatch(parts.word, config_.no_cmdextend);
    s.command_code.store(code);
    s.read_error = 0;
    keep = RunCommand(slot, ipv6, s, code, parts.argument, &pipelined);
  } else {
    ++s.bad_cmd_times;
    s.command_code.store(kCodeBadLength);
    s.read_error = 0;
    if (!SendReply(slot, ipv6, "550 fatal error of command attack\r\n", 0, kReplyTimeout,
                   true)) {
      s.closing.store(true);
    }
  }

  s.loop_state.store(KZ_FtpSession::kStateReturned);
  if (!keep || s.closing.load()) return false;
  s.last_activity.store(Now());
  int consumed = line_end + 1;
  if (pipelined > 0) {
    memmove(s.input_buffer, s.input_buffer + consumed, static_cast<size_t>(pipelined));
    s.input_length = pipelined;
  } else {
    s.input_length = 0;
  }
  s.input_buffer[s.input_length] = '\0';
  return true;
}

bool KZ_ZFtpSvr::RunCommand(int slot, bool ipv6, KZ_FtpSession& s, int code, char* argument,
                            int* pipelined) {
  switch (code) {
    case 22:  // ABOR
      if (!SendReply(slot, ipv6, "226 Command OK\r\n", 0, kReplyTimeout, true)) {
        s.closing.store(true);
      }
      s.CloseData(false, true);
      return true;
    case 23:  // NOOP
      return Reply(slot, ipv6, "200 Command OK\r\n");
    case 24:  // QUIT, EXIT
      SendReply(slot, ipv6, "200 Command OK\r\n", 0, kReplyTimeout, true);
      return false;
    case kCodeUnknown:
      ++s.bad_cmd_times;
      return Reply(slot, ipv6, "550 unkown command\r\n");
    default:
      break;
  }

  const KZ_FtpCommand& command = commands_->Entry(code);
  const uint32_t extras = command.extras;
  if ((extras & kLoopWarn426) && *pipelined > 0) {
    if (!SendReply(slot, ipv6, "426 aborted by multi command\r\n", 0, kReplyTimeout, true)) {
      s.closing.store(true);
    }
  }
  if ((extras & kLoopWarn550) && *pipelined > 0) {
    if (!SendReply(slot, ipv6, "550 not zero \r\n", 0, kReplyTimeout, true)) {
      s.closing.store(true);
    }
  }
  if (extras & kLoopReleaseDataFirst) ReleaseData(s, false);
  if (extras & kLoopListingFlags) {
    s.pending_bytes = *pipelined;
    s.name_list = code == 26 ? 1 : 0;
    s.mlsd = code == 27 ? 1 : 0;
  }

  if (command.access.gated) {
    int allowed = CheckAccess(slot, ipv6, command.access.backup, command.access.class7_denied,
                              command.access.admin_only, command.access.login);
    if (allowed == 0) {
      ++s.bad_cmd_times;
      return true;
    }
    if (allowed < 0) return false;
  }

  KZ_CommandHandler handler = command.handler;
  if ((extras & kLoopStarRoutes) && strchr(argument, '*') != nullptr) {
    handler = command.star_handler;
  }
  char unique_name[kUniqueNameMax + 1];
  if (extras & kLoopUniqueName) {
    uint64_t first = s.random.Next();
    uint64_t second = s.random.Next();
    snprintf(unique_name, sizeof(unique_name), "Unique__X%llx_%llx___%d_%u.utmp",
             static_cast<unsigned long long>(second), static_cast<unsigned long long>(first),
             slot, NowMs32());
    argument = unique_name;
  }
  if (handler == nullptr) {
    ++s.bad_cmd_times;
    return Reply(slot, ipv6, "550 unkown command\r\n");
  }

  KZ_CommandContext context{*this, this, config_, s, slot, ipv6};
  bool keep = handler(context, argument);
  if (keep && (extras & kLoopReleaseDataAfter)) ReleaseData(s, s.data_quiet_close != 0);
  if (extras & kLoopCloseDataAlways) s.CloseData(false, true);
  if (keep && (extras & kLoopDiscardPipelined)) *pipelined = 0;
  return keep;
}

void KZ_ZFtpSvr::ReleaseData(KZ_FtpSession& s, bool quiet, bool clear_pending) {
  econ_.Release(s.session_number, s.family_v4 == 0);
  s.CloseData(quiet, clear_pending);
}

void KZ_ZFtpSvr::EndSession(int slot, bool ipv6, KZ_FtpSession& s) {
  (void)slot;
  s.loop_state.store(KZ_FtpSession::kStateClosing);
  s.CloseAll(false);
  if (config_.loginfail_blackip && !s.logged_in) firewall_.AddFail(s.peer_address, !ipv6);
  {
    KZ_LockGuard guard(service_lock_);
    if (s.upload > 0) stats_.bytes_down += s.upload;
    if (s.download > 0) stats_.bytes_up += s.download;
  }
  if (config_.log_level > 0) {
    s.ExitLine();
    s.stage.Flush();
  }
  s.loop_state.store(KZ_FtpSession::kStateReleasing);
  s.Release();
}

bool KZ_ZFtpSvr::Reply(int slot, bool ipv6, const char* text) {
  if (SendReply(slot, ipv6, text, static_cast<int>(strlen(text)), kReplyTimeout, true)) {
    return true;
  }
  KZ_FtpSession* s = Session(slot, ipv6);
  if (s != nullptr) s->closing.store(true);
  return false;
}

bool KZ_ZFtpSvr::SendReply(int slot, bool ipv6, const char* text, int length,
                           int timeout_seconds, bool log) {
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr || text == nullptr || length < 0) return false;
  KZ_FtpSession& s = *session;
  if (length == 0) length = static_cast<int>(strlen(text));
  if (length == 0) return true;
  if (log && config_.log_level > 1 && length < kReplyLogLimit) {
    StageLine(s, 2, "%s <send> %.*s", s.Label(), length, text);
  }
  if (s.closing.load()) return false;
  s.io_marker = 0;
  const int fd = s.control_fd.load();
  const int64_t start = Now();
  int sent = 0;
  int idle_passes = 0;
  while (!s.closing.load()) {
    bool via_tls = s.tls_control != 0 && s.tls_control_conn.Active();
    int n = via_tls ? TlsWrite(s.tls_control_conn, text + sent, length - sent)
                    : SendSome(fd, text + sent, length - sent, 0);
    if (n < 0) {
      s.io_error = kSendError;
      return false;
    }
    if (n > 0) {
      sent += n;
      if (sent >= length) {
        s.io_marker = 0;
        return true;
      }
      continue;
    }
    if (++idle_passes % kPassesPerTimeCheck == 0 &&
        HasElapsed(start, Now(), timeout_seconds)) {
      s.io_error = kSendTimeout;
      return false;
    }
    bool ready = false;
    bool wait_ok = via_tls && s.tls_control_conn.Want() == kTlsWantRead
                       ? WaitReadable(fd, ready, kSendWaitMs)
                       : WaitWritable(fd, ready, kSendWaitMs);
    if (!wait_ok) {
      s.io_error = kSendWaitFailed;
      return false;
    }
  }
  return false;
}

bool KZ_ZFtpSvr::ReadLine(int slot, bool ipv6, int64_t timeout_seconds, int wait_ms) {
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr) return false;
  KZ_FtpSession& s = *session;
  ++s.wait_times;
  if (s.input_length >= KZ_FtpSession::kInputMax) {
    s.read_error = kReadBufferFull;
    return false;
  }
  const int fd = s.control_fd.load();
  const int64_t start = Now();
  int passes = 0;
  bool waited_idle = false;
  for (;;) {
    // After a wait that saw no data the time is checked at once, so that the
    // time-out is kept to the wait's length rather than a multiple of it.
    if ((waited_idle || ++passes % kPassesPerTimeCheck == 0) &&
        HasElapsed(start, Now(), timeout_seconds)) {
      s.read_error = kReadTimeout;
      return false;
    }
    waited_idle = false;
    if (s.closing.load()) {
      s.read_error = kReadClosingBefore;
      return false;
    }
    bool via_tls = s.tls_control != 0 && s.tls_control_conn.Active();
    int room = KZ_FtpSession::kInputMax - s.input_length;
    int n = via_tls ? TlsRead(s.tls_control_conn, s.input_buffer + s.input_length, room)
                    : RecvSome(fd, s.input_buffer + s.input_length, room, 0);
    if (n < 0) {
      s.read_error = kReadRecvError;
      return false;
    }
    if (s.closing.load()) {
      s.read_error = kReadClosingAfter;
      return false;
    }
    if (n > 0) {
      s.input_length += n;
      s.input_buffer[s.input_length] = '\0';
      if (FindLineEnd(s.input_buffer, s.input_length) >= 0) return true;
      if (s.input_length >= KZ_FtpSession::kInputMax) {
        s.read_error = kReadFullNoLineEnd;
        return false;
      }
      continue;
    }
    // An idle session may wait here for hours; its staged lines must not.
    s.stage.Poll();
    // No wait reaches past the time-out.
    const int64_t left_ms = (timeout_seconds - (Now() - start)) * kMsPerSecond;
    const int wait = left_ms <= 0 ? 0 : left_ms < wait_ms ? static_cast<int>(left_ms) : wait_ms;
    bool ready = false;
    bool wait_ok = via_tls && s.tls_control_conn.Want() == kTlsWantWrite
                       ? WaitWritable(fd, ready, wait < kSendWaitMs ? wait : kSendWaitMs)
                       : WaitReadable(fd, ready, wait);
    if (!wait_ok) {
      s.read_error = kReadWaitFailed;
      return false;
    }
    waited_idle = !ready;
  }
}

int KZ_ZFtpSvr::CheckAccess(int slot, bool ipv6, int backup, bool class7_denied,
                            bool admin_only, int login) {
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr) return -1;
  KZ_CommandAccess access{true, static_cast<int8_t>(backup), class7_denied, admin_only,
                          static_cast<int8_t>(login)};
  KZ_AccessHolder holder;
  holder.logged_in = session->logged_in != 0;
  holder.admin = session->admin != 0;
  holder.backup_login = session->backup_login != 0;
  holder.account_class = session->account_class;
  const char* refusal = AccessRefusal(access, holder);
  if (refusal == nullptr) return 1;
  return Reply(slot, ipv6, refusal) ? 0 : -1;
}

namespace {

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
