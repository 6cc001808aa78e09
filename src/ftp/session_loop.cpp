/*
 * Runs one control connection on its worker. Run screens the peer, sends the banner, calls Step
 * until it returns false, then calls End to close and release the session. Step gathers a full
 * line through ReadLine, checks the login deadline and the line length, splits the line and passes
 * it to RunCommand. RunCommand applies the command table's extras flags and access check around
 * the handler. Step then moves any pipelined bytes to the front for the next pass. SendReply and
 * ReadLine both use TLS when it is active and loop over non-blocking partial I/O, with waits and a
 * timeout in seconds. Failures are recorded in io_error or read_error, and mostly also set
 * closing, which ends the loop.
 */
#include "ftp/session_loop.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/clock.h"
#include "base/log_levels.h"
#include "base/socket_io.h"
#include "ftp/command_line.h"
#include "ftp/command_table.h"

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

// Counts a clock that has gone backwards (now < start) as elapsed, so a time-out can never be held
// off indefinitely.
bool HasElapsed(int64_t start, int64_t now, int64_t limit) {
  return now < start || now - start >= limit;
}

}  // namespace

void KZ_SessionLoop::StageLine(int min_level, const char* format, ...) {
  // Checking the level first skips formatting entirely when the line would be dropped.
  if (parts_.settings.log_level < min_level) return;
  va_list args;
  va_start(args, format);
  s_.StageFormatted(format, args);
  va_end(args);
}

void KZ_SessionLoop::LoginLogLine(const char* format, ...) {
  char text[KZ_FtpSession::kLogMax];
  va_list args;
  va_start(args, format);
  const int n = FormatCut(text, sizeof(text), format, args);
  va_end(args);
  // Only non-empty text is forwarded to the login log.
  if (n > 0) parts_.ftp.LoginLogText(text, n);
}

void KZ_SessionLoop::Run() {
  const KZ_FtpSettings& settings = parts_.settings;
  KZ_FtpSession& s = s_;
  if (settings.log_level >= kLogBasic) s.stage.Start();
  StageLine(kLogVerbose, "%s <ftp session start>\r\n", s.Label());
  SetBlocking(s.control_fd.load(), false);

  s.loop_state.store(KZ_FtpSession::kStateFirewall);
  // A peer refused here still passes through End, which counts it as a failed login when
  // loginfail_blackip is set.
  if (!parts_.ftp.FireWall().Check(s.peer_address, !ipv6_)) {
    if (settings.log_level >= kLogBasic) LoginLogLine("%s <ip deny> kicked by ipwall\r\n", s.FailText());
    End();
    return;
  }

  s.loop_state.store(KZ_FtpSession::kStateGreeting);
  int net_type = ipv6_ ? settings.net_typev6 : settings.net_typev4;
  // A net type of 1 admits only local peers (local_net nonzero), 2 admits only non-local ones, and
  // any other value admits everyone.
  bool admitted = net_type == 1 ? s.local_net != 0 : net_type == 2 ? s.local_net == 0 : true;
  if (!admitted) {
    End();
    return;
  }

  s.tls_control = 0;
  const char* banner = parts_.host.Banner();
  // If the banner cannot be sent, no command is read and the session goes straight to End.
  if (SendReply(banner, static_cast<int>(strlen(banner)), kReplyTimeout, true)) {
    s.input_length = 0;
    // start_time stays the accept time the listener set: the login time
    // runs from the connection, not from whenever the greeting went out.
    s.last_activity.store(Now());
    s.loop_state.store(KZ_FtpSession::kStateGreeted);
    if (!s.closing.load()) {
      while (Step()) {
      }
    }
  }
  End();
}

