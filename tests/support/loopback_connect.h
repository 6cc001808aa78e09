// Connecting a test client's socket to a port on the loopback address of its
// family (127.0.0.1 or ::1).
#ifndef ZORVA_TESTS_SUPPORT_LOOPBACK_CONNECT_H
#define ZORVA_TESTS_SUPPORT_LOOPBACK_CONNECT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

// fd is a stream socket of the family ipv6 names, options already set; true
// once connected (a blocking connect).
inline bool ConnectToLoopback(int fd, int port, bool ipv6) {
  if (ipv6) {
    sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

#endif
