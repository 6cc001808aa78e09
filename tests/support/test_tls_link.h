// The byte stream under the test clients: one loopback socket, optionally
// with a client-side TLS session on it (no certificate check: the servers
// under test use throw-away certificates). Owns the socket, the TLS context
// and the TLS session; used by one test thread.
#ifndef ZORVA_TESTS_SUPPORT_TEST_TLS_LINK_H
#define ZORVA_TESTS_SUPPORT_TEST_TLS_LINK_H

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_connect.h"

class TestTlsLink {
 public:
  // What ReadSome returns besides a byte count.
  static constexpr int kEnded = 0;     // orderly end (FIN or TLS close alert)
  static constexpr int kSilent = -1;   // nothing within the time limit
  static constexpr int kBroken = -2;   // reset or TLS error

  TestTlsLink() = default;
  ~TestTlsLink() {
    Close();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  TestTlsLink(const TestTlsLink&) = delete;
  TestTlsLink& operator=(const TestTlsLink&) = delete;

  // A fresh socket of the family; the caller may set options or bind it
  // (through fd()) before Connect.
  bool Open(bool ipv6) {
    Close();
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    return fd_ >= 0;
  }
  bool Connect(int port, bool ipv6) { return fd_ >= 0 && ConnectToLoopback(fd_, port, ipv6); }

  // A blocking TLS client handshake; bytes already received in clear stay
  // with the caller.
  bool StartTls() {
    if (ctx_ == nullptr) ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    return SSL_connect(ssl_) == 1;
  }

  bool WriteAll(const char* data, size_t length) {
    constexpr size_t kChunk = 1 << 20;  // SSL_write takes an int
    size_t done = 0;
    while (done < length) {
      const size_t chunk = length - done > kChunk ? kChunk : length - done;
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data + done, static_cast<int>(chunk))
                                  : send(fd_, data + done, chunk, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits up to timeout_ms (bytes TLS has already decrypted count as ready)
  // and reads what is there: a byte count, kEnded, kSilent or kBroken.
  int ReadSome(char* buffer, size_t length, int timeout_ms) {
    if (fd_ < 0) return kBroken;
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return kSilent;
    }
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(length));
      if (n > 0) return n;
      return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? kEnded : kBroken;
    }
    const ssize_t n = recv(fd_, buffer, length, 0);
    if (n > 0) return static_cast<int>(n);
    return n == 0 ? kEnded : kBroken;
  }

  // Sends the TLS close alert, when TLS runs.
  void CloseAlert() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

  void Close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

#endif
