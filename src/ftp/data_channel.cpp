/*
 * Opens a session's data connection in one of three modes (passive accept, active connect,
 * hand-over from the fixed-port service), puts TLS on it, moves bytes over it and reads raw bytes
 * from the control connection, each under a time limit. Each wait goes through WaitControlAndData,
 * which polls the control socket together with the data socket, so input on the control line,
 * urgent data or a poll error ends the operation with its own io_error code. Idle loops read the
 * injected clock only every kChecksEvery passes and set io_marker to show whether they are moving
 * bytes or waiting. All lasting results are stored in the session.
 */
#include "ftp/data_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "base/clock.h"
#include "base/socket_io.h"
#include "base/tls_conn.h"

namespace {

// Longest single wait, in milliseconds, of one pass of the accept and transfer loops.
constexpr int kDataWaitMs = 3000;
constexpr int kTlsStepWaitMs = 2000;
// Handshake steps reporting kNoError allowed over the whole handshake before it is given up.
constexpr int kTlsIdleSteps = 20;
constexpr int kPassiveBacklog = 2;
// A slot tries base+slot, then every fifth port below base+500; with base 3000 and slot 2 that is
// 3002, 3007, …, 3497.
constexpr int kPortStep = 5;
constexpr int kPortSpan = 500;
// Basic_dataport values outside this range skip the fixed range and let the system pick the port.
constexpr int kMinBasePort = 2049;
constexpr int kMaxBasePort = 64499;
// Idle loops compare elapsed time only on every fourth pass.
constexpr int kChecksEvery = 4;

// io_error and io_marker of ControlReceiveExact.
constexpr uint16_t kRecvTimeout = 9301;
constexpr uint16_t kRecvClosingAfter = 9302;
constexpr uint16_t kRecvFailed = 9303;
constexpr uint16_t kRecvWaitFailed = 9304;
constexpr uint16_t kRecvClosing = 9305;
constexpr uint16_t kMarkerReceiving = 1441;
constexpr uint16_t kMarkerWaiting = 1442;
// Wait limits of ControlReceiveExact: writability when TLS must write first, else readability.
constexpr int kRecvWriteWaitMs = 3000;
constexpr int kRecvReadWaitMs = 20000;

// What one wait on the control and the data socket saw.
struct TwoWait {
  bool failed = false;         // poll error other than EINTR
  bool control_read = false;   // the client sent something on the control line
  // POLLPRI on the control socket, that is urgent data.
  bool control_except = false;
  bool data_ready = false;
  bool data_except = false;
};

// A time-out or EINTR returns every flag clear, so callers treat both as "nothing happened".
// Hang-up and error count as control_read or data_ready, so the caller's next read or check sees
// them.
TwoWait WaitControlAndData(int control_fd, int data_fd, short data_events, int ms) {
  TwoWait w;
  pollfd fds[2] = {{control_fd, POLLIN | POLLPRI, 0}, {data_fd, static_cast<short>(data_events | POLLPRI), 0}};
  int rc = poll(fds, 2, ms);
  if (rc < 0) {
    w.failed = errno != EINTR;
    return w;
  }
  if (rc == 0) return w;
  w.control_read = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  w.control_except = (fds[0].revents & POLLPRI) != 0;
  w.data_ready = (fds[1].revents & (data_events | POLLHUP | POLLERR)) != 0;
  w.data_except = (fds[1].revents & POLLPRI) != 0;
  return w;
}

bool Elapsed(int64_t start, int64_t now, int64_t limit) {
  // A clock that goes backwards counts as expired, so a time jump cannot stretch a wait without
  // end.
  return now < start || now - start >= limit;
}

}  // namespace

// --------------------------------------------------------------- opening

