// A raw FTP control-connection client for tests: sends exact bytes and reads
// exact reply lines, over IPv4 or IPv6 loopback.
#ifndef ZORVA_TESTS_SUPPORT_FTP_TEST_CLIENT_H
#define ZORVA_TESTS_SUPPORT_FTP_TEST_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/test_tls_link.h"

class FtpTestClient {
 public:
  FtpTestClient() = default;
  FtpTestClient(const FtpTestClient&) = delete;
  FtpTestClient& operator=(const FtpTestClient&) = delete;

  // source: an IPv4 loopback address to connect from (127.0.0.2, ...), so
  // that firewall tests do not block each other's address.
  bool Connect(int port, bool ipv6 = false, const char* source = nullptr) {
    Close();
    if (!link_.Open(ipv6)) return false;
    if (source != nullptr && !ipv6) {
      sockaddr_in from;
      memset(&from, 0, sizeof(from));
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(link_.fd(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return false;
    }
    int one = 1;
    setsockopt(link_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return link_.Connect(port, ipv6);
  }

  // Runs a TLS client handshake on the connection (blocking); from then on
  // every byte goes through TLS. Bytes already received in clear are kept.
  bool StartTls() { return link_.StartTls(); }
  bool TlsActive() const { return link_.tls(); }

  void Close() {
    link_.Close();
    pending_.clear();
  }

  bool Send(const std::string& bytes) { return link_.WriteAll(bytes.data(), bytes.size()); }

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
      pollfd p{link_.fd(), POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t n = recv(link_.fd(), buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  const std::string& Pending() const { return pending_; }
  int fd() const { return link_.fd(); }

 private:
  bool Fill(int timeout_ms) {
    char buffer[4096];
    const int n = link_.ReadSome(buffer, sizeof(buffer), timeout_ms);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  TestTlsLink link_;
  std::string pending_;
};

#endif
