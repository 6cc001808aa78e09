// Host names and the host's own addresses: name resolution, the source
// address the routing table would pick, and the interface address lists.
// Stateless; any thread may call them.
#ifndef ZORVA_BASE_HOST_ADDRESS_H
#define ZORVA_BASE_HOST_ADDRESS_H

#include <stddef.h>
#include <stdint.h>

#include "base/net_address.h"

// ResolveHost results besides the socket layer's -1 and -2.
constexpr int kResolvedNone = 0;
constexpr int kResolvedIPv4 = 4;
constexpr int kResolvedIPv6 = 6;
constexpr int kResolvedBoth = 10;

constexpr int kMaxInterfaceAddresses = 16;
// Room for the enumeration's error text with its terminator.
constexpr size_t kInterfaceErrorTextSize = 64;

// Looks host up for TCP in any family, passing port as the service text
// when it is not 0. Keeps the first IPv4 address (host order) and the first
// IPv6 address (16 bytes); outputs not found are zero and may be null.
// 10 both families, 4 IPv4 only, 6 IPv6 only, 0 none, -1 null host, -2 the
// lookup failed.
int ResolveHost(const char* host, uint32_t* ipv4, uint8_t* ipv6,
                uint16_t port);

// The local IPv6 address the system would send from towards host and port:
// a UDP socket is connected (no packet leaves the host) and asked for its
// local address. host is numeric IPv6 text or a name with an IPv6 address.
// True when the address is not all zero; otherwise the output is zero.
bool SourceAddress6(uint8_t* address, const char* host, uint16_t port);
// The same towards a global address built from the millisecond clock
// (MakeProbeAddress6), so that the routing table picks the outgoing
// interface of the default route.
bool SourceAddress6Probe(uint8_t* address, uint16_t port);

// Walks the interface list and keeps up to 16 non-zero IPv6 addresses in
// order, each with its scope id (scope_ids may be null). Returns the count.
// When the list cannot be read the result is 0 and error_text holds
// "getifaddrs function failed"; otherwise error_text is emptied.
// error_text may be null; error_size counts its bytes.
int InterfaceAddresses6(uint8_t (*addresses)[kIPv6Bytes], uint32_t* scope_ids,
                        char* error_text, size_t error_size);
// The same for IPv4, up to 16 non-zero addresses in host order.
int InterfaceAddresses4(uint32_t* addresses, char* error_text,
                        size_t error_size);

#endif
