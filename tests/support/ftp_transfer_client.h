// The client end of an FTP data connection for transfer tests: connects to
// the port a 227 or 229 reply announces (on loopback), optionally runs TLS,
// moves bytes with time limits and ends the connection in the ways real
// clients do: an orderly close (with or without a TLS close alert) or a
// reset.
#ifndef ZORVA_TESTS_SUPPORT_FTP_TRANSFER_CLIENT_H
#define ZORVA_TESTS_SUPPORT_FTP_TRANSFER_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/test_tls_link.h"

class FtpTransferClient {
 public:
  FtpTransferClient() = default;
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
    if (port <= 0 || !link_.Open(ipv6)) return false;
    // Blocking calls (the TLS handshake) never hang a test for long.
    timeval limit{10, 0};
    setsockopt(link_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(link_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return link_.Connect(port, ipv6);
  }

  bool StartTls() { return link_.StartTls(); }

  bool Send(const char* data, size_t length) { return link_.WriteAll(data, length); }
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
    if (close_alert) link_.CloseAlert();
    if (link_.fd() >= 0) shutdown(link_.fd(), SHUT_WR);
    Abandon();
  }

  // Ends the connection with a reset.
  void Reset() {
    if (link_.fd() >= 0) {
      linger hard{1, 0};
      setsockopt(link_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    Abandon();
  }

  bool connected() const { return link_.fd() >= 0; }

 private:
  // >0 bytes appended, 0 the server ended the connection, -1 time-out or
  // error.
  int ReadSome(std::string* out, int timeout_ms) {
    char buffer[65536];
    const int n = link_.ReadSome(buffer, sizeof(buffer), timeout_ms);
    if (n > 0) out->append(buffer, static_cast<size_t>(n));
    return n >= 0 ? n : -1;
  }

  void Abandon() {
    link_.Close();
    pending_.clear();
  }

  TestTlsLink link_;
  std::string pending_;
};

#endif
