#include "base/tls_contexts.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// Sessions are only resumed within this service; any fixed id will do.
constexpr unsigned char kSessionIdContext[] = "ZorvaSvr-tls-v1";

// Installed while no pass phrase applies: an encrypted key then fails to
// load instead of the library asking on a terminal the daemon does not have.
int RefusePassPhrase(char* /*buf*/, int /*size*/, int /*rwflag*/,
                     void* /*userdata*/) {
  return 0;
}

// TLS 1.2 suites: ECDHE only (forward secrecy), AEAD only; strongest first
// within each signature kind, AES before ChaCha20 for hardware AES.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// One context, or null. The pass phrase is only referenced while the key
// is read; afterwards the context keeps no pointer to it.
SSL_CTX* MakeServerContext(const KZ_TlsContextParams& params) {
  if (Empty(params.certificate_file) || Empty(params.key_file)) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  if (!TlsApplyPolicy(ctx, true)) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Callers retry a short or wanting write from where it stopped, possibly
  // from a moved buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  bool ok =
      SSL_CTX_set_session_id_context(ctx, kSessionIdContext,
                                     sizeof(kSessionIdContext) - 1) == 1 &&
      SSL_CTX_use_certificate_chain_file(ctx, params.certificate_file) == 1;
  if (ok) {
    if (Empty(params.pass_phrase)) {
      SSL_CTX_set_default_passwd_cb(ctx, RefusePassPhrase);
    } else {
      SSL_CTX_set_default_passwd_cb_userdata(
          ctx, const_cast<char*>(params.pass_phrase));
    }
    ok = SSL_CTX_use_PrivateKey_file(ctx, params.key_file, SSL_FILETYPE_PEM) ==
             1 &&
         SSL_CTX_check_private_key(ctx) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, RefusePassPhrase);
  }
  // Failed loads leave entries in this thread's error queue; a later
  // SSL_get_error on the same thread must not see them.
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

bool TlsInit() {
  bool ssl_ok = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                                     OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                 nullptr) == 1;
  bool crypto_ok = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS |
                                           OPENSSL_INIT_ADD_ALL_DIGESTS |
                                           OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                       nullptr) == 1;
  return ssl_ok && crypto_ok;
}

void TlsThreadStop() { OPENSSL_thread_stop(); }

bool TlsApplyPolicy(SSL_CTX* ctx, bool server) {
  if (ctx == nullptr) return false;
  // Only raised: a system configuration that asks for TLS 1.3 alone keeps it.
  const int configured = SSL_CTX_get_min_proto_version(ctx);
  const bool floor_ok = (configured != 0 && configured >= TLS1_2_VERSION) ||
                        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  const bool ok = floor_ok && SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1;
  if (server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return ok;
}

KZ_TlsContexts::~KZ_TlsContexts() { Free(); }

void KZ_TlsContexts::Free() {
  SSL_CTX_free(v4_);  // null is accepted
  SSL_CTX_free(v6_);
  v4_ = nullptr;
  v6_ = nullptr;
}

bool TlsLoadServerContexts(KZ_TlsContexts& contexts,
                           const KZ_TlsContextParams& params) {
  contexts.Free();
  if (!TlsInit()) return false;
  if (params.need_v4) {
    contexts.v4_ = MakeServerContext(params);
    if (contexts.v4_ == nullptr) return false;
  }
  if (params.need_v6) {
    contexts.v6_ = MakeServerContext(params);
    if (contexts.v6_ == nullptr) {
      contexts.Free();
      return false;
    }
  }
  return true;
}
