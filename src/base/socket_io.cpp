/*
 * Wraps BSD socket calls in free functions that turn errno outcomes into the small integer codes
 * and booleans of the shared result convention. Transfers go through RecvOnce and SendOnce, and
 * waits go through WaitFor over poll. Address reads go through SocketAddress4/6, with getsockname
 * or getpeername passed in. Binds and connects build network-order socket addresses from
 * host-order values with MakeAddress4/6. IPv4 name lookup tries ParseIPv4 before getaddrinfo, and
 * no function keeps state between calls.
 */
#include "base/socket_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/host_address.h"
#include "base/net_address.h"

namespace {

bool WouldBlock(int error) {
  // EINTR counts as would-block, so an interrupted call reports 0 and the caller tries again after
  // its wait.
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int RecvOnce(int socket, void* buffer, int size, int flags) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return kNetError;
  if (size == 0) return 0;  // recv would report 0, which means a close
  ssize_t n = recv(socket, buffer, static_cast<size_t>(size), flags);
  if (n > 0) return static_cast<int>(n);
  // For a stream socket, recv returning 0 is the peer's orderly close, which maps to
  // kNetPeerClosed rather than 0.
  if (n == 0) return kNetPeerClosed;
  return WouldBlock(errno) ? 0 : kNetError;
}

int SendOnce(int socket, const void* data, int length, int flags) {
  if (length < 0 || (length > 0 && data == nullptr)) return kNetError;
  if (length == 0) return 0;
  ssize_t n =
      send(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return kNetPeerClosed;
  return WouldBlock(errno) ? 0 : kNetError;
}

// poll rather than select: select's fixed descriptor set would be overrun
// by a descriptor number at or above FD_SETSIZE.
bool WaitFor(int socket, bool want_write, bool& ready, int ms) {
  ready = false;
  if (socket < 0) return false;
  struct pollfd p;
  p.fd = socket;
  // POLLPRI is requested too, so urgent data also ends the wait; when only that is reported, the
  // function returns false.
  p.events = static_cast<short>((want_write ? POLLOUT : POLLIN) | POLLPRI);
  p.revents = 0;
  // A timeout of 0 or less becomes 0, so poll returns at once instead of waiting without limit, as
  // a negative value would.
  int n = poll(&p, 1, ms > 0 ? ms : 0);
  if (n < 0) return errno == EINTR;  // a signal: let the caller loop again
  if (n == 0) return true;
  // POLLNVAL means the number is not an open descriptor, which counts as a wait failure.
  if (p.revents & POLLNVAL) return false;
  // An error or hang-up is reported as ready: the next read or write
  // returns it to the caller.
  short done = static_cast<short>((want_write ? POLLOUT : POLLIN) | POLLERR |
                                  POLLHUP);
  if (p.revents & done) {
    ready = true;
    return true;
  }
  return false;  // only an exceptional condition
}

bool SetIntOption(int socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof(value)) == 0;
}

bool LookupIPv4(const char* host, uint32_t* address) {
  // Numeric dotted text needs no resolver call.
  if (ParseIPv4(host, address)) return true;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // The AF_INET hint limits the results to IPv4, and the loop still checks each entry's family.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
    return false;
  }
  bool found = false;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
      *address = ntohl(in->sin_addr.s_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

struct sockaddr_in MakeAddress4(uint32_t address, uint16_t port) {
  struct sockaddr_in in;
  // Zeroing clears sin_zero and any other padding before the fields are set.
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  in.sin_port = htons(port);
  return in;
}

struct sockaddr_in6 MakeAddress6(const uint8_t* address, uint16_t port) {
  struct sockaddr_in6 in6;
  memset(&in6, 0, sizeof(in6));
  in6.sin6_family = AF_INET6;
  // address must hold kIPv6Bytes bytes.
  memcpy(in6.sin6_addr.s6_addr, address, kIPv6Bytes);
  in6.sin6_port = htons(port);
  return in6;
}

using NameFunction = int (*)(int, struct sockaddr*, socklen_t*);

bool SocketAddress4(NameFunction get, int socket, uint32_t* address,
                    uint16_t* port) {
  // The outputs are zeroed first, so every failure path leaves zeros.
  if (address != nullptr) *address = 0;
  if (port != nullptr) *port = 0;
  struct sockaddr_storage ss;
  // sockaddr_storage fits either family, so a socket of the other family is read whole and then
  // rejected by the family check.
  socklen_t len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  if (get(socket, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0 ||
      ss.ss_family != AF_INET) {
    return false;
  }
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(&ss);
  if (address != nullptr) *address = ntohl(in->sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(in->sin_port);
  return true;
}

bool SocketAddress6(NameFunction get, int socket, uint8_t* address,
                    uint16_t* port) {
  if (address != nullptr) memset(address, 0, kIPv6Bytes);
  if (port != nullptr) *port = 0;
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  if (get(socket, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0 ||
      ss.ss_family != AF_INET6) {
    return false;
  }
  const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
  if (address != nullptr) memcpy(address, in6->sin6_addr.s6_addr, kIPv6Bytes);
  if (port != nullptr) *port = ntohs(in6->sin6_port);
  return true;
}

bool StartConnect(int socket, const struct sockaddr* address, socklen_t len) {
  if (connect(socket, address, len) == 0) return true;
  // On a non-blocking socket, EINPROGRESS means the connect is under way. An interrupted connect
  // also goes on in the background, so EINTR is treated the same.
  return errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK ||
         errno == EINTR;
}

}  // namespace

int RecvSome(int socket, void* buffer, int size, int flags) {
  return RecvOnce(socket, buffer, size, flags);
}

int SendSome(int socket, const void* data, int length, int flags) {
  return SendOnce(socket, data, length, flags);
}

int RecvRetry(int socket, void* buffer, int size, int flags) {
  int n = RecvOnce(socket, buffer, size, flags);
  // The second try follows at once without a wait. A zero-size read is not retried, since 0 is its
  // normal result.
  if (n == 0 && size > 0) n = RecvOnce(socket, buffer, size, flags);
  return n;
}

int SendRetry(int socket, const void* data, int length, int flags) {
  int n = SendOnce(socket, data, length, flags);
  if (n == 0 && length > 0) n = SendOnce(socket, data, length, flags);
  return n;
}

bool SetBlocking(int socket, bool blocking) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // When the flag already has the wanted value, F_SETFL is skipped.
  if (wanted == flags) return true;
  return fcntl(socket, F_SETFL, wanted) == 0;
}

bool ShutdownSocket(int socket, int how) {
  // For example, how = -1 gives SHUT_RD, and how = 5 gives SHUT_WR.
  int mode = how == 0 ? SHUT_RDWR : (how < 0 ? SHUT_RD : SHUT_WR);
  return shutdown(socket, mode) == 0;
}

bool CloseSocket(int socket) {
  if (socket < 0) return false;
  // Linux releases the descriptor even when close reports EINTR; closing
  // again could close a descriptor another thread has just been given.
  return close(socket) == 0 || errno == EINTR;
}

bool WaitReadable(int socket, bool& ready, int ms) {
  return WaitFor(socket, false, ready, ms);
}

bool WaitWritable(int socket, bool& ready, int ms) {
  return WaitFor(socket, true, ready, ms);
}

bool SetOobInline(int socket, int value) {
  return SetIntOption(socket, SOL_SOCKET, SO_OOBINLINE, value);
}

bool SetNoDelay(int socket, int value) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, value);
}

bool SetSendBuffer(int socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

bool SetRecvBuffer(int socket, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool SetReuseAddress(int socket, int value) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, value);
}

bool SetIPv6Only(int socket, int value) {
  return SetIntOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, value);
}

