/*
 * Wraps one OpenSSL session over a socket the caller owns and maps library results onto the socket
 * layer's n / 0 / -1 codes. HandshakeStep, TlsRead and TlsWrite each clear the thread's error
 * queue, make one library call and pass any failure to FailedCall. FailedCall records the want,
 * the fatal mark and whether the peer closed in order. TlsServerHandshake drives the steps with
 * bounded socket waits, and TlsClose reads the fatal mark to decide whether a close alert may
 * still be sent.
 */
#include "base/tls_conn.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "base/clock.h"
#include "base/socket_io.h"

KZ_TlsConn::~KZ_TlsConn() { Free(); }

void KZ_TlsConn::Free() {
  SSL_free(ssl_);  // null is accepted; the socket is not closed
  ssl_ = nullptr;
  want_ = kTlsWantNone;
  fatal_ = false;
  peer_closed_ = false;
}

bool KZ_TlsConn::AttachServer(SSL_CTX* ctx, int socket) {
  return Attach(ctx, socket, true);
}

bool KZ_TlsConn::AttachClient(SSL_CTX* ctx, int socket) {
  return Attach(ctx, socket, false);
}

bool KZ_TlsConn::Attach(SSL_CTX* ctx, int socket, bool server) {
  Free();
  if (ctx == nullptr || socket < 0) return false;
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket) != 1) {
    Free();
    ERR_clear_error();
    return false;
  }
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  return true;
}

int KZ_TlsConn::FailedCall(int result) {
  // Saved before the library calls below can change errno. A system error with errno 0 and an
  // empty error queue is how the end of the stream without a close alert shows.
  const int saved_errno = errno;
  int kind = SSL_get_error(ssl_, result);
  const unsigned long first_error = ERR_peek_error();
  // The thread's error queue would otherwise confuse the next call's
  // SSL_get_error, possibly on another connection of this worker.
  ERR_clear_error();
  peer_closed_ = kind == SSL_ERROR_ZERO_RETURN ||
                 (kind == SSL_ERROR_SYSCALL && first_error == 0 && saved_errno == 0) ||
                 (kind == SSL_ERROR_SSL && ERR_GET_LIB(first_error) == ERR_LIB_SSL &&
                  ERR_GET_REASON(first_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      want_ = kTlsWantRead;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      want_ = kTlsWantWrite;
      return 0;
    case SSL_ERROR_NONE:
      want_ = kTlsWantNone;
      return 0;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL:
      // After these errors the library forbids SSL_shutdown, so TlsClose skips the close alert.
      fatal_ = true;
      return kNetError;
    // A close alert (zero return) gives -1 but leaves fatal_ unset, so TlsClose may still answer
    // it with its own alert.
    default:  // the close alert, or a want this service never arms
      return kNetError;
  }
}

KZ_TlsStep KZ_TlsConn::HandshakeStep() {
  if (ssl_ == nullptr) return KZ_TlsStep::kFailed;
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    want_ = kTlsWantNone;
    return KZ_TlsStep::kDone;
  }
  if (FailedCall(r) < 0) return KZ_TlsStep::kFailed;
  switch (want_) {
    case kTlsWantRead:
      return KZ_TlsStep::kWantRead;
    case kTlsWantWrite:
      return KZ_TlsStep::kWantWrite;
    default:
      return KZ_TlsStep::kNoError;
  }
}

bool TlsServerHandshake(KZ_TlsConn& conn, SSL_CTX* ctx, int socket,
                        const std::atomic<bool>* conn_stop,
                        const std::atomic<bool>* server_stop,
                        int time_limit_seconds) {
  if (!conn.AttachServer(ctx, socket)) return false;
  const int64_t limit_ms =
      static_cast<int64_t>(std::max(time_limit_seconds, 0)) * 1000;
  const int64_t start = CoarseMs64();
  int idle_rounds = 0;
  for (;;) {
    if (conn_stop != nullptr && conn_stop->load()) return false;
    KZ_TlsStep step = conn.HandshakeStep();
    if (step == KZ_TlsStep::kDone) return true;
    const int64_t elapsed = CoarseMs64() - start;
    if (elapsed > limit_ms || elapsed < 0) return false;
    // Never sleep far past the limit, but still wake every 2 s.
    const int wait_ms = static_cast<int>(
        std::min<int64_t>(kTlsHandshakeWaitMs, limit_ms - elapsed + 1));
    bool waited = true;
    bool ready = false;
    switch (step) {
      case KZ_TlsStep::kNoError:
        // Idle rounds add up over the whole handshake; steps that wait do not reset the count.
        if (++idle_rounds > kTlsHandshakeIdleRounds) return false;
        SleepMs(0);
        continue;
      case KZ_TlsStep::kWantWrite:
        waited = WaitWritable(socket, ready, wait_ms);
        break;
      case KZ_TlsStep::kWantRead:
        waited = WaitReadable(socket, ready, wait_ms);
        break;
      default:
        return false;
    }
    // Checked after the wait, so a stop that arrives during a wait of up to 2 s ends the handshake
    // before another step is made.
    if (server_stop != nullptr && server_stop->load()) return false;
    if (!waited) return false;
  }
}

int TlsRead(KZ_TlsConn& conn, void* buffer, int size) {
  if (size == 0) return 0;
  if (size < 0 || buffer == nullptr || conn.ssl_ == nullptr) return kNetError;
  ERR_clear_error();
  // Cleared so that an errno of 0 saved by FailedCall means the end of the stream, not a leftover
  // error from an earlier call.
  errno = 0;  // an end of stream shows as a system error with errno 0
  int n = SSL_read(conn.ssl_, buffer, size);
  if (n > 0) {
    conn.want_ = kTlsWantNone;
    conn.peer_closed_ = false;
    return n;
  }
  return conn.FailedCall(n);
}

int TlsWrite(KZ_TlsConn& conn, const void* data, int length) {
  if (length == 0) return 0;
  if (length < 0 || data == nullptr || conn.ssl_ == nullptr) return kNetError;
  ERR_clear_error();
  int n = SSL_write(conn.ssl_, data, length);
  if (n > 0) {
    conn.want_ = kTlsWantNone;
    return n;
  }
  return conn.FailedCall(n);
}

void TlsClose(KZ_TlsConn& conn) {
  if (conn.ssl_ == nullptr) return;
  if (!conn.fatal_ && SSL_is_init_finished(conn.ssl_)) {
    for (int i = 0; i < kTlsShutdownTries; ++i) {
      ERR_clear_error();
      int r = SSL_shutdown(conn.ssl_);
      // A result of 1 means both close alerts have been exchanged. A result of 0 means ours went
      // out but the peer's has not yet arrived, so the loop yields and tries again, as it does for
      // a read or write want; any other error ends the tries.
      if (r == 1) break;
      if (r < 0) {
        int kind = SSL_get_error(conn.ssl_, r);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
      }
      SleepMs(0);
    }
    ERR_clear_error();
  }
  // The session is freed whether or not the close completed; the socket stays open for the caller.
  conn.Free();
}
