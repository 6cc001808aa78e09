// The client end of an FTP data connection for transfer tests: connects to
// the port a 227 or 229 reply announces (on loopback), optionally runs TLS,
// moves bytes with time limits and ends the connection in the ways real
// clients do: an orderly close (with or without a TLS close alert) or a
// reset.
#ifndef ZORVA_TESTS_SUPPORT_FTP_TRANSFER_CLIENT_H
#define ZORVA_TESTS_SUPPORT_FTP_TRANSFER_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/loopback_connect.h"

class FtpTransferClient {
 public:
  FtpTransferClient() = default;
  ~FtpTransferClient() {
    Abandon();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  FtpTransferClient(const FtpTransferClient&) = delete;
  FtpTransferClient& operator=(const FtpTransferClient&) = delete;

  // The port of "227 ... (h1,h2,h3,h4,p1,p2)" or "229 ... (|||port|)"; -1
  // when the reply names none.
  static int PassivePort(const std::string& reply) {
    unsigned v[6];
    size_t open = reply.find('(');
    if (open == std::string::npos) return -1;
    if (reply.compare(0, 4, "227 ") == 0 &&
        sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &v[0], &v[1], &v[2], &v[3], &v[4],
               &v[5]) == 6) {
      return static_cast<int>(v[4] * 256 + v[5]);
    }
    unsigned port = 0;
    if (reply.compare(0, 4, "229 ") == 0 && sscanf(reply.c_str() + open, "(|||%u|)", &port) == 1) {
      return static_cast<int>(port);
    }
    return -1;
  }

  bool Connect(int port, bool ipv6 = false) {
    Abandon();
    if (port <= 0) return false;
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    // Blocking calls (the TLS handshake) never hang a test for long.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return ConnectToLoopback(fd_, port, ipv6);
  }

  bool StartTls() {
    if (ctx_ == nullptr) ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    return SSL_connect(ssl_) == 1;
  }

  bool Send(const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
      int chunk = static_cast<int>(length - done > (1 << 20) ? (1 << 20) : length - done);
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data + done, chunk)
                                  : send(fd_, data + done, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const std::string& bytes) { return Send(bytes.data(), bytes.size()); }

  // Appends what arrives until the server ends the connection; false when
  // nothing came for timeout_ms or the connection broke.
  bool ReadToEnd(std::string* out, int timeout_ms = 10000) {
    out->append(pending_);
    pending_.clear();
    for (;;) {
      int n = ReadSome(out, timeout_ms);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  // Appends until out holds `want` more bytes.
  bool ReadExact(std::string* out, size_t want, int timeout_ms = 10000) {
    const size_t target = out->size() + want;
    while (out->size() < target) {
      if (!pending_.empty()) {
        size_t take = std::min(pending_.size(), target - out->size());
        out->append(pending_, 0, take);
        pending_.erase(0, take);
        continue;
      }
      std::string chunk;
      if (ReadSome(&chunk, timeout_ms) <= 0) return false;
      pending_ += chunk;
    }
    return true;
  }

  // One line with its CR LF, "" when none came.
  std::string ReadLine(int timeout_ms = 10000) {
    for (;;) {
      size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        return line;
      }
      std::string chunk;
      if (ReadSome(&chunk, timeout_ms) <= 0) return "";
      pending_ += chunk;
    }
  }

  // The orderly end: with TLS the close alert first (unless told not to),
  // then the TCP end.
  void Close(bool close_alert = true) {
    if (ssl_ != nullptr && close_alert) SSL_shutdown(ssl_);
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    Abandon();
  }

  // Ends the connection with a reset.
  void Reset() {
    if (fd_ >= 0) {
      linger hard{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    Abandon();
  }

  bool connected() const { return fd_ >= 0; }

 private:
  // >0 bytes appended, 0 the server ended the connection, -1 time-out or
  // error.
  int ReadSome(std::string* out, int timeout_ms) {
    if (fd_ < 0) return -1;
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return -1;
    }
    char buffer[65536];
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, sizeof(buffer));
      if (n > 0) {
        out->append(buffer, static_cast<size_t>(n));
        return n;
      }
      int kind = SSL_get_error(ssl_, n);
      return kind == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n > 0) out->append(buffer, static_cast<size_t>(n));
    return n > 0 ? static_cast<int>(n) : (n == 0 ? 0 : -1);
  }

  void Abandon() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

#endif
