// A TCP port that is free on both loopback families right now.
//
// Ports come from below the kernel's ephemeral range: a port the kernel
// handed out for bind(0) is also the kind it gives to outgoing connections,
// so a busy parallel test run could take it as a client's source port before
// the server under test binds it.
//
// A port handed out is also reserved until the process ends, by a lock on a
// file named after it in kTestPortLockDir, which the Python test helpers
// honour as well: without it two test processes starting at the same moment
// could be given the same port (or each other's) and both fail to start.
#ifndef ZORVA_TESTS_SUPPORT_FREE_PORT_H
#define ZORVA_TESTS_SUPPORT_FREE_PORT_H

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>

constexpr int kTestPortFirst = 20000;
constexpr int kTestPortCount = 12000;  // up to 31999, below 32768
constexpr const char kTestPortLockDir[] = "/tmp/zorva-test-ports";

// Takes the port's lock for the rest of the process. The descriptor is kept
// open on purpose (closing it would release the lock); it is not inherited
// by the daemons a test starts. Where the folder cannot be made the ports
// are handed out unreserved.
inline bool ReservePort(int port) {
  if (mkdir(kTestPortLockDir, 01777) == 0) chmod(kTestPortLockDir, 01777);
  char path[64];
  snprintf(path, sizeof(path), "%s/%d", kTestPortLockDir, port);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;
}

// A dual-stack socket bound to the port on every address, or -1.
inline int BindAnyAddress(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool PortBindable(int port) {
  int fd = BindAnyAddress(port);
  if (fd < 0) return false;
  close(fd);
  return true;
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
    if (PortBindable(port) && ReservePort(port)) return port;
  }
  return -1;
}

#endif