int OpenSocket4(bool stream) {
  // SOCK_CLOEXEC sets close-on-exec in the socket call itself, leaving no window before a separate
  // fcntl.
  return socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
}

int OpenSocket6(bool stream) {
  return socket(AF_INET6, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                0);
}

bool Bind4(int socket, const char* address, uint16_t port) {
  uint32_t ip = 0;  // INADDR_ANY
  // A lookup failure refuses the bind instead of falling back to any address.
  if (address != nullptr && address[0] != '\0' && !LookupIPv4(address, &ip)) {
    return false;
  }
  struct sockaddr_in in = MakeAddress4(ip, port);
  return bind(socket, reinterpret_cast<struct sockaddr*>(&in), sizeof(in)) ==
         0;
}

bool Bind6(int socket, const char* address, uint16_t port) {
  uint8_t ip[kIPv6Bytes] = {};  // in6addr_any
  if (address != nullptr && address[0] != '\0' && !ParseIPv6(address, ip)) {
    return false;
  }
  // IPV6_V6ONLY must be set before bind; the port is then bound for IPv6 alone, and IPv4-mapped
  // peers are not accepted on it.
  if (!SetIPv6Only(socket, 1)) return false;
  struct sockaddr_in6 in6 = MakeAddress6(ip, port);
  return bind(socket, reinterpret_cast<struct sockaddr*>(&in6), sizeof(in6)) ==
         0;
}

