// Address texts and address classes. Pure functions over their arguments,
// callable from any thread.
//
// IPv4 addresses travel as a 32-bit number in host byte order (the first
// dotted part is the most significant byte); IPv6 addresses as 16 bytes in
// network order, the layout of sin6_addr.
#ifndef ZORVA_BASE_NET_ADDRESS_H
#define ZORVA_BASE_NET_ADDRESS_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kIPv6Bytes = 16;
// Buffer sizes that always hold the text with its terminator.
constexpr size_t kIPv4TextSize = 16;          // 255.255.255.255
constexpr size_t kIPv6TextSize = 40;          // eight groups of four digits
constexpr size_t kIPv6BracketTextSize = 42;   // the same in brackets
constexpr size_t kEndpointTextSize = 48;      // [IPv6 text]:65535

// Address classes: above 0 is a public (internet) address, 0 or below local.
constexpr int kAddressClassNone = -10;
constexpr int kAddressClassLoopback = 0;

// "%u.%u.%u.%u". Each formatter returns the text length, or -1 when the
// buffer is null or too small (the buffer then holds an empty text).
int FormatIPv4(uint32_t address, char* out, size_t size);
// Eight hexadecimal groups without leading zeros and without "::"
// shortening: ::1 is "0:0:0:0:0:0:0:1".
int FormatIPv6(const uint8_t* address, char* out, size_t size);
// The IPv6 text in square brackets.
int FormatIPv6Bracketed(const uint8_t* address, char* out, size_t size);
// "[%u.%u.%u.%u]:%u", the endpoint text of log lines.
int FormatEndpoint4(uint32_t address, uint16_t port, char* out, size_t size);
// "[<IPv6 text>]:%u".
int FormatEndpoint6(const uint8_t* address, uint16_t port, char* out,
                    size_t size);

// Dotted IPv4 text (exactly four decimal parts) into a host-order number.
bool ParseIPv4(const char* text, uint32_t* address);
// Numeric IPv6 text, "::" shortening allowed, into 16 bytes.
bool ParseIPv6(const char* text, uint8_t* address);

// -10 for 0.0.0.0/8, -1/-2/-3 for the private ranges 10/8, 172.16/12 and
// 192.168/16, 0 for 127/8, then the old class of the first byte: 1 (A),
// 2 (B), 3 (C), 4 (multicast), 5 (reserved) and 10 for 255.x.x.x.
int ClassifyIPv4(uint32_t address);
// -10 for ::, -1 for fe80::/10, -2 for fec0::/10, 0 for ::1, 1 otherwise.
int ClassifyIPv6(const uint8_t* address);

// True when all 16 bytes are zero.
bool IsZeroIPv6(const uint8_t* address);

// Leading bytes of an IPv6 address that name its /64: one host is routinely
// given a whole /64, so limits per client count the network.
constexpr size_t kIPv6ClientBytes = 8;
// True when two address keys name the same client for per-client limits:
// IPv4 (the host-order number in the first four bytes) the same address,
// IPv6 (16 bytes) the same /64.
bool SameClient(const uint8_t* a, const uint8_t* b, bool is_ipv4);

// The global address used to ask the routing table for the outgoing IPv6
// source address. t1, t2 and t3 are three readings of the millisecond clock;
// they vary the second, fourth and fifth groups so that successive probes do
// not look alike.
void MakeProbeAddress6(uint32_t t1, uint32_t t2, uint32_t t3,
                       uint8_t* address);

#endif