int KZ_DataChannel::OpenPassiveSocket(const KZ_FtpSettings& settings, int slot, bool ipv6,
                                      unsigned* port_out) {
  int fd = ipv6 ? OpenSocket6(true) : OpenSocket4(true);
  if (fd < 0) return -1;
  // No fixed send buffer: it would switch the kernel's auto-tuning off.
  bool ok = SetBlocking(fd, false) && SetNoDelay(fd, 1) && SetOobInline(fd, 1);
  unsigned port = 0;
  const int base = settings.basic_dataport;
  // With a base set, the first port of the slot's sequence that binds is used.
  if (ok && base >= kMinBasePort && base <= kMaxBasePort) {
    for (int p = base + slot; p < base + kPortSpan; p += kPortStep) {
      if (ipv6 ? Bind6(fd, nullptr, static_cast<uint16_t>(p))
               : Bind4(fd, nullptr, static_cast<uint16_t>(p))) {
        port = static_cast<unsigned>(p);
        break;
      }
    }
  }
  // When the range is unset or every port in it is taken, the system picks a port; one at or below
  // 1024 is refused, matching the passive_port > 1024 test in IsReady.
  if (ok && port == 0) {
    uint16_t chosen = 0;
    ok = ipv6 ? BindEphemeral6(fd, nullptr, &chosen) : BindEphemeral4(fd, nullptr, &chosen);
    port = chosen;
    ok = ok && port > 1024;
  }
  // Every failure closes the socket and leaves *port_out unchanged.
  if (!ok || listen(fd, kPassiveBacklog) != 0) {
    ShutdownSocket(fd, 0);
    CloseSocket(fd);
    return -1;
  }
  *port_out = port;
  return fd;
}

bool KZ_DataChannel::IsReady() const {
  const KZ_FtpSession& s = s_;
  if (s.closing.load()) return false;
  switch (s.data_mode) {
    case KZ_FtpSession::kDataFixed:
      // Fixed-port mode is ready once a key is set; the connection itself arrives later through
      // the service.
      return s.fixed_port_key[0] != '\0';
    case KZ_FtpSession::kDataPassive:
      // Passive mode needs the listening socket already in data_fd, while active mode needs only
      // the port.
      return s.data_fd.load() >= 0 && s.passive_port > 1024;
    case KZ_FtpSession::kDataActive:
      return s.active_port > 1024;
    default:
      return false;
  }
}

bool KZ_DataChannel::Open(int slot, bool ipv6) {
  switch (s_.data_mode) {
    case KZ_FtpSession::kDataPassive:
      return AcceptPassive(ipv6);
    case KZ_FtpSession::kDataActive:
      return ConnectActive(ipv6);
    case KZ_FtpSession::kDataFixed:
      return WaitFixedPort(slot, ipv6);
    default:
      return false;
  }
}

bool KZ_DataChannel::AcceptPassive(bool ipv6) {
  KZ_FtpSession& s = s_;
  // Until a connection is accepted, data_fd holds the listening socket; on success it is closed
  // and replaced by the accepted descriptor.
  const int listen_fd = s.data_fd.load();
  if (s.closing.load() || s.data_mode != KZ_FtpSession::kDataPassive || s.passive_port <= 1023 ||
      listen_fd < 0) {
    s.io_error = 6011;
    return false;
  }
  const int64_t start = Now();
  for (int waits = 1;; ++waits) {
    TwoWait w = WaitControlAndData(s.control_fd.load(), listen_fd, POLLIN, kDataWaitMs);
    // The checks run in this order, so a closing session or a new command wins over a connection
    // arriving in the same wait.
    if (s.closing.load()) return s.io_error = 6013, false;
    if (w.control_read) return s.io_error = 6014, false;
    if (w.control_except) return s.io_error = 6314, false;
    if (w.data_except) return s.io_error = 6414, false;
    if (w.failed) return s.io_error = 6015, false;
    if (w.data_ready) {
      sockaddr_storage peer;
      socklen_t len = sizeof(peer);
      int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        bool same;
        if (ipv6) {
          // An IPv6 peer is compared as its raw 16 bytes; an IPv4 peer is compared in host order
          // with the first four bytes of peer_address.
          same = memcmp(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, s.peer_address, 16) == 0;
        } else {
          uint32_t v4;
          memcpy(&v4, s.peer_address, sizeof(v4));
          same = ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr) == v4;
        }
        if (same) {
          SetBlocking(fd, false);
          SetOobInline(fd, 1);
          SetNoDelay(fd, 1);
          ShutdownSocket(listen_fd, 0);
          CloseSocket(listen_fd);
          s.data_fd.store(fd);
          return true;
        }
        // Another address: never hand our data to it.
        ShutdownSocket(fd, 0);
        CloseSocket(fd);
      }
    }
    // The time limit is first checked after the third wait and then after every fourth (waits 3,
    // 7, 11 …); with 3-second waits a limit is noticed only at about 9, 21, 33 seconds.
    if (waits >= 3 && (waits - 3) % kChecksEvery == 0 &&
        Elapsed(start, Now(), settings_.connect_timeout)) {
      s.io_error = 6012;
      return false;
    }
  }
}

