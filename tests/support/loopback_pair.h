// Connected TCP sockets on the loopback interface for socket-level tests.
// Nothing here reaches beyond 127.0.0.1 and ::1.
#ifndef ZORVA_TESTS_SUPPORT_LOOPBACK_PAIR_H
#define ZORVA_TESTS_SUPPORT_LOOPBACK_PAIR_H

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/socket_io.h"

// Owns one descriptor.
class TestFd {
 public:
  explicit TestFd(int fd = -1) : fd_(fd) {}
  ~TestFd() { Reset(); }
  TestFd(TestFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TestFd& operator=(TestFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TestFd(const TestFd&) = delete;
  TestFd& operator=(const TestFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A listening socket on an ephemeral loopback port.
struct LoopbackListener {
  TestFd fd;
  uint16_t port = 0;

  bool Open(bool ipv6) {
    fd = TestFd(ipv6 ? OpenSocket6(true) : OpenSocket4(true));
    if (fd.get() < 0) return false;
    bool bound = ipv6 ? BindEphemeral6(fd.get(), "::1", &port)
                      : BindEphemeral4(fd.get(), "127.0.0.1", &port);
    return bound && port != 0 && listen(fd.get(), 8) == 0;
  }
  // Blocks until a client arrives; the accepted socket is non-blocking.
  TestFd Accept() {
    int s = accept(fd.get(), nullptr, nullptr);
    if (s >= 0) SetBlocking(s, false);
    return TestFd(s);
  }
};

// Both ends of one loopback TCP connection. `server` (the accepted side) is
// non-blocking as every service socket is; `client` stays blocking.
struct LoopbackPair {
  TestFd server;
  TestFd client;

  bool Open(bool ipv6 = false) {
    LoopbackListener listener;
    if (!listener.Open(ipv6)) return false;
    client = TestFd(ipv6 ? OpenSocket6(true) : OpenSocket4(true));
    if (client.get() < 0) return false;
    int r = ipv6 ? Connect6(client.get(), "::1", listener.port)
                 : Connect4(client.get(), "127.0.0.1", listener.port);
    if (r != 0) return false;
    server = listener.Accept();
    return server.get() >= 0;
  }
};

// True when this machine can bind a socket to ::1.
inline bool HaveIPv6Loopback() {
  LoopbackListener probe;
  return probe.Open(true);
}

#endif
