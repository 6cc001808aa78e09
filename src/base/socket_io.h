// The socket layer: thin free functions over BSD sockets with one result
// convention shared by every network user of the service. They keep no
// state and touch only their arguments, so any thread may call them.
//
// Transfer results: n > 0 bytes moved; 0 nothing happened now, try again
// after a wait; kNetError (-1) hard error or invalid argument;
// kNetLookupFailed (-2) name lookup failed; kNetPeerClosed (-3) the peer
// closed the connection.
//
// Every wait is bounded by a timeout in milliseconds (0 or less polls).
// Sockets of the service are non-blocking; callers loop over a wait and
// watch their stop flag between waits.
#ifndef ZORVA_BASE_SOCKET_IO_H
#define ZORVA_BASE_SOCKET_IO_H

#include <stdint.h>

constexpr int kNetError = -1;
constexpr int kNetLookupFailed = -2;
constexpr int kNetPeerClosed = -3;

// One recv: n > 0 -> n; orderly close -> -3; would block or interrupted
// -> 0; other errors, a negative size or a null buffer -> -1. A size of 0
// reads nothing and gives 0.
int RecvSome(int socket, void* buffer, int size, int flags);
// One send with the same codes. Never raises SIGPIPE: a send to a closed
// connection is an error (-1).
int SendSome(int socket, const void* data, int length, int flags);
// As above, but a would-block result is retried once at once before 0 is
// returned.
int RecvRetry(int socket, void* buffer, int size, int flags);
int SendRetry(int socket, const void* data, int length, int flags);

// Sets or clears O_NONBLOCK; false when the flags cannot be read or written.
bool SetBlocking(int socket, bool blocking);
// how == 0: both directions; how < 0: receive side; how > 0: send side.
bool ShutdownSocket(int socket, int how);
// Closes the descriptor; the descriptor is gone afterwards whatever the
// result, so the caller forgets it (sets its copy to -1) in every case.
bool CloseSocket(int socket);

// Waits for the socket to become readable (or to report an error or the
// peer's close, which a read then returns). False on a wait failure or when
// only an exceptional condition was seen; true with ready = false on
// timeout or when a signal cut the wait short; true with ready = true when
// readable. Works for any descriptor number.
bool WaitReadable(int socket, bool& ready, int ms);
// The same for writing.
bool WaitWritable(int socket, bool& ready, int ms);

// Socket options; each returns true when the option was set.
bool SetOobInline(int socket, int value);    // SOL_SOCKET SO_OOBINLINE
bool SetNoDelay(int socket, int value);      // IPPROTO_TCP TCP_NODELAY
// A fixed buffer size switches the kernel's buffer auto-tuning off for the
// socket. Sockets that carry files (control and data connections, the HTTP
// sessions) keep the auto-tuned buffers: 16 to 32 KiB hold less than one
// loopback segment, which slowed downloads to about 1.6 MB/s, and over a
// long path they would cap a stream at buffer size per round trip.
bool SetSendBuffer(int socket, int bytes);   // SOL_SOCKET SO_SNDBUF
bool SetRecvBuffer(int socket, int bytes);   // SOL_SOCKET SO_RCVBUF
bool SetReuseAddress(int socket, int value); // SOL_SOCKET SO_REUSEADDR
bool SetIPv6Only(int socket, int value);     // IPPROTO_IPV6 IPV6_V6ONLY

// A TCP (stream) or UDP socket of the family, closed on exec so that
// commands the service runs never inherit it; -1 on failure.
int OpenSocket4(bool stream);
int OpenSocket6(bool stream);

// Binds to the dotted address, or to the first IPv4 address of the host
// name; null or empty binds to any address.
bool Bind4(int socket, const char* address, uint16_t port);
// Sets IPv6-only first, then binds to the numeric IPv6 address; null or
// empty binds to any address.
bool Bind6(int socket, const char* address, uint16_t port);
// As Bind4/Bind6 with port 0; *port receives the port the system chose.
bool BindEphemeral4(int socket, const char* address, uint16_t* port);
bool BindEphemeral6(int socket, const char* address, uint16_t* port);

// Blocking connects. host is dotted/numeric text or a host name. 0 when
// connected; -1 when the name does not resolve (for Connect6: to no IPv6
// address) or the connect fails.
int Connect4(int socket, const char* host, uint16_t port);
int Connect6(int socket, const char* host, uint16_t port);
// Starts a connect. True when connected at once or under way; false for
// other errors and, for IPv4, for the broadcast address 255.255.255.255.
bool ConnectNonBlocking4(int socket, uint32_t address, uint16_t port);
bool ConnectNonBlocking6(int socket, const uint8_t* address, uint16_t port);

// getsockname/getpeername: the address (host order for IPv4, 16 bytes for
// IPv6) and the port in host order. False and zeros on failure, including a
// socket of the other family. Either output may be null.
bool LocalAddress4(int socket, uint32_t* address, uint16_t* port);
bool PeerAddress4(int socket, uint32_t* address, uint16_t* port);
bool LocalAddress6(int socket, uint8_t* address, uint16_t* port);
bool PeerAddress6(int socket, uint8_t* address, uint16_t* port);

#endif