bool KZ_DataChannel::ConnectActive(bool ipv6) {
  KZ_FtpSession& s = s_;
  if (s.closing.load() || s.data_mode != KZ_FtpSession::kDataActive || s.active_port < 1024) {
    s.io_error = 6001;
    return false;
  }
  int fd = ipv6 ? OpenSocket6(true) : OpenSocket4(true);
  if (fd < 0) return s.io_error = 6002, false;
  SetBlocking(fd, false);
  SetOobInline(fd, 1);
  SetNoDelay(fd, 1);
  // Storing the descriptor before connecting lets every failure below leave it to CloseData.
  s.data_fd.store(fd);  // owned by the session from here; CloseData closes it
  bool started;
  if (ipv6) {
    started = ConnectNonBlocking6(fd, s.peer_address, s.active_port);
  } else {
    uint32_t v4;
    memcpy(&v4, s.peer_address, sizeof(v4));
    started = ConnectNonBlocking4(fd, v4, s.active_port);
  }
  if (!started) return s.io_error = 6003, false;
  // One wait covers the whole connect time-out, converted from seconds to milliseconds; input on
  // the control line aborts the connect.
  TwoWait w = WaitControlAndData(s.control_fd.load(), fd, POLLOUT,
                                 static_cast<int>(settings_.connect_timeout * 1000));
  if (w.control_read) return s.io_error = 6004, false;
  if (w.control_except) return s.io_error = 6304, false;
  if (w.data_except) return s.io_error = 6404, false;
  if (w.failed) return s.io_error = 6005, false;
  if (!w.data_ready) return false;
  int error = 0;
  socklen_t len = sizeof(error);
  // Writability only says the non-blocking connect finished; SO_ERROR tells whether it succeeded,
  // so a refused connection ends here with 6003.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    s.io_error = 6003;
    return false;
  }
  return true;
}

bool KZ_DataChannel::StartTls(bool ipv6, int seconds) {
  KZ_FtpSession& s = s_;
  // A session that did not ask for TLS on data passes at once.
  if (!s.tls_data) return true;
  SSL_CTX* context = tls_.ForFamily(ipv6);
  const int data_fd = s.data_fd.load();
  if (context == nullptr || !s.tls_data_conn.AttachServer(context, data_fd)) return false;
  // No session tickets on data connections: an upload-only client that never
  // reads them would turn its close into a reset.
  SSL_set_num_tickets(s.tls_data_conn.Handle(), 0);
  const int64_t start = Now();
  int idle = 0;
  // Each pass takes one handshake step and waits, up to 2 seconds, for the direction TLS asks for,
  // failing on any control activity or error.
  for (;;) {
    if (s.closing.load()) return s.io_error = 9020, false;
    KZ_TlsStep step = s.tls_data_conn.HandshakeStep();
    if (step == KZ_TlsStep::kDone) return true;
    // The time check follows the step, so a step that completes the handshake counts even past the
    // limit.
    if (Elapsed(start, Now(), seconds)) return s.io_error = 9019, false;
    if (step == KZ_TlsStep::kFailed) return s.io_error = 9016, false;
    if (step == KZ_TlsStep::kNoError) {
      if (++idle > kTlsIdleSteps) return s.io_error = 9010, false;
      SleepMs(0);
      continue;
    }
    bool want_write = step == KZ_TlsStep::kWantWrite;
    TwoWait w = WaitControlAndData(s.control_fd.load(), data_fd, want_write ? POLLOUT : POLLIN,
                                   kTlsStepWaitMs);
    if (w.failed) return s.io_error = want_write ? 9017 : 9015, false;
    if (w.control_read) return s.io_error = want_write ? 9011 : 9012, false;
    if (w.control_except) return s.io_error = want_write ? 9311 : 9312, false;
    if (w.data_except) return s.io_error = want_write ? 9411 : 9412, false;
    // A 2-second wait with nothing ready ends the handshake; it is not retried.
    if (!w.data_ready) return s.io_error = 9018, false;
  }
}

