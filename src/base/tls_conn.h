// KZ_TlsConn: one TLS session on a connected socket, from its handshake to
// TlsClose, with what the last read, write or handshake step waited for.
// The socket itself stays with the caller.
//
// Used by one thread at a time: the thread that owns the connection. The
// library writes to the socket with write(2), so that thread blocks SIGPIPE
// (every service thread does).
//
// The free functions follow the socket layer's result convention: n > 0
// bytes, 0 try again after a wait (Want() says for what), -1 error.
#ifndef ZORVA_BASE_TLS_CONN_H
#define ZORVA_BASE_TLS_CONN_H

#include <openssl/types.h>
#include <stdint.h>

#include <atomic>

// Values of Want(): what the last operation needs before it can go on.
constexpr uint16_t kTlsWantNone = 0;
constexpr uint16_t kTlsWantRead = 1;
constexpr uint16_t kTlsWantWrite = 2;

// Longest single wait of a server handshake; the stop flags are looked at
// between waits.
constexpr int kTlsHandshakeWaitMs = 2000;
// Handshake steps that report neither progress nor a want before giving up.
constexpr int kTlsHandshakeIdleRounds = 20;
// Shutdown calls TlsClose makes while the close is not yet complete.
constexpr int kTlsShutdownTries = 5;

// Outcome of one handshake step.
enum class KZ_TlsStep {
  kDone,       // the handshake is complete
  kWantRead,   // wait until the socket is readable, then step again
  kWantWrite,  // wait until the socket is writable, then step again
  kNoError,    // neither done nor waiting: yield and step again
  kFailed,     // any other error
};

class KZ_TlsConn {
 public:
  KZ_TlsConn() = default;
  // Frees the session without a close alert; TlsClose is the orderly way.
  virtual ~KZ_TlsConn();
  KZ_TlsConn(const KZ_TlsConn&) = delete;
  KZ_TlsConn& operator=(const KZ_TlsConn&) = delete;

  // Frees any previous session, creates one from ctx on socket and puts it
  // in server (accept) or client (connect) state. False, with nothing
  // held, when the session cannot be made or the socket not attached.
  bool AttachServer(SSL_CTX* ctx, int socket);
  bool AttachClient(SSL_CTX* ctx, int socket);

  // One handshake step; notes the want as reads and writes do.
  KZ_TlsStep HandshakeStep();

  bool Active() const { return ssl_ != nullptr; }
  uint16_t Want() const { return want_; }
  // The last TlsRead failed because the peer ended the connection in order:
  // its close alert, or the end of the TCP stream without one (which many
  // clients send instead). A reset or any other error leaves it false.
  bool PeerClosed() const { return peer_closed_; }
  SSL* Handle() const { return ssl_; }

  // Frees the session without a close alert.
  void Free();

 private:
  friend int TlsRead(KZ_TlsConn& conn, void* buffer, int size);
  friend int TlsWrite(KZ_TlsConn& conn, const void* data, int length);
  friend void TlsClose(KZ_TlsConn& conn);

  bool Attach(SSL_CTX* ctx, int socket, bool server);
  // Maps a read/write/handshake result that was not a success to the
  // socket layer's codes and notes the want.
  int FailedCall(int result);

  SSL* ssl_ = nullptr;
  uint16_t want_ = kTlsWantNone;
  // A fatal error happened: the library forbids a shutdown afterwards.
  bool fatal_ = false;
  bool peer_closed_ = false;
};

// Attaches a server session to the accepted socket and runs the handshake.
// Between steps it waits for the socket at most kTlsHandshakeWaitMs, and no
// longer than the time limit leaves. Fails when conn_stop is set (checked
// before each step), when server_stop is set or a wait fails (checked after
// each wait), after more than time_limit_seconds (or when the clock goes
// backwards), on a step error, or after more than kTlsHandshakeIdleRounds
// steps without a want. Either flag may be null. On failure the caller ends
// the session with TlsClose.
bool TlsServerHandshake(KZ_TlsConn& conn, SSL_CTX* ctx, int socket,
                        const std::atomic<bool>* conn_stop,
                        const std::atomic<bool>* server_stop,
                        int time_limit_seconds);

// One read: n > 0 bytes; 0 when the library wants to read or write first
// (noted in Want()) or reported no error; -1 for any other error,
// including the peer's close alert, a negative size and a connection
// without a session. A size of 0 gives 0.
int TlsRead(KZ_TlsConn& conn, void* buffer, int size);
// One write with the same codes; may write fewer bytes than asked.
int TlsWrite(KZ_TlsConn& conn, const void* data, int length);

// Sends the close alert (up to kTlsShutdownTries calls while the close is
// not complete, yielding between them) unless a fatal error or an
// unfinished handshake rules it out, then frees the session. The caller
// then shuts the socket down and closes it. Safe on an idle connection.
void TlsClose(KZ_TlsConn& conn);

#endif