bool KZ_SessionLoop::Step() {
  const KZ_FtpSettings& settings = parts_.settings;
  KZ_FtpSession& s = s_;
  s.io_marker = 0;
  int line_end = FindLineEnd(s.input_buffer, s.input_length);
  if (line_end < 0) {
    s.loop_state.store(KZ_FtpSession::kStateReading);
    // Before login the read ends with the login time, counted from the
    // accept: a client that connects and sends nothing must not keep its
    // slot until the idle time-out.
    int64_t timeout = settings.noop_timeout;
    const bool before_login = !s.logged_in;
    // Example: with login_timeout 30, 12 seconds since accept and noop_timeout 300, the read is
    // limited to 18 seconds. Once the deadline has passed, the limit is 0.
    if (before_login) {
      const int64_t left = settings.login_timeout - (Now() - s.start_time);
      if (left < timeout) timeout = left > 0 ? left : 0;
    }
    if (!ReadLine(timeout, before_login ? kLoginReadWaitMs : kReadWaitMs)) {
      if (before_login && HasElapsed(s.start_time, Now(), settings.login_timeout)) {
        if (settings.log_level >= kLogBasic) LoginLogLine("%s <Login fail> timeout\r\n", s.FailText());
        StageLine(kLogVerbose, "%s <exit 2> login timeout\r\n", s.Label());
      } else {
        StageLine(kLogVerbose, "%s <exit 0> receive command failed or timeout\r\n", s.Label());
      }
      return false;
    }
    // ReadLine can also return true without a line end in the buffer, and that case ends the
    // session as a receive failure.
    line_end = FindLineEnd(s.input_buffer, s.input_length);
    if (line_end < 0) {
      StageLine(kLogVerbose, "%s <exit 1> receive command failed\r\n", s.Label());
      s.closing.store(true);
      return false;
    }
  }
  s.loop_state.store(KZ_FtpSession::kStateLineFound);

  int64_t now = Now();
  s.last_activity.store(now);
  // Checked again here because a line that was already buffered skips ReadLine, and so skips its
  // timeout.
  if (!s.logged_in && HasElapsed(s.start_time, now, settings.login_timeout)) {
    if (settings.log_level >= kLogBasic) LoginLogLine("%s <Login fail> timeout\r\n", s.FailText());
    StageLine(kLogVerbose, "%s <exit 2> login timeout\r\n", s.Label());
    s.closing.store(true);
    return false;
  }

  s.loop_state.store(KZ_FtpSession::kStateLengthCheck);
  // Bytes received after this line's terminator. They stay in the buffer for the next Step unless
  // a handler discards them.
  int pipelined = s.input_length - line_end - 1;
  // A line_end of 0 means the terminator is the first byte, an empty line.
  if (line_end == 0 || line_end > kMaxCommandLine) {
    StageLine(kLogVerbose, "%s <exit 3> bad command length or attack\r\n", s.Label());
    s.closing.store(true);
    return false;
  }

  s.loop_state.store(KZ_FtpSession::kStateTrimming);
  // Replaces the terminator so the line is a C string for trimming and splitting.
  s.input_buffer[line_end] = '\0';
  char* line = TrimCommandLine(s.input_buffer);
  if (line == nullptr) {
    StageLine(kLogVerbose, "%s <exit 4> bad command length\r\n", s.Label());
    s.closing.store(true);
    return false;
  }
  if (settings.log_level >= kLogDetail) {
    // Password arguments never reach a log.
    if (IsPasswordCommand(line)) {
      // Only the first four characters, the command word, are logged, followed by asterisks.
      StageLine(kLogDetail, "%s <recv :%d> %.4s ****\r\n", s.Label(), pipelined, line);
    } else {
      StageLine(kLogDetail, "%s <recv :%d> %s\r\n", s.Label(), pipelined, line);
    }
  }
  KZ_CommandParts parts;
  SplitCommandLine(line, &parts);

  s.loop_state.store(KZ_FtpSession::kStateDispatching);
  bool keep = true;
  // Only three- and four-letter words reach the command table. Any other length is counted as a
  // bad command and refused without closing, unless the reply fails.
  if (parts.word_length == 3 || parts.word_length == 4) {
    int code = parts_.commands.Dispatch(parts.word, settings.no_cmdextend);
    s.command_code.store(code);
    s.read_error = 0;
    keep = RunCommand(code, parts.argument, &pipelined);
  } else {
    ++s.bad_cmd_times;
    s.command_code.store(kCodeBadLength);
    s.read_error = 0;
    if (!SendReply("550 fatal error of command attack\r\n", 0, kReplyTimeout, true)) {
      s.closing.store(true);
    }
  }

  s.loop_state.store(KZ_FtpSession::kStateReturned);
  // On a false result the buffer is left as it is, since nothing reads it again.
  if (!keep || s.closing.load()) return false;
  s.last_activity.store(Now());
  int consumed = line_end + 1;
  if (pipelined > 0) {
    // memmove, not memcpy, because the pipelined bytes and their new place at the start of the
    // buffer can overlap.
    memmove(s.input_buffer, s.input_buffer + consumed, static_cast<size_t>(pipelined));
    s.input_length = pipelined;
  } else {
    s.input_length = 0;
  }
  // Keeps the buffer terminated for FindLineEnd, even when it is emptied.
  s.input_buffer[s.input_length] = '\0';
  return true;
}