bool BindEphemeral4(int socket, const char* address, uint16_t* port) {
  if (port != nullptr) *port = 0;
  if (!Bind4(socket, address, 0)) return false;
  // getsockname reads back the port the kernel assigned; the address output is not wanted.
  return LocalAddress4(socket, nullptr, port);
}

bool BindEphemeral6(int socket, const char* address, uint16_t* port) {
  if (port != nullptr) *port = 0;
  if (!Bind6(socket, address, 0)) return false;
  return LocalAddress6(socket, nullptr, port);
}

int Connect4(int socket, const char* host, uint16_t port) {
  uint32_t ip = 0;
  // A null host, a failed lookup and a failed connect all give kNetError; kNetLookupFailed is not
  // used here.
  if (host == nullptr || !LookupIPv4(host, &ip)) return kNetError;
  struct sockaddr_in in = MakeAddress4(ip, port);
  if (connect(socket, reinterpret_cast<struct sockaddr*>(&in), sizeof(in)) !=
      0) {
    return kNetError;
  }
  return 0;
}

int Connect6(int socket, const char* host, uint16_t port) {
  uint32_t ip4 = 0;
  uint8_t ip6[kIPv6Bytes] = {};
  int found = ResolveHost(host, &ip4, ip6, port);
  // A name with IPv4 addresses only leaves ip6 all zero: nothing to dial.
  if (found != kResolvedIPv6 && found != kResolvedBoth) return kNetError;
  struct sockaddr_in6 in6 = MakeAddress6(ip6, port);
  if (connect(socket, reinterpret_cast<struct sockaddr*>(&in6), sizeof(in6)) !=
      0) {
    return kNetError;
  }
  return 0;
}

bool ConnectNonBlocking4(int socket, uint32_t address, uint16_t port) {
  if (address == 0xffffffffu) return false;
  struct sockaddr_in in = MakeAddress4(address, port);
  return StartConnect(socket, reinterpret_cast<struct sockaddr*>(&in),
                      sizeof(in));
}

bool ConnectNonBlocking6(int socket, const uint8_t* address, uint16_t port) {
  // A non-null address is read as kIPv6Bytes bytes.
  if (address == nullptr) return false;
  struct sockaddr_in6 in6 = MakeAddress6(address, port);
  return StartConnect(socket, reinterpret_cast<struct sockaddr*>(&in6),
                      sizeof(in6));
}

bool LocalAddress4(int socket, uint32_t* address, uint16_t* port) {
  // Passing getsockname as the NameFunction shares one body with PeerAddress4.
  return SocketAddress4(getsockname, socket, address, port);
}

bool PeerAddress4(int socket, uint32_t* address, uint16_t* port) {
  return SocketAddress4(getpeername, socket, address, port);
}

bool LocalAddress6(int socket, uint8_t* address, uint16_t* port) {
  return SocketAddress6(getsockname, socket, address, port);
}

bool PeerAddress6(int socket, uint8_t* address, uint16_t* port) {
  return SocketAddress6(getpeername, socket, address, port);
}
