/*
 * Prepares, ends and describes one session slot. ResetForAccept rebuilds every part from its
 * defaults and then sets the per-slot atomics, the session id and the session key, all drawn from
 * the slot's random generator. CloseData and CloseControl take down the two connections, TLS first
 * and then the socket, and CloseAll and Release combine them. Release clears `in_use` only after
 * everything else has been freed. The text helpers build log lines in the session's own buffers,
 * so each call overwrites the previous result.
 */
#include "ftp/ftp_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/block_pool.h"
#include "base/clock.h"
#include "base/net_address.h"
#include "base/socket_io.h"
#include "base/time_text.h"

namespace {
constexpr uint32_t kInitialIdModulo = 6311;
}  // namespace

KZ_FtpSession::KZ_FtpSession() {
  ResetForAccept(0, true, NowSeconds());
  // Gives a fresh slot an id from 1 to 6311 in place of the random one set by ResetForAccept.
  session_id = NowMs32() % kInitialIdModulo + 1;
}

KZ_FtpSession::~KZ_FtpSession() {
  CloseAll(true);
  stage.Stop();
}

// Builds a four-byte id in which the top and low bytes are never zero. Example: r = 0x0012AB00 and
// session_number 5 give top 0→1, third 0x12, second 5+75 = 0x50, low 0→3, so the id is 0x01125003.
void KZ_FtpSession::MakeSessionId() {
  random.Next();
  uint32_t r = random.Half(0);
  random.Advance(session_number + 3u);
  uint32_t top = r >> 24;
  if (top == 0) top = 1;
  uint32_t third = (r >> 16) & 0xFF;
  uint32_t second = (session_number & 0x7Fu) + 75u;
  uint32_t low = r & 0xFF;
  if (low == 0) low = 3;
  session_id = (top << 24) | (third << 16) | (second << 8) | low;
}

void KZ_FtpSession::ResetForAccept(uint32_t seed, bool v4, int64_t now) {
  // Assigning each part as a whole resets every field of the last connection, including family_v4,
  // so the family has to be set afterwards.
  static_cast<KZ_SessionControl&>(*this) = KZ_SessionControl{};
  static_cast<KZ_SessionData&>(*this) = KZ_SessionData{};
  static_cast<KZ_SessionTransfer&>(*this) = KZ_SessionTransfer{};
  static_cast<KZ_SessionProtect&>(*this) = KZ_SessionProtect{};
  static_cast<KZ_SessionMaps&>(*this) = KZ_SessionMaps{};
  static_cast<KZ_SessionJoint&>(*this) = KZ_SessionJoint{};
  static_cast<KZ_SessionConnect&>(*this) = KZ_SessionConnect{};
  family_v4 = v4 ? 1 : 0;

  closing.store(false);
  loop_state.store(0);
  MakeSessionId();
  command_code.store(kNoCommand);
  control_fd.store(-1);
  data_fd.store(-1);
  start_time = now;
  last_activity.store(now);
  // A zero seed leaves the generator where it stands.
  if (seed != 0) random.Advance(seed);
  session_key = random.Next();
}

void KZ_FtpSession::CloseData(bool quiet, bool clear_pending) {
  int fd = data_fd.load();
  if (fd >= 0 && tls_data_conn.Active()) TlsClose(tls_data_conn);
  file.Close();
  random.Advance(session_number + 3u);
  char* buffer = transfer_buffer.get();
  // Returns the buffer to the process pool, or to free() when there is no pool. Mode c is cleared
  // only when a buffer existed.
  if (buffer != nullptr) {
    KZ_MMemXPool* pool = ProcessPool();
    if (pool != nullptr) {
      pool->Free(buffer);
    } else {
      free(buffer);
    }
    transfer_buffer = nullptr;
    // Mode c lasts until a transfer has used it; listings and the commands
    // that only close a prepared connection keep it.
    mode_c = 0;
  }
  if (fd >= 0) {
    if (!quiet) ShutdownSocket(fd, 0);
    CloseSocket(fd);
    data_fd.store(-1);
  }
  tls_data_conn.Free();
  passive_port = 0;
  active_port = 0;
  fixed_port_key[0] = '\0';
  relay_token = 0;
  data_mode = kDataNone;
  name_list = 0;
  mlsd = 0;
  list_line_limit = 0;
  restart_offset = 0;
  // With clear_pending false, the keys of a pending joint transfer survive the close.
  if (clear_pending) {
    joint_key_a = 0;
    joint_key_b = 0;
  }
}