bool KZ_DataChannel::WaitFixedPort(int slot, bool ipv6) {
  KZ_FtpSession& s = s_;
  // The descriptor must still be unset, since the service hands over a new one.
  if (s.closing.load() || s.data_mode != KZ_FtpSession::kDataFixed || s.data_fd.load() >= 0) {
    s.io_error = 6021;
    return false;
  }
  const int64_t start = Now();
  for (int pass = 1;; ++pass) {
    // The time limit is checked on passes 4, 8, 12 …; each pass waits at most one second on the
    // semaphore.
    if (pass % kChecksEvery == 0 && Elapsed(start, Now(), settings_.connect_timeout)) {
      s.io_error = 6022;
      return false;
    }
    // When the semaphore wait times out, the control socket is polled without waiting, so a new
    // command from the client ends the wait.
    if (!s.semaphore.TimedWait(1000)) {
      bool ready = false;
      if (!WaitReadable(s.control_fd.load(), ready, 0)) return s.io_error = 6023, false;
      if (ready) return s.io_error = 6024, false;
    }
    if (s.closing.load()) return s.io_error = 6028, false;
    // Until the slot is registered, and for take results other than done and key mismatch, the
    // loop keeps waiting.
    if (!econ_.IsRegistered(slot, ipv6)) continue;
    int fd = -1;
    int taken = econ_.TakeConnection(slot, ipv6, s.fixed_port_key, &fd);
    if (taken == KZ_EFtpCon::kTakeDone) {
      s.data_fd.store(fd);
      return true;
    }
    if (taken == KZ_EFtpCon::kTakeKeyMismatch) {
      s.io_error = ipv6 ? 6026 : 6027;
      return false;
    }
  }
}

void KZ_DataChannel::Release(bool quiet, bool clear_pending) {
  econ_.Release(s_.session_number, s_.family_v4 == 0);
  s_.CloseData(quiet, clear_pending);
}

// ----------------------------------------------------------- moving bytes

bool KZ_DataChannel::SendAll(const char* data, int64_t length, int seconds) {
  KZ_FtpSession& s = s_;
  // Zero bytes succeed at once, even while the session closes.
  if (length == 0) return true;
  if (length < 0 || s.closing.load()) return false;
  const int fd = s.data_fd.load();
  const int64_t start = Now();
  int64_t sent = 0;
  int idle = 0;
  s.io_marker = 1771;
  while (!s.closing.load()) {
    // Chunks of at most 1 GiB keep each call within int; 3 GiB goes out in at least three calls.
    int chunk = static_cast<int>(length - sent > (1 << 30) ? (1 << 30) : length - sent);
    bool via_tls = s.tls_data_conn.Active();
    int n = via_tls ? TlsWrite(s.tls_data_conn, data + sent, chunk) : SendSome(fd, data + sent, chunk, 0);
    if (n < 0) return s.io_error = 7031, false;
    // Each written byte counts in the session's upload total before the overrun check.
    if (n > 0) {
      sent += n;
      s.upload += n;
      if (sent > length) return s.io_error = 7032, false;
      if (sent == length) {
        s.io_marker = 0;
        return true;
      }
      continue;
    }
    s.io_marker = 1772;
    // A write that took nothing is an idle pass; only every fourth one reads the clock.
    if (++idle % kChecksEvery == 0 && Elapsed(start, Now(), seconds)) {
      return s.io_error = 7033, false;
    }
    // A TLS write may first need the peer's bytes, so the wait follows what TLS wants rather than
    // always waiting to write.
    short events = via_tls && s.tls_data_conn.Want() == kTlsWantRead ? POLLIN : POLLOUT;
    // A transfer may last hours; the session's staged lines go out meanwhile.
    s.stage.Poll();
    TwoWait w = WaitControlAndData(s.control_fd.load(), fd, events, kDataWaitMs);
    if (s.closing.load()) return s.io_error = 7034, false;
    if (w.control_read) return s.io_error = 7035, false;
    if (w.control_except) return s.io_error = 7335, false;
    if (w.data_except) return s.io_error = 7435, false;
    if (w.failed) return s.io_error = 7036, false;
    s.io_marker = 1771;
  }
  return false;
}

int KZ_DataChannel::DataRead(char* buffer, int size) {
  KZ_FtpSession& s = s_;
  if (!s.tls_data_conn.Active()) return RecvSome(s.data_fd.load(), buffer, size, 0);
  int n = TlsRead(s.tls_data_conn, buffer, size);
  // A TLS read that fails because the peer closed becomes kNetPeerClosed; other results pass
  // through unchanged.
  return n < 0 && s.tls_data_conn.PeerClosed() ? kNetPeerClosed : n;
}