bool KZ_SessionLoop::RunCommand(int code, char* argument, int* pipelined) {
  KZ_FtpSession& s = s_;
  switch (code) {
    case kCodeAbor:
      // The reply is sent before the data channel closes. A failed send only sets closing, which
      // makes Step stop after this call.
      if (!SendReply("226 Command OK\r\n", 0, kReplyTimeout, true)) {
        s.closing.store(true);
      }
      s.CloseData(false, true);
      return true;
    case kCodeNoop:
      return Reply("200 Command OK\r\n");
    case kCodeQuit:  // QUIT, EXIT
      // QUIT ends the session whether or not its reply was sent.
      SendReply("200 Command OK\r\n", 0, kReplyTimeout, true);
      return false;
    case kCodeUnknown:
      ++s.bad_cmd_times;
      return Reply("550 unkown command\r\n");
    default:
      break;
  }

  const KZ_FtpCommand& command = parts_.commands.Entry(code);
  const uint32_t extras = command.extras;
  // These warnings are sent in addition to the command's own reply. The command still runs.
  if ((extras & kLoopWarn426) && *pipelined > 0) {
    if (!SendReply("426 aborted by multi command\r\n", 0, kReplyTimeout, true)) {
      s.closing.store(true);
    }
  }
  if ((extras & kLoopWarn550) && *pipelined > 0) {
    if (!SendReply("550 not zero \r\n", 0, kReplyTimeout, true)) {
      s.closing.store(true);
    }
  }
  if (extras & kLoopReleaseDataFirst) channel_.Release(false, true);
  if (extras & kLoopListingFlags) {
    // Records how many pipelined bytes follow, and whether the listing is NLST or MLSD, for the
    // handler to use.
    s.pending_bytes = *pipelined;
    s.name_list = code == kCodeNlst ? 1 : 0;
    s.mlsd = code == kCodeMlsd ? 1 : 0;
  }

  if (command.access.gated) {
    int allowed = CheckAccess(command.access);
    // CheckAccess returns 1 when allowed. It returns 0 when a refusal was sent, and the session
    // continues. It returns -1 when that refusal could not be sent, and the session ends.
    if (allowed == 0) {
      ++s.bad_cmd_times;
      return true;
    }
    if (allowed < 0) return false;
  }

  KZ_CommandHandler handler = command.handler;
  // An argument containing '*' is routed to the command's star_handler. That handler can be null,
  // and is then answered by the unknown-command reply below.
  if ((extras & kLoopStarRoutes) && strchr(argument, '*') != nullptr) {
    handler = command.star_handler;
  }
  char unique_name[kUniqueNameMax + 1];
  if (extras & kLoopUniqueName) {
    uint64_t first = s.random.Next();
    uint64_t second = s.random.Next();
    // The two random values appear in reverse order of drawing, followed by the slot and the
    // millisecond clock. snprintf cuts the name at kUniqueNameMax characters, and the name
    // replaces the client's argument.
    snprintf(unique_name, sizeof(unique_name), "Unique__X%llx_%llx___%d_%u.utmp",
             static_cast<unsigned long long>(second), static_cast<unsigned long long>(first),
             slot_, NowMs32());
    argument = unique_name;
  }
  if (handler == nullptr) {
    ++s.bad_cmd_times;
    return Reply("550 unkown command\r\n");
  }

  KZ_CommandContext context{parts_.ftp, parts_.ext, parts_.settings, s, slot_, ipv6_};
  bool keep = handler(context, argument);
  // The data channel is released only when the handler kept the session, but kLoopCloseDataAlways
  // closes data either way.
  if (keep && (extras & kLoopReleaseDataAfter)) channel_.Release(s.data_quiet_close != 0, true);
  if (extras & kLoopCloseDataAlways) s.CloseData(false, true);
  // Dropping the pipelined count makes Step discard the bytes that followed this command.
  if (keep && (extras & kLoopDiscardPipelined)) *pipelined = 0;
  return keep;
}

