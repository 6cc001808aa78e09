// Throw-away TLS material for tests, made at run time in a temporary
// directory: a self-signed certificate, its key encrypted and in clear, and
// an unrelated second key. Nothing here is ever written into the source tree.
#ifndef ZORVA_TESTS_SUPPORT_TLS_TEST_FILES_H
#define ZORVA_TESTS_SUPPORT_TLS_TEST_FILES_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

struct TlsTestFiles {
  std::string certificate;  // PEM certificate for `key`
  std::string key;          // the key, encrypted with `pass`
  std::string plain_key;    // the same key in clear
  std::string other_key;    // a different key, encrypted with `pass`
  std::string pass;

  // Writes the four files into dir; false when any step fails.
  bool Create(const std::string& dir, const std::string& pass_phrase) {
    pass = pass_phrase;
    certificate = dir + "/cert.pem";
    key = dir + "/key.pem";
    plain_key = dir + "/key_plain.pem";
    other_key = dir + "/other_key.pem";
    EVP_PKEY* k = EVP_EC_gen("P-256");
    EVP_PKEY* other = EVP_EC_gen("P-256");
    X509* cert = k != nullptr ? SelfSigned(k) : nullptr;
    bool ok = cert != nullptr && other != nullptr &&
              WriteCert(certificate, cert) && WriteKey(key, k, true) &&
              WriteKey(plain_key, k, false) && WriteKey(other_key, other, true);
    X509_free(cert);
    EVP_PKEY_free(k);
    EVP_PKEY_free(other);
    return ok;
  }

 private:
  static X509* SelfSigned(EVP_PKEY* k) {
    X509* x = X509_new();
    if (x == nullptr) return nullptr;
    X509_NAME* name = X509_get_subject_name(x);
    bool ok =
        X509_set_version(x, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(x), time(nullptr)) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x), -60) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x), 3600) != nullptr &&
        X509_set_pubkey(x, k) == 1 &&
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
            0) == 1 &&
        X509_set_issuer_name(x, name) == 1 &&
        X509_sign(x, k, EVP_sha256()) > 0;
    if (!ok) {
      X509_free(x);
      return nullptr;
    }
    return x;
  }
  static bool WriteCert(const std::string& path, X509* cert) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    return fclose(f) == 0 && ok;
  }
  bool WriteKey(const std::string& path, EVP_PKEY* k, bool encrypt) const {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok =
        PEM_write_PrivateKey(
            f, k, encrypt ? EVP_aes_256_cbc() : nullptr,
            encrypt ? reinterpret_cast<const unsigned char*>(pass.data())
                    : nullptr,
            encrypt ? static_cast<int>(pass.size()) : 0, nullptr,
            nullptr) == 1;
    return fclose(f) == 0 && ok;
  }
};

// Blocks SIGPIPE on the calling thread for its lifetime, as every service
// thread does, and swallows a SIGPIPE raised meanwhile so that restoring
// the mask does not deliver it.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~ScopedSigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    struct timespec zero = {0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

#endif
