// The client side of the connect-mode commands for tests: the 15-byte
// framing lines of CGET and CPUT, a reader that takes exact byte counts from
// a control connection, and a client of the fixed data-connection port that
// sends the 43-byte handshake.
#ifndef ZORVA_TESTS_SUPPORT_CONTROL_RELAY_CLIENT_H
#define ZORVA_TESTS_SUPPORT_CONTROL_RELAY_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/ftp_test_client.h"
#include "support/test_tls_link.h"

// text padded with blanks to 13 characters, then CR LF.
inline std::string RelayFrame(const std::string& text) {
  std::string line = text.substr(0, 13);
  line.resize(13, ' ');
  return line + "\r\n";
}

// What a client sends for CPUT: blocks of at most block_size bytes, each
// behind its "218-%x" line, then the "228 0" line.
inline std::string RelayUploadStream(const std::string& data, size_t block_size) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += block_size) {
    size_t n = data.size() - at < block_size ? data.size() - at : block_size;
    char text[32];
    snprintf(text, sizeof(text), "218-%zx", n);
    out += RelayFrame(text) + data.substr(at, n);
  }
  return out + RelayFrame("228 0");
}

// Takes exact byte counts from a control connection. Every framing line
// ends in a line feed, so reading whole lines never runs past the stream.
class RelayReader {
 public:
  explicit RelayReader(FtpTestClient& client) : client_(client) {}

  // Exactly n bytes; false when the connection ended or stayed silent.
  bool Take(size_t n, std::string* out, int timeout_ms = 10000) {
    while (buffer_.size() < n) {
      std::string line = client_.ReadLine(timeout_ms);
      if (line.empty()) return false;
      buffer_ += line;
    }
    out->assign(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }

  // A whole CGET answer: the blocks' bytes into *data, the closing "228"
  // or "500" line into *last. False when the stream broke off or a line
  // did not read.
  bool Download(std::string* data, std::string* last) {
    data->clear();
    for (;;) {
      if (!Take(15, last)) return false;
      unsigned length = 0;
      if (last->compare(0, 4, "218-") == 0 && sscanf(last->c_str() + 4, "%x", &length) == 1) {
        std::string block;
        if (!Take(length, &block)) return false;
        *data += block;
        continue;
      }
      return last->compare(0, 4, "228 ") == 0 || last->compare(0, 4, "500 ") == 0;
    }
  }

 private:
  FtpTestClient& client_;
  std::string buffer_;
};

// A data connection to the fixed port: the handshake, then the transfer,
// with TLS when the session asked for it.
class FixedPortClient {
 public:
  FixedPortClient() = default;
  FixedPortClient(const FixedPortClient&) = delete;
  FixedPortClient& operator=(const FixedPortClient&) = delete;

  bool Connect(int port, bool ipv6) {
    if (!link_.Open(ipv6)) return false;
    int one = 1;
    setsockopt(link_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return link_.Connect(port, ipv6);
  }

  // The 43-byte line: the session index as 8 hexadecimal digits, a blank,
  // the key, CR LF.
  bool Handshake(unsigned index, const std::string& key) {
    char line[64];
    int n = snprintf(line, sizeof(line), "%08x %s\r\n", index, key.c_str());
    return n == 43 && send(link_.fd(), line, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }

  // Up to n bytes in clear, whatever arrives within timeout_ms.
  std::string ReadClear(size_t n, int timeout_ms = 5000) {
    std::string out;
    while (out.size() < n) {
      pollfd p{link_.fd(), POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      char buffer[64];
      size_t want = n - out.size() < sizeof(buffer) ? n - out.size() : sizeof(buffer);
      ssize_t got = recv(link_.fd(), buffer, want, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }

  bool StartTls() { return link_.StartTls(); }

  // Everything until the server closes the connection.
  std::string ReadAll(int timeout_ms = 10000) {
    std::string data;
    char buffer[8192];
    for (;;) {
      const int n = link_.ReadSome(buffer, sizeof(buffer), timeout_ms);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  void Close() { link_.Close(); }

 private:
  TestTlsLink link_;
};

#endif
