// KZ_TlsContexts: the two TLS server contexts of the service, one for each
// address family, built from the configured certificate, key and pass
// phrase. Also the library start-up and the per-thread clean-up.
//
// The start/stop thread loads and frees the contexts; between start and
// stop the session threads only read them (each connection takes its own
// reference through SSL_new, so a connection may outlive Free()).
#ifndef ZORVA_BASE_TLS_CONTEXTS_H
#define ZORVA_BASE_TLS_CONTEXTS_H

#include <openssl/types.h>

// Starts the TLS library with its error strings, ciphers and digests.
// Safe to call more than once and from several threads.
bool TlsInit();

// Releases the calling thread's TLS library state; worker threads call it
// as they end.
void TlsThreadStop();

// The one protocol policy of every context the daemon makes, server or
// client: TLS 1.2 at least (a higher floor of the system's OpenSSL
// configuration stays); for TLS 1.2 only ECDHE key exchange with AEAD
// ciphers (AES-GCM, ChaCha20-Poly1305), so that a recorded session cannot
// be read later with the server's key; TLS 1.3 with the library's suites.
// A server context also picks the suite in its own order. False when the
// library refuses a setting.
bool TlsApplyPolicy(SSL_CTX* ctx, bool server);

// What TlsLoadServerContexts needs. Null texts count as empty.
struct KZ_TlsContextParams {
  const char* certificate_file = nullptr;  // PEM, may carry a chain
  const char* key_file = nullptr;          // PEM, may be encrypted
  // Decrypts an encrypted key. The caller passes the configured phrase or
  // the built-in one; an empty phrase loads only unencrypted keys.
  const char* pass_phrase = nullptr;
  bool need_v4 = false;
  bool need_v6 = false;
};

class KZ_TlsContexts {
 public:
  KZ_TlsContexts() = default;
  virtual ~KZ_TlsContexts();
  KZ_TlsContexts(const KZ_TlsContexts&) = delete;
  KZ_TlsContexts& operator=(const KZ_TlsContexts&) = delete;

  // Null when that context was not needed or not loaded.
  SSL_CTX* v4() const { return v4_; }
  SSL_CTX* v6() const { return v6_; }
  SSL_CTX* ForFamily(bool ipv6) const { return ipv6 ? v6_ : v4_; }

  // Frees both contexts; safe on a half-built or empty object.
  void Free();

 private:
  friend bool TlsLoadServerContexts(KZ_TlsContexts& contexts,
                                    const KZ_TlsContextParams& params);
  SSL_CTX* v4_ = nullptr;
  SSL_CTX* v6_ = nullptr;
};

// Frees what contexts holds, then builds each needed context: both file
// paths non-empty, generic server method, the protocol policy above,
// partial writes, no client certificates, the certificate, the key
// (decrypted with the pass phrase) and the check that key and certificate
// belong together. Server-side session caching stays on so that clients
// can resume the control connection's session on their data connections.
// False, with both contexts freed, when a needed context cannot be built;
// true with both null when none is needed.
bool TlsLoadServerContexts(KZ_TlsContexts& contexts,
                           const KZ_TlsContextParams& params);

#endif
