// A raw FTP control-connection client for tests: sends exact bytes and reads
// exact reply lines, over IPv4 or IPv6 loopback.
#ifndef ZORVA_TESTS_SUPPORT_FTP_TEST_CLIENT_H
#define ZORVA_TESTS_SUPPORT_FTP_TEST_CLIENT_H

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/loopback_connect.h"

class FtpTestClient {
 public:
  FtpTestClient() = default;
  ~FtpTestClient() {
    Close();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  FtpTestClient(const FtpTestClient&) = delete;
  FtpTestClient& operator=(const FtpTestClient&) = delete;

  // source: an IPv4 loopback address to connect from (127.0.0.2, ...), so
  // that firewall tests do not block each other's address.
  bool Connect(int port, bool ipv6 = false, const char* source = nullptr) {
    Close();
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (source != nullptr && !ipv6) {
      sockaddr_in from;
      memset(&from, 0, sizeof(from));
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return ConnectToLoopback(fd_, port, ipv6);
  }

  // Runs a TLS client handshake on the connection (blocking); from then on
  // every byte goes through TLS. Bytes already received in clear are kept.
  bool StartTls() {
    if (ctx_ == nullptr) ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    return SSL_connect(ssl_) == 1;
  }
  bool TlsActive() const { return ssl_ != nullptr; }

  void Close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ssl_ != nullptr
                      ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                      : send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One line with its CR LF; "" when the connection closed or nothing came
  // within timeout_ms.
  std::string ReadLine(int timeout_ms = 5000) {
    for (;;) {
      size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (!Fill(timeout_ms)) return "";
    }
  }

  // A whole reply: the lines up to the one whose code is followed by a blank.
  std::string ReadReply(int timeout_ms = 5000) {
    std::string reply;
    for (;;) {
      std::string line = ReadLine(timeout_ms);
      if (line.empty()) return reply;
      reply += line;
      if (line.size() >= 4 && line[3] == ' ') return reply;
    }
  }

  // Sends a line and returns the reply.
  std::string Command(const std::string& line) {
    if (!Send(line + "\r\n")) return "";
    return ReadReply();
  }

  // True when the server closed the connection (within timeout_ms).
  bool ClosedByPeer(int timeout_ms = 5000) {
    for (;;) {
      char buffer[512];
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  const std::string& Pending() const { return pending_; }
  int fd() const { return fd_; }

 private:
  bool Fill(int timeout_ms) {
    char buffer[4096];
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
    }
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof(buffer))
                                : recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

#endif