void KZ_SessionLoop::End() {
  KZ_FtpSession& s = s_;
  s.loop_state.store(KZ_FtpSession::kStateClosing);
  // Connections close before the firewall, traffic and log bookkeeping. Release is the final step,
  // and nothing of s is read after it.
  s.CloseAll(false);
  // Any session that ends without logging in counts as a failure, including ones refused by the
  // firewall or net type.
  if (parts_.settings.loginfail_blackip && !s.logged_in) {
    parts_.ftp.FireWall().AddFail(s.peer_address, !ipv6_);
  }
  parts_.host.AddEndedTraffic(s.upload, s.download);
  if (parts_.settings.log_level >= kLogBasic) {
    s.ExitLine();
    s.stage.Flush();
  }
  s.loop_state.store(KZ_FtpSession::kStateReleasing);
  s.Release();
}

bool KZ_SessionLoop::Reply(const char* text) {
  return SendReplyOrClose(text, static_cast<int>(strlen(text)));
}

bool KZ_SessionLoop::SendReplyOrClose(const char* text, int length) {
  if (SendReply(text, length, kReplyTimeout, true)) return true;
  s_.closing.store(true);
  return false;
}

bool KZ_SessionLoop::SendReply(const char* text, int length, int timeout_seconds, bool log) {
  if (text == nullptr || length < 0) return false;
  KZ_FtpSession& s = s_;
  // A length of 0 means the text is measured with strlen. An empty text then counts as sent
  // without any I/O.
  if (length == 0) length = static_cast<int>(strlen(text));
  if (length == 0) return true;
  // Replies of kReplyLogLimit characters or more are sent but not logged.
  if (log && parts_.settings.log_level >= kLogDetail && length < kReplyLogLimit) {
    StageLine(kLogDetail, "%s <send> %.*s", s.Label(), length, text);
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
      // After progress, the loop writes again at once, without waiting or checking the time.
      continue;
    }
    // The time is checked only on every kPassesPerTimeCheck-th pass without progress, not on every
    // pass.
    if (++idle_passes % kPassesPerTimeCheck == 0 &&
        HasElapsed(start, Now(), timeout_seconds)) {
      s.io_error = kSendTimeout;
      return false;
    }
    bool ready = false;
    // A TLS write that needs to read first waits for readability. Otherwise the wait is for
    // writability, at most kSendWaitMs each time.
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

bool KZ_SessionLoop::ReadLine(int64_t timeout_seconds, int wait_ms) {
  KZ_FtpSession& s = s_;
  ++s.wait_times;
  // A buffer already full leaves no room, so the read fails before touching the socket.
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
    // Room is counted against kInputMax, so input_length never goes past it. After each read a
    // terminator is written at input_length.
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
      // Returns as soon as any line end is present, even if more bytes are on their way.
      if (FindLineEnd(s.input_buffer, s.input_length) >= 0) return true;
      // A full buffer without a line end fails. Step never sees a line of kInputMax bytes or more.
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
    // Example: a limit of 18 seconds with 17 gone gives 1000 ms, capped at wait_ms. With none
    // left, the wait is 0, which then makes the next pass fail the timeout check at once.
    const int wait = left_ms <= 0 ? 0 : left_ms < wait_ms ? static_cast<int>(left_ms) : wait_ms;
    bool ready = false;
    // When a TLS read needs to write first, the wait is for writability and is also capped at
    // kSendWaitMs.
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

int KZ_SessionLoop::CheckAccess(const KZ_CommandAccess& access) {
  KZ_AccessHolder holder;
  holder.logged_in = s_.logged_in != 0;
  holder.admin = s_.admin != 0;
  holder.backup_login = s_.backup_login != 0;
  holder.account_class = s_.account_class;
  // AccessRefusal gives null when the holder may run the command. Otherwise it gives the reply
  // text, which is sent here.
  const char* refusal = AccessRefusal(access, holder);
  if (refusal == nullptr) return 1;
  return Reply(refusal) ? 0 : -1;
}