int KZ_DataChannel::WaitDataReadable(const int codes[4]) {
  KZ_FtpSession& s = s_;
  // Staged control lines go out before each wait, as in the transfer loops.
  s.stage.Poll();
  bool want_write = s.tls_data_conn.Active() && s.tls_data_conn.Want() == kTlsWantWrite;
  TwoWait w = WaitControlAndData(s.control_fd.load(), s.data_fd.load(),
                                 want_write ? POLLOUT : POLLIN, kDataWaitMs);
  if (w.control_read) return codes[0];
  if (w.control_except) return codes[1];
  if (w.data_except) return codes[2];
  if (w.failed) return codes[3];
  // Readiness of the data socket and a plain time-out both return 0; the caller then simply reads
  // again.
  return 0;
}

bool KZ_DataChannel::ReceiveExact(char* buffer, int length, int seconds) {
  KZ_FtpSession& s = s_;
  static const int kCodes[4] = {7046, 7346, 7446, 7047};
  if (length == 0) return true;
  if (length < 0 || s.closing.load()) return false;
  const int64_t start = Now();
  int got = 0;
  int idle = 0;
  s.io_marker = 1731;
  while (!s.closing.load()) {
    int n = DataRead(buffer + got, length - got);
    // Any negative read result fails with 7042; unlike ReceiveSome, no orderly end is told apart.
    if (n < 0) return s.io_error = 7042, false;
    if (n > 0) {
      got += n;
      s.download += n;
      if (got > length) return s.io_error = 7043, false;
      if (got == length) {
        s.io_marker = 0;
        return true;
      }
      continue;
    }
    s.io_marker = 1732;
    if (++idle % kChecksEvery == 0 && Elapsed(start, Now(), seconds)) {
      return s.io_error = 7044, false;
    }
    int code = WaitDataReadable(kCodes);
    if (s.closing.load()) return s.io_error = 7045, false;
    // The caller's code from the wait becomes io_error.
    if (code != 0) return s.io_error = static_cast<uint16_t>(code), false;
    s.io_marker = 1731;
  }
  // The loop ends only when the session closes.
  s.io_error = 7045;
  return false;
}

bool KZ_DataChannel::ReceiveSome(char* buffer, int length, int seconds, int* count,
                                 bool* ended) {
  KZ_FtpSession& s = s_;
  *count = 0;
  *ended = false;
  // Zero length succeeds; a negative length or a closing session fails, with *count and *ended
  // already cleared.
  if (length <= 0 || s.closing.load()) return length == 0;
  const int64_t start = Now();
  int idle = 0;
  s.io_marker = 1751;
  while (!s.closing.load()) {
    int n = DataRead(buffer + *count, length - *count);
    if (n == kNetPeerClosed) {
      *ended = true;
      s.io_marker = 0;
      return false;
    }
    if (n < 0) {
      s.io_error = 7051;
      return false;
    }
    if (n > 0) {
      *count += n;
      s.download += n;
      if (*count > length) {
        s.io_error = 7052;
        return false;
      }
      if (*count == length) {
        s.io_marker = 0;
        return true;
      }
      continue;
    }
    s.io_marker = 1752;
    if (++idle % kChecksEvery == 0 && Elapsed(start, Now(), seconds)) {
      s.io_error = 7053;
      return false;
    }
    bool want_write = s.tls_data_conn.Active() && s.tls_data_conn.Want() == kTlsWantWrite;
    s.stage.Poll();
    TwoWait w = WaitControlAndData(s.control_fd.load(), s.data_fd.load(),
                                   want_write ? POLLOUT : POLLIN, kDataWaitMs);
    if (s.closing.load()) return s.io_error = 7054, false;
    if (w.control_read && w.data_ready) {
      // A client may end the data connection and send its next command in
      // the same moment: what already arrived decides whether it was an end.
      for (;;) {
        // A buffer filled by this drain counts as success even though a command arrived.
        if (*count == length) return true;
        n = DataRead(buffer + *count, length - *count);
        if (n == kNetPeerClosed) {
          *ended = true;
          s.io_marker = 0;
          return false;
        }
        // Would-block or an error ends the drain; the control input then fails the call with 7055,
        // *count keeping the drained bytes.
        if (n <= 0) break;
        *count += n;
        s.download += n;
      }
    }
    if (w.control_read) return s.io_error = 7055, false;
    if (w.control_except) return s.io_error = 7355, false;
    if (w.data_except) return s.io_error = 7455, false;
    if (w.failed) return s.io_error = 7056, false;
    s.io_marker = 1751;
  }
  s.io_error = 7054;
  return false;
}

