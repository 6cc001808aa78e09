// A TCP port that is free on both loopback families right now.
//
// Ports come from below the kernel's ephemeral range: a port the kernel
// handed out for bind(0) is also the kind it gives to outgoing connections,
// so a busy parallel test run could take it as a client's source port before
// the server under test binds it.
#ifndef ZORVA_TESTS_SUPPORT_FREE_PORT_H
#define ZORVA_TESTS_SUPPORT_FREE_PORT_H

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>

constexpr int kTestPortFirst = 20000;
constexpr int kTestPortCount = 12000;  // up to 31999, below 32768

inline bool PortBindable(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Walks from a random start, so that one process never gets the same port
// twice and two test processes rarely meet.
inline int FreePort() {
  static const int start = [] {
    std::mt19937 gen(static_cast<unsigned>(getpid()) * 2654435761u ^
                     static_cast<unsigned>(time(nullptr)));
    return static_cast<int>(gen() % kTestPortCount);
  }();
  static std::atomic<int> next{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = kTestPortFirst + (start + next.fetch_add(1) * 7) % kTestPortCount;
    if (PortBindable(port)) return port;
  }
  return -1;
}

#endif