void KZ_FtpSession::CloseControl(bool quiet) {
  if (tls_control_conn.Active()) TlsClose(tls_control_conn);
  // The lock makes the close and the -1 store atomic with respect to ShutdownControl, so a stop
  // never shuts down a descriptor number that has already been reused.
  KZ_LockGuard guard(fd_lock_);
  int fd = control_fd.load();
  if (fd >= 0) {
    if (!quiet) ShutdownSocket(fd, 0);
    CloseSocket(fd);
    control_fd.store(-1);
  }
}

void KZ_FtpSession::CloseAll(bool quiet) {
  CloseData(quiet, true);
  CloseControl(quiet);
  random.Advance(2u * session_number + 5u);
}

void KZ_FtpSession::Release() {
  CloseData(false, true);
  CloseControl(false);
  stage.Stop();
  // Cleared last: once in_use is 0 the listener may refill the slot.
  in_use.store(0);
}

void KZ_FtpSession::ShutdownControl() {
  // Only sets the flag and shuts the socket down. The worker still closes the descriptor itself.
  closing.store(true);
  KZ_LockGuard guard(fd_lock_);
  int fd = control_fd.load();
  if (fd >= 0) ShutdownSocket(fd, 0);
}

void KZ_FtpSession::PeerText(char* out, size_t size) const {
  if (family_v4) {
    uint32_t v4;
    memcpy(&v4, peer_address, sizeof(v4));
    FormatIPv4(v4, out, size);
  } else {
    FormatIPv6(peer_address, out, size);
  }
}

const char* KZ_FtpSession::Label() {
  snprintf(label_buffer, sizeof(label_buffer), "Ftp <%d:%x %s %llx ssl:%d> %u code:%u %u ",
           session_number, session_id.get(), family_v4 ? "ipv4" : "ipv6",
           static_cast<unsigned long long>(session_key), tls_control.get(), io_marker.get(),
           read_error.get(), io_error.get());
  return label_buffer;
}

void KZ_FtpSession::ExitLine() {
  char line[kWorkMax + 32];
  int n = snprintf(line, sizeof(line), "%s <exit now>\r\n", Label());
  stage.Write(line, n, true, false);
}

const char* KZ_FtpSession::FailText() {
  char peer[kIPv6TextSize];
  PeerText(peer, sizeof(peer));
  std::string started = TimeText(start_time, 0);
  snprintf(fail_buffer_, sizeof(fail_buffer_),
           "Ftp <%d:%x %s %llx> cmd=%d code:%u %u ip=%s time=%s user=%s pass=%s :",
           session_number, session_id.get(), family_v4 ? "ipv4" : "ipv6",
           static_cast<unsigned long long>(session_key), command_code.load(), read_error.get(),
           io_error.get(), peer, started.c_str(), user_name[0] ? user_name : " ",
           password_text[0] ? "****" : " ");
  return fail_buffer_;
}

void KZ_FtpSession::StageFormatted(const char* format, va_list args) {
  const int n = FormatCut(log_buffer, sizeof(log_buffer), format, args);
  if (n > 0) stage.Write(log_buffer, n, true, false);
}

// Example: a size of 10 and a 15-character result give vsnprintf's 15, which is cut to 9, the
// bytes written before the NUL. An encoding error gives 0.
int FormatCut(char* out, size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  const int n = vsnprintf(out, size, format, args);
  if (n <= 0) return 0;
  return n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n;
}
