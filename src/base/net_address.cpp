/*
 * Formats IPv4 and IPv6 addresses and endpoints into caller buffers, parses numeric text with
 * inet_pton, sorts addresses into the header's classes and compares client keys. All output goes
 * through FormatChecked, so a short buffer yields -1 and an empty text, never a cut one. The
 * bracketed and endpoint IPv6 forms first format the plain text into a local kIPv6TextSize buffer,
 * then wrap it.
 */
#include "base/net_address.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace {

// snprintf that reports -1 (and leaves an empty text) instead of truncating.
template <typename... Args>
int FormatChecked(char* out, size_t size, const char* format, Args... args) {
  if (out == nullptr || size == 0) return -1;
  int n = snprintf(out, size, format, args...);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

// Group index 0..7 reads byte 2*index as the high half and the next byte as the low half, which is
// the network-order layout.
unsigned Group(const uint8_t* address, int index) {
  return (static_cast<unsigned>(address[2 * index]) << 8) |
         address[2 * index + 1];
}

void PutGroup(uint8_t* address, int index, unsigned value) {
  address[2 * index] = static_cast<uint8_t>(value >> 8);
  address[2 * index + 1] = static_cast<uint8_t>(value);
}

// Fixed groups of the probe address; only the varying ones are computed.
constexpr unsigned kProbeGroups[8] = {0x2c0f, 0, 0x8a05, 0, 0, 0x0, 0x7c1, 0x5d};

}  // namespace

int FormatIPv4(uint32_t address, char* out, size_t size) {
  return FormatChecked(out, size, "%u.%u.%u.%u", address >> 24,
                       (address >> 16) & 0xffu, (address >> 8) & 0xffu,
                       address & 0xffu);
}

int FormatIPv6(const uint8_t* address, char* out, size_t size) {
  // A null address gives an empty text with result 0 when the buffer has room, not a failure; the
  // bracketed form then becomes "[]".
  if (address == nullptr) return FormatChecked(out, size, "%s", "");
  return FormatChecked(out, size, "%x:%x:%x:%x:%x:%x:%x:%x", Group(address, 0),
                       Group(address, 1), Group(address, 2), Group(address, 3),
                       Group(address, 4), Group(address, 5), Group(address, 6),
                       Group(address, 7));
}

int FormatIPv6Bracketed(const uint8_t* address, char* out, size_t size) {
  char text[kIPv6TextSize];
  if (FormatIPv6(address, text, sizeof(text)) < 0) return -1;
  return FormatChecked(out, size, "[%s]", text);
}

int FormatEndpoint4(uint32_t address, uint16_t port, char* out, size_t size) {
  return FormatChecked(out, size, "[%u.%u.%u.%u]:%u", address >> 24,
                       (address >> 16) & 0xffu, (address >> 8) & 0xffu,
                       address & 0xffu, static_cast<unsigned>(port));
}

int FormatEndpoint6(const uint8_t* address, uint16_t port, char* out,
                    size_t size) {
  char text[kIPv6TextSize];
  if (FormatIPv6(address, text, sizeof(text)) < 0) return -1;
  return FormatChecked(out, size, "[%s]:%u", text, static_cast<unsigned>(port));
}

bool ParseIPv4(const char* text, uint32_t* address) {
  if (text == nullptr || address == nullptr) return false;
  struct in_addr in;
  // inet_pton fills in_addr in network byte order, so the value is turned around to the host order
  // this code uses.
  if (inet_pton(AF_INET, text, &in) != 1) return false;
  *address = ntohl(in.s_addr);
  return true;
}

bool ParseIPv6(const char* text, uint8_t* address) {
  if (text == nullptr || address == nullptr) return false;
  struct in6_addr in6;
  if (inet_pton(AF_INET6, text, &in6) != 1) return false;
  memcpy(address, in6.s6_addr, kIPv6Bytes);
  return true;
}

int ClassifyIPv4(uint32_t address) {
  unsigned first = address >> 24;
  // 0.0.0.0/8 names "this host" and never a real peer.
  if (first == 0) return kAddressClassNone;
  if (first == 10) return -1;
  if ((address & 0xfff00000u) == 0xac100000u) return -2;  // 172.16/12
  if ((address & 0xffff0000u) == 0xc0a80000u) return -3;  // 192.168/16
  if (first == 127) return kAddressClassLoopback;
  if (first < 128) return 1;
  if (first < 192) return 2;
  if (first < 224) return 3;
  if (first < 240) return 4;
  if (first < 255) return 5;
  return 10;
}

int ClassifyIPv6(const uint8_t* address) {
  if (address == nullptr || IsZeroIPv6(address)) return kAddressClassNone;
  // The mask keeps the top two bits of the second byte. Bits 10 mean fe80..febf, and bits 11 (the
  // next test) mean fec0..feff.
  if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) return -1;
  if (address[0] == 0xfe && (address[1] & 0xc0) == 0xc0) return -2;
  static const uint8_t kLoopback[kIPv6Bytes] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(address, kLoopback, kIPv6Bytes) == 0) return kAddressClassLoopback;
  return 1;
}

bool SameClient(const uint8_t* a, const uint8_t* b, bool is_ipv4) {
  // Compares 4 bytes for IPv4 and the 8 leading bytes, the /64, for IPv6. Both keys must be
  // readable for that length.
  return memcmp(a, b, is_ipv4 ? sizeof(uint32_t) : kIPv6ClientBytes) == 0;
}

bool IsZeroIPv6(const uint8_t* address) {
  // address must be non-null; ClassifyIPv6 checks for null before calling.
  for (size_t i = 0; i < kIPv6Bytes; ++i) {
    if (address[i] != 0) return false;
  }
  return true;
}

void MakeProbeAddress6(uint32_t t1, uint32_t t2, uint32_t t3,
                       uint8_t* address) {
  // All eight groups start from the fixed table, then groups 1, 3 and 4 are overwritten. Their
  // ranges are 2..28001, 17..32016 and 3561..25360; for example, t1 = 30000 gives group 1 = 2002,
  // written as 7d2.
  for (int i = 0; i < 8; ++i) PutGroup(address, i, kProbeGroups[i]);
  PutGroup(address, 1, (t1 % 28000u) + 2u);
  PutGroup(address, 3, (t2 % 32000u) + 17u);
  PutGroup(address, 4, (t3 % 21800u) + 3561u);
}