bool KZ_DataChannel::ReceiveLine(char* buffer, int length, int seconds, int* count) {
  KZ_FtpSession& s = s_;
  static const int kCodes[4] = {7084, 7384, 7484, 7085};
  *count = 0;
  if (length <= 0 || s.closing.load()) return false;
  const int64_t start = Now();
  int idle = 0;
  s.io_marker = 1761;
  while (!s.closing.load()) {
    int n = DataRead(buffer + *count, length - *count);
    if (n < 0) return s.io_error = 7081, false;
    if (n > 0) {
      // Only the newly read bytes are searched; bytes after the line feed stay in the buffer and
      // in *count, so reading "ab\ncd" into a 10-byte buffer returns true with *count 5.
      bool has_line_end = memchr(buffer + *count, '\n', static_cast<size_t>(n)) != nullptr;
      *count += n;
      s.download += n;
      if (*count > length) return s.io_error = 7083, false;
      if (has_line_end) {
        s.io_marker = 0;
        return true;
      }
      // A buffer filled without a line feed fails with 7082.
      if (*count == length) return s.io_error = 7082, false;
      continue;
    }
    s.io_marker = 1762;
    if (++idle % kChecksEvery == 0 && Elapsed(start, Now(), seconds)) return false;
    int code = WaitDataReadable(kCodes);
    if (code != 0) return s.io_error = static_cast<uint16_t>(code), false;
    s.io_marker = 1761;
  }
  return false;
}

// ------------------------------------------- the control connection's bytes

bool KZ_DataChannel::ControlReceiveExact(char* buffer, int length, int64_t seconds) {
  // These failures leave io_error and io_marker as they were.
  if (buffer == nullptr || length < 0) return false;
  KZ_FtpSession& s = s_;
  s.io_marker = 0;
  if (s.closing.load()) {
    s.io_error = kRecvClosing;
    return false;
  }
  int got = 0;
  if (s.pending_bytes > 0 && length > 0) {
    // Bytes the client sent right behind the command line are the start of
    // the stream, not further commands.
    const int take = s.pending_bytes < length ? s.pending_bytes : length;
    // Pending bytes are the last pending_bytes bytes before input_length; with input_length 40,
    // pending 12 and length 5 this copies bytes 28 to 32 and leaves 7 pending, so the next call
    // starts at byte 33.
    memcpy(buffer, s.input_buffer + s.input_length - s.pending_bytes, static_cast<size_t>(take));
    s.pending_bytes -= take;
    got = take;
  }
  // A zero length, or one met entirely from pending bytes, never touches the socket.
  if (got == length) return true;

  const int fd = s.control_fd.load();
  const int64_t start = Now();
  int passes = 0;
  for (;;) {
    // The time check runs on passes 4, 8 …; with read waits of up to 20 seconds the checks can be
    // about 80 seconds apart.
    if (++passes % kChecksEvery == 0 && Elapsed(start, Now(), seconds)) {
      s.io_error = kRecvTimeout;
      return false;
    }
    s.io_marker = kMarkerReceiving;
    // TLS is used only when the control connection asked for it and its connection is active.
    const bool via_tls = s.tls_control != 0 && s.tls_control_conn.Active();
    const int n = via_tls ? TlsRead(s.tls_control_conn, buffer + got, length - got)
                          : RecvSome(fd, buffer + got, length - got, 0);
    if (s.closing.load()) {
      s.io_error = kRecvClosingAfter;
      return false;
    }
    if (n > 0) {
      got += n;
      if (got >= length) {
        s.io_marker = 0;
        return true;
      }
      continue;
    }
    // A negative read covers both an error and the client closing the connection.
    if (n < 0) {
      s.io_error = kRecvFailed;
      return false;
    }
    s.io_marker = kMarkerWaiting;
    bool ready = false;
    // A TLS read may need to write first, so it waits up to 3 seconds for writability; otherwise
    // up to 20 seconds for readability, and a wait with nothing ready just loops.
    const bool wait_ok = via_tls && s.tls_control_conn.Want() == kTlsWantWrite
                             ? WaitWritable(fd, ready, kRecvWriteWaitMs)
                             : WaitReadable(fd, ready, kRecvReadWaitMs);
    if (!wait_ok) {
      s.io_error = kRecvWaitFailed;
      return false;
    }
    if (s.closing.load()) {
      s.io_error = kRecvClosing;
      return false;
    }
  }
}
