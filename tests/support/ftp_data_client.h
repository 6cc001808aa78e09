// The client side of a passive FTP data connection for tests: asks for it
// with PASV or EPSV on a control client, connects to the announced port on
// loopback, optionally runs TLS on it, and reads everything until the server
// closes it.
#ifndef ZORVA_TESTS_SUPPORT_FTP_DATA_CLIENT_H
#define ZORVA_TESTS_SUPPORT_FTP_DATA_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/ftp_test_client.h"
#include "support/test_tls_link.h"

class FtpDataClient {
 public:
  FtpDataClient() = default;
  FtpDataClient(const FtpDataClient&) = delete;
  FtpDataClient& operator=(const FtpDataClient&) = delete;

  // The port of a 227 or 229 reply, or -1.
  static int PassivePort(const std::string& reply) {
    unsigned a, b, c, d, p1, p2;
    size_t open = reply.find('(');
    if (reply.compare(0, 4, "227 ") == 0 && open != std::string::npos &&
        sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) == 6) {
      return static_cast<int>(p1 * 256 + p2);
    }
    unsigned port;
    if (reply.compare(0, 4, "229 ") == 0 && open != std::string::npos &&
        sscanf(reply.c_str() + open, "(|||%u|)", &port) == 1) {
      return static_cast<int>(port);
    }
    return -1;
  }

  // Sends PASV (IPv4) or EPSV (IPv6) and connects to the port it announces.
  // The server's listening socket holds the connection until the transfer
  // command accepts it, so this may come before that command.
  bool Open(FtpTestClient& control, bool ipv6) {
    reply_ = control.Command(ipv6 ? "EPSV" : "PASV");
    int port = PassivePort(reply_);
    return port > 0 && Connect(port, ipv6);
  }
  const std::string& PassiveReply() const { return reply_; }

  bool Connect(int port, bool ipv6) { return link_.Open(ipv6) && link_.Connect(port, ipv6); }

  // TLS client handshake on the data connection (blocking), after the
  // transfer command was sent.
  bool StartTls() { return link_.StartTls(); }

  // Everything until the server closes the connection; *closed tells whether
  // it did within timeout_ms of silence.
  std::string ReadAll(int timeout_ms = 10000, bool* closed = nullptr) {
    std::string data;
    char buffer[8192];
    bool ended = false;
    for (;;) {
      const int n = link_.ReadSome(buffer, sizeof(buffer), timeout_ms);
      if (n == TestTlsLink::kSilent) break;
      if (n <= 0) {
        ended = true;
        break;
      }
      data.append(buffer, static_cast<size_t>(n));
    }
    if (closed != nullptr) *closed = ended;
    return data;
  }

  void Close() { link_.Close(); }

 private:
  TestTlsLink link_;
  std::string reply_;
};

#endif
